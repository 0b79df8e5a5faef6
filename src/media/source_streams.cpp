/*
 * Reads codec facts and tags out of an already opened libav source, decoding nothing. The methods
 * that take a selection look each index up with a bounds check, so an index the source lacks is
 * skipped and is not an error. The track list and the probe result both take codec names from
 * CodecName, which keeps their spelling the same. No state is kept between calls.
 */
#include "media/source_streams.h"

#include <algorithm>

#include "host/http_client_text.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {
namespace {

// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// characters pass through untouched.
std::string LowerText(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Null stands for a null source or an index outside 0 to nb_streams - 1.
const AVStream* StreamAt(const AVFormatContext* source, int index) {
  if (source == nullptr || index < 0 || static_cast<unsigned>(index) >= source->nb_streams) return nullptr;
  return source->streams[index];
}

bool AnyOfType(const AVFormatContext* source, const std::vector<int>& selected, AVMediaType type) {
  return std::any_of(selected.begin(), selected.end(), [&](int index) {
    const AVStream* stream = StreamAt(source, index);
    return stream != nullptr && stream->codecpar->codec_type == type;
  });
}

}  // namespace

TrackKind SourceStreams::Kind(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return TrackKind::Video;
    case AVMEDIA_TYPE_AUDIO: return TrackKind::Audio;
    case AVMEDIA_TYPE_SUBTITLE: return TrackKind::Subtitle;
    default: return TrackKind::Other;
  }
}

// Position i in the result is source stream i, so a position in this list can serve as a stream
// index. The source must not be null.
std::vector<TrackKind> SourceStreams::Kinds(const AVFormatContext* source) {
  std::vector<TrackKind> kinds;
  for (unsigned i = 0; i < source->nb_streams; ++i) kinds.push_back(Kind(source->streams[i]->codecpar->codec_type));
  return kinds;
}

bool SourceStreams::CarriesVideo(const AVFormatContext* source, const std::vector<int>& selected) {
  return AnyOfType(source, selected, AVMEDIA_TYPE_VIDEO);
}

bool SourceStreams::CarriesSound(const AVFormatContext* source, const std::vector<int>& selected) {
  return AnyOfType(source, selected, AVMEDIA_TYPE_AUDIO);
}

std::vector<MediaStreamInfo> SourceStreams::Everything(const AVFormatContext* source) {
  const LibAv& av = FFmpegRuntime::Api();
  std::vector<MediaStreamInfo> streams;
  for (unsigned i = 0; i < source->nb_streams; ++i) {
    const AVStream* stream = source->streams[i];
    MediaStreamInfo info;
    const char* kind = av.av_get_media_type_string(stream->codecpar->codec_type);
    // libav gives null for a media type it has no name for, and a std::string cannot be assigned
    // from null.
    info.kind = kind != nullptr ? kind : "";
    info.codec = CodecName(stream->codecpar->codec_id);
    info.language = Tag(stream->metadata, "language");
    info.title = Tag(stream->metadata, "title");
    streams.push_back(std::move(info));
  }
  return streams;
}

std::string SourceStreams::Tag(const AVDictionary* metadata, const char* key) {
  const AVDictionaryEntry* entry = FFmpegRuntime::Api().av_dict_get(metadata, key, nullptr, 0);
  if (entry == nullptr || entry->value == nullptr) return "";
  return host::ToValidUtf8(entry->value);
}

ProbeResult SourceStreams::Describe(const AVFormatContext* source, const std::vector<int>& selected) {
  const LibAv& av = FFmpegRuntime::Api();
  ProbeResult result;
  // A flag, not a test for an empty video_codec: CodecName may give "" for the first picture, and
  // a later picture must still not replace its facts.
  bool picture_seen = false;
  for (int index : selected) {
    const AVStream* stream = StreamAt(source, index);
    if (stream == nullptr) continue;
    const AVCodecParameters& parameters = *stream->codecpar;
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && !picture_seen) {
      picture_seen = true;
      result.video_codec = CodecName(parameters.codec_id);
      result.height = parameters.height;
      const AVPixFmtDescriptor* format = av.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters.format));
      // The depth of the first component stands for the whole format: 10 for yuv420p10, for
      // example. An unset format has no descriptor and gives 0.
      result.video_bit_depth = format != nullptr ? format->comp[0].depth : 0;
    } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO) {
      std::string entry = CodecName(parameters.codec_id);
      // AAC with the LC profile becomes "aac/lc"; with an unknown profile it stays "aac".
      const std::string profile = Profile(parameters.codec_id, parameters.profile);
      if (!profile.empty()) entry += "/" + profile;
      result.audio_codecs.push_back(std::move(entry));
      result.audio_channels = std::max(result.audio_channels, parameters.ch_layout.nb_channels);
    }
  }
  return result;
}

std::string SourceStreams::Profile(AVCodecID codec, int profile) {
  if (profile == FF_PROFILE_UNKNOWN) return "";
  const char* name = FFmpegRuntime::Api().avcodec_profile_name(codec, profile);
  return name != nullptr ? LowerText(name) : "";
}

std::string SourceStreams::CodecName(AVCodecID codec) {
  // libav's descriptors also cover codecs the build has no decoder for, so a name does not mean
  // the stream can be decoded.
  const AVCodecDescriptor* descriptor = FFmpegRuntime::Api().avcodec_descriptor_get(codec);
  return descriptor != nullptr && descriptor->name != nullptr ? LowerText(descriptor->name) : "";
}

}  // namespace morvanta::media
