/*
 * Builds libav dictionaries from ordered pairs and owns them. The dictionary pointer sits in a
 * heap slot whose address libav is given; moving the object hands over that slot, so the address
 * stays the same. A null slot means disposed or moved from, while a slot holding null is just an
 * empty dictionary.
 */
#include "media/option_dictionary.h"

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_handle.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {

OptionDictionary::OptionDictionary() : slot_(std::make_unique<AVDictionary*>(nullptr)) {}

OptionDictionary& OptionDictionary::operator=(OptionDictionary&& other) noexcept {
  if (this != &other) {
    Dispose();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

OptionDictionary OptionDictionary::From(const OptionList& pairs) {
  OptionDictionary dictionary;
  // Leaves before the libav function table is fetched, so an empty list does not need it.
  if (pairs.empty()) return dictionary;
  const LibAv& av = FFmpegRuntime::Api();
  for (const auto& [key, value] : pairs) {
    const int result = av.av_dict_set(dictionary.slot_.get(), key.c_str(), value.c_str(), 0);
    if (result < 0) {
      dictionary.Dispose();
      throw FFmpegException(FFmpegError::From(result, "av_dict_set(" + key + ")"));
    }
  }
  return dictionary;
}

AVDictionary** OptionDictionary::Address() {
  if (!slot_) throw ObjectDisposed("OptionDictionary");
  return slot_.get();
}

std::vector<std::string> OptionDictionary::Keys() const {
  std::vector<std::string> keys;
  if (!slot_ || *slot_ == nullptr) return keys;
  const LibAv& av = FFmpegRuntime::Api();
  const AVDictionaryEntry* entry = nullptr;
  // Passing the previous entry back continues the walk after it.
  while ((entry = av.av_dict_get(*slot_, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
    keys.emplace_back(entry->key != nullptr ? entry->key : "");
  return keys;
}

void OptionDictionary::Dispose() {
  if (!slot_) return;
  // Must come before the reset, since libav gets the slot's address. An empty dictionary never
  // reaches libav.
  if (*slot_ != nullptr) FFmpegRuntime::Api().av_dict_free(slot_.get());
  slot_.reset();
}

OptionList ProviderSourceOptions(bool over_http, const std::string& user_agent, SourceReconnect reconnect) {
  OptionList options;
  // Reconnection, user agent and certificate options apply to HTTP; other sources get only the
  // flags below.
  if (over_http) {
    options.emplace_back("reconnect", "1");
    options.emplace_back("reconnect_streamed", "1");
    if (reconnect.on_errors) {
      options.emplace_back("reconnect_on_network_error", "1");
      options.emplace_back("reconnect_on_http_error", "4xx,5xx");
    }
    options.emplace_back("reconnect_delay_max", std::to_string(reconnect.delay_max_seconds));
    if (!user_agent.empty()) options.emplace_back("user_agent", user_agent);
    ProviderCertificates::Required(options);
  }
  options.emplace_back("fflags", "+genpts+discardcorrupt");
  return options;
}

}  // namespace morvanta::media
