/*
 * Derives the facts that other code asks about a source from its list of streams, without calling
 * into libav. Each method walks the streams in container order and reports a missing fact as 0, an
 * empty text or an empty list instead of failing.
 */
#include "media/media_info.h"

#include <cctype>

#include "media/libav.h"

namespace morvanta::media {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

int32_t MediaInfo::AudioChannels() const {
  int32_t most = 0;
  for (const auto& stream : streams)
    if (stream.kind == "audio" && stream.channels > most) most = stream.channels;
  return most;
}

int32_t MediaInfo::VideoHeight() const {
  for (const auto& stream : streams)
    if (stream.kind == "video" && stream.height > 0) return stream.height;
  return 0;
}

// Searched separately from the height, so with several video streams the two values can come from
// different ones.
int32_t MediaInfo::VideoBitDepth() const {
  for (const auto& stream : streams)
    if (stream.kind == "video" && stream.bit_depth > 0) return stream.bit_depth;
  return 0;
}

std::string MediaInfo::VideoCodec() const {
  for (const auto& stream : streams) {
    if (stream.kind != "video") continue;
    std::string codec = Lower(stream.codec);
    if (!codec.empty()) return codec;
  }
  return "";
}

std::vector<std::string> MediaInfo::AudioCodecs() const {
  std::vector<std::string> codecs;
  for (const auto& stream : streams) {
    if (stream.kind != "audio") continue;
    std::string codec = Lower(stream.codec);
    if (!stream.profile.empty()) codec += "/" + Lower(stream.profile);
    codecs.push_back(std::move(codec));
  }
  return codecs;
}

nlohmann::ordered_json MediaInfo::Tracks() const {
  nlohmann::ordered_json audio = nlohmann::ordered_json::array();
  nlohmann::ordered_json subtitles = nlohmann::ordered_json::array();
  for (const auto& stream : streams) {
    nlohmann::ordered_json* list = stream.kind == "audio" ? &audio : stream.kind == "subtitle" ? &subtitles : nullptr;
    if (list == nullptr) continue;
    nlohmann::ordered_json track;
    // The size before the push is the position in that list alone: streams video, audio, subtitle,
    // audio give audio indexes 0 and 1 and subtitle index 0, not the container's stream numbers.
    track["index"] = list->size();
    track["language"] = stream.language;
    track["codec"] = Upper(stream.codec);
    track["title"] = stream.title;
    list->push_back(std::move(track));
  }
  nlohmann::ordered_json tracks;
  tracks["audio_tracks"] = std::move(audio);
  tracks["subtitle_tracks"] = std::move(subtitles);
  return tracks;
}

int64_t MediaInfo::Milliseconds(int64_t microseconds) {
  // Division drops the remainder, so 1500 gives 1 and 999 gives 0, the same value as an unknown
  // duration.
  if (microseconds == AV_NOPTS_VALUE || microseconds < 1) return 0;
  return microseconds / 1000;
}

}  // namespace morvanta::media
