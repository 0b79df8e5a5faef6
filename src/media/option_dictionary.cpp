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
  while ((entry = av.av_dict_get(*slot_, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
    keys.emplace_back(entry->key != nullptr ? entry->key : "");
  return keys;
}

void OptionDictionary::Dispose() {
  if (!slot_) return;
  if (*slot_ != nullptr) FFmpegRuntime::Api().av_dict_free(slot_.get());
  slot_.reset();
}

}  // namespace morvanta::media
