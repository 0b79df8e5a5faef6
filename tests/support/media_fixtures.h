#pragma once
// Small media files made at test time with the ffmpeg command (about a second each, tiny
// pictures). Each is generated on first use and kept in a folder beside the test binary, named
// after a hash of its command, so the many test processes of one run share them and a changed
// command makes a new file. Generation failures throw std::runtime_error with ffmpeg's output.
#include <filesystem>
#include <string>
#include <vector>

namespace morvanta::testing {

class MediaFixtures {
 public:
  // H.264 128x72 + AAC stereo ("eng", title "Main") + E-AC-3 5.1 (no language) + SubRip
  // ("fre", title "Forced"), in Matroska.
  static std::filesystem::path H264AacSubripMkv();
  // A twelve-second film for players: H.264 320x180 (a key frame every second) + AAC stereo +
  // SubRip ("eng") whose first cue, "First words", runs from 2.0 s to 4.0 s; in Matroska.
  static std::filesystem::path SubtitledFilmMkv();
  static constexpr double kFilmFirstCueSeconds = 2.0;
  // HEVC 8-bit 128x72 + AAC mono, in Matroska.
  static std::filesystem::path Hevc8Mkv();
  // HEVC 10-bit 160x96 + AAC stereo, in MP4.
  static std::filesystem::path Hevc10Mp4();
  // MPEG-2 video 128x72 + AC-3 stereo ("spa"), in MPEG-TS.
  static std::filesystem::path Mpeg2Ac3Ts();
  // H.264 128x72 + AAC stereo + mov_text ("ita"), in MP4.
  static std::filesystem::path MovTextMp4();
  // MP3 mono, no video.
  static std::filesystem::path AudioOnlyMp3();
  // A live HLS stream (no end tag): "index.m3u8" with four one-second MPEG-TS segments of
  // H.264 + AAC, and "broken.m3u8" whose segments do not exist.
  static std::filesystem::path HlsFolder();
  // Twelve one-second MPEG-TS segments of H.264 + AAC with continuous timestamps, "seg0.ts" to
  // "seg11.ts", for a provider's sliding live window.
  static std::filesystem::path LiveSegmentsFolder();
  // Sixty such segments, "seg0.ts" to "seg59.ts", for a live channel a player watches for a while.
  static std::filesystem::path LongLiveSegmentsFolder();
  // Any file made by the ffmpeg command: `arguments` end with the output, written as "{out}".
  static std::filesystem::path Make(const std::string& name, const std::string& extension,
                                    std::vector<std::string> arguments);
};

}  // namespace morvanta::testing
