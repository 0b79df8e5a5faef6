/*
 * Composes ffmpeg argument lists over synthetic pictures and tones and hands them to
 * MediaFixtures::Make, which returns the path of each result. Two sources need a file that ffmpeg
 * does not make here: the joined transport stream and the subtitle cues. Those are written under a
 * name holding the process id and then renamed, so that another test process sees either no file
 * or a whole one. A static mutex in each of the two functions keeps threads of one process from
 * sharing that temporary name.
 */
#include "recording_sources.h"

#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "media_fixtures.h"

namespace morvanta::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> TsPart(int seconds, double offset_seconds) {
  // At 10 frames a second, a group length of 10 puts a key frame at each second.
  std::vector<std::string> arguments = {
      "-f",  "lavfi", "-i", "testsrc2=size=128x72:rate=10:duration=" + std::to_string(seconds),
      "-f",  "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds),
      "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-ac", "2"};
  if (offset_seconds != 0) {
    arguments.push_back("-output_ts_offset");
    arguments.push_back(std::to_string(offset_seconds));
  }
  arguments.insert(arguments.end(), {"-f", "mpegts", "{out}"});
  return arguments;
}

}  // namespace

fs::path RecordingSources::Picture1080p() {
  return MediaFixtures::Make("picture1080p", ".mkv",
                                  {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=1", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", "{out}"});
}

fs::path RecordingSources::Picture240x136() {
  return MediaFixtures::Make("picture240x136", ".mkv",
                                  {"-f", "lavfi", "-i", "testsrc2=size=240x136:rate=10:duration=1", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", "{out}"});
}

fs::path RecordingSources::PlainTs(int seconds) {
  return MediaFixtures::Make("plain" + std::to_string(seconds) + "s", ".ts", TsPart(seconds, 0));
}

fs::path RecordingSources::JumpingTs(int jump_seconds) {
  // Byte-level concatenation of two MPEG-TS files with the same programme layout: the demuxer
  // reads one stream whose clock leaps where the second file begins.
  const fs::path first = MediaFixtures::Make("tspart", ".ts", TsPart(2, 0));
  // The first part ends near 2 s, so a jump of 10 starts the second at 2 + 10 = 12 s, a leap of 10
  // s.
  const fs::path second = MediaFixtures::Make("tspart", ".ts", TsPart(2, 2.0 + jump_seconds));
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const fs::path target = first.parent_path() / ("jump" + std::to_string(jump_seconds) + "-" +
                                                 first.stem().string() + "-" + second.stem().string() + ".ts");
  if (fs::exists(target)) return target;
  const fs::path temporary = target.string() + ".tmp" + std::to_string(::getpid());
  {
    // The inner scope closes and flushes the output before the rename makes it visible under its
    // final name.
    std::ofstream out(temporary, std::ios::binary);
    for (const auto& part : {first, second}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
  }
  fs::rename(temporary, target);
  return target;
}

fs::path RecordingSources::ThreeSoundsAndSubtitles() {
  static std::mutex mutex;
  fs::path subtitles;
  {
    std::lock_guard lock(mutex);
    // The name is fixed, so later calls and other processes reuse the same cues.
    subtitles = fs::temp_directory_path() / "morvanta-recording-cues.srt";
    if (!fs::exists(subtitles)) {
      const fs::path temporary = subtitles.string() + ".tmp" + std::to_string(::getpid());
      std::ofstream(temporary) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
      fs::rename(temporary, subtitles);
    }
  }
  // Inputs count from 0: the picture, three tones, then the cues as 4. Without the explicit maps
  // ffmpeg would keep just one sound stream.
  return MediaFixtures::Make(
      "three_sounds", ".mkv",
      {"-f", "lavfi", "-i", "testsrc2=size=128x72:rate=10:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "sine=frequency=550:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=660:duration=2", "-i", subtitles.string(), "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map",
       "3:a", "-map", "4:s", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "aac", "-c:s", "srt",
       "{out}"});
}

}  // namespace morvanta::testing
