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

// How a provider's source reconnects when its connection drops.
struct SourceReconnect {
  bool on_errors = false;      // also after network errors and 4xx/5xx answers
  int delay_max_seconds = 5;   // "reconnect_delay_max"
};

// The options a provider's source is opened with: for an HTTP source "reconnect" 1,
// "reconnect_streamed" 1, with `on_errors` "reconnect_on_network_error" 1 and
// "reconnect_on_http_error" "4xx,5xx", "reconnect_delay_max", the User-Agent when not empty and
// the certificate check; then "fflags" "+genpts+discardcorrupt" for every source.
OptionList ProviderSourceOptions(bool over_http, const std::string& user_agent, SourceReconnect reconnect);

}  // namespace morvanta::media
