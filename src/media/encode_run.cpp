#include "media/encode_run.h"

namespace morvanta::media {

std::vector<int> EncodeRun::Supported(const AVCodec* codec, CodecConfig configuration) {
  std::vector<int> values;
  if (codec == nullptr) return values;
  switch (configuration) {
    case CodecConfig::PixelFormat:
      for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) values.push_back(*f);
      break;
    case CodecConfig::SampleFormat:
      for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
        values.push_back(*f);
      break;
    case CodecConfig::SampleRate:
      for (const int* r = codec->supported_samplerates; r != nullptr && *r != 0; ++r) values.push_back(*r);
      break;
  }
  return values;
}

}  // namespace morvanta::media
