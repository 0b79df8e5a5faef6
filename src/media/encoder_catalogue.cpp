#include "media/encoder_catalogue.h"

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_runtime.h"
#include "media/libav.h"

namespace morvanta::media {

bool EncoderCatalogue::Has(std::string_view encoder, int /*height*/) const {
  const std::string name(encoder);
  {
    std::lock_guard lock(mutex_);
    if (const auto found = answers_.find(name); found != answers_.end()) return found->second;
  }
  // Asked outside the lock: two first questions about one name may both look it up.
  const bool answer = Lookup(name);
  std::lock_guard lock(mutex_);
  answers_.emplace(name, answer);
  return answer;
}

bool EncoderCatalogue::Lookup(const std::string& encoder) {
  if (encoder.empty()) return false;
  try {
    return FFmpegRuntime::Api().avcodec_find_encoder_by_name(encoder.c_str()) != nullptr;
  } catch (const FFmpegException&) {
    return false;
  }
}

}  // namespace morvanta::media
