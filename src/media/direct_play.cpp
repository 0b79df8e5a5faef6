/*
 * Decides from a file's name and codec names whether it can be played unchanged. Possible runs the
 * tests in turn, container, then sound, then picture, and the first that fails settles the answer;
 * the file itself is not opened.
 */
#include "media/direct_play.h"

#include "media/codec_ladder.h"

namespace morvanta::media {
namespace {

const NameSet& DirectContainers() {
  static const NameSet names({"mp4", "m4v", "mov", "webm"}, true);
  return names;
}

const NameSet& DirectSounds() {
  static const NameSet names({"aac", "mp3", "opus", "vorbis", "flac", "mp4a"}, true);
  return names;
}

// The file name's extension without its dot; "" when the last segment has none.
std::string_view Extension(std::string_view path) {
  // Folders are cut off first, so their dots do not count: "a.b/film" gives "", "a/film.cut.mp4"
  // gives "mp4".
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

bool DirectPlay::Possible(std::string_view path, std::string_view video_codec, std::string_view sound_codec,
                          const ClientCodecs& client, bool transcode) {
  if (transcode) return false;
  if (!DirectContainers().Contains(Extension(path))) return false;
  const std::string sound = WithoutProfile(sound_codec);
  // An empty name means no sound and passes.
  if (!sound.empty() && !DirectSounds().Contains(sound)) return false;
  return CarriesPlayablePicture(WithoutProfile(video_codec), client);
}

// Without a "/", find gives npos and substr keeps the whole name; "h264/High" becomes "h264".
std::string DirectPlay::WithoutProfile(std::string_view codec) { return std::string(codec.substr(0, codec.find('/'))); }

bool DirectPlay::CarriesPlayablePicture(std::string_view video_codec, const ClientCodecs& client) {
  if (video_codec.empty() || CodecLadder::H264Names().Contains(video_codec)) return true;
  if (CodecLadder::HevcNames().Contains(video_codec)) return client.hevc;
  if (CodecLadder::Vp9Names().Contains(video_codec)) return client.vp9;
  if (CodecLadder::Av1Names().Contains(video_codec)) return client.av1;
  return false;
}

}  // namespace morvanta::media
