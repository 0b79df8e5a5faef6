#pragma once
// Key/value option lists and the libav dictionaries made from them. After libav has opened
// something with a dictionary, the keys left in it are the options it did not use.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/libav.h"

namespace morvanta::media {

// Ordered (key, value) pairs; a later pair with the same key replaces the earlier value.
using OptionList = std::vector<std::pair<std::string, std::string>>;

class OptionDictionary {
 public:
  OptionDictionary();
  OptionDictionary(OptionDictionary&&) noexcept = default;
  OptionDictionary& operator=(OptionDictionary&&) noexcept;
  OptionDictionary(const OptionDictionary&) = delete;
  ~OptionDictionary() { Dispose(); }

  // Sets every pair in order. A pair libav rejects throws FFmpegException naming the key
  // ("av_dict_set(<key>)"), after the dictionary has been freed. Needs the libraries.
  static OptionDictionary From(const OptionList& pairs);
  // The slot libav reads and may replace; throws ObjectDisposed after Dispose.
  AVDictionary** Address();
  // The keys still present, in the dictionary's order; empty after Dispose.
  std::vector<std::string> Keys() const;
  // Frees the dictionary once.
  void Dispose();

 private:
  std::unique_ptr<AVDictionary*> slot_;
};

class ProviderCertificates {
 public:
  // Appends ("tls_verify", "1"): the provider's TLS certificate is checked against the system's
  // trust store.
  static void Required(OptionList& options) { options.emplace_back("tls_verify", "1"); }
};

}  // namespace morvanta::media
