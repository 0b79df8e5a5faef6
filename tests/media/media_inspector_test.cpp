#include "media/media_inspector.h"

#include <gtest/gtest.h>

#include "support/media_fixtures.h"
#include "support/loopback_file_server.h"

namespace morvanta::media {
namespace {

using testing::MediaFixtures;

std::string Print(const MediaInfo& info) {
  std::string text = "duration " + std::to_string(info.duration_ms) + "\n";
  for (const auto& s : info.streams)
    text += s.kind + "|" + s.codec + "|" + s.profile + "|" + s.language + "|" + s.title + "|" +
            std::to_string(s.bit_depth) + "|" + std::to_string(s.channels) + "|" + std::to_string(s.height) + "\n";
  return text + info.Tracks().dump();
}

TEST(Explore, Print) {
  for (auto path : {MediaFixtures::H264AacSubripMkv(), MediaFixtures::Hevc8Mkv(), MediaFixtures::Hevc10Mp4(),
                    MediaFixtures::Mpeg2Ac3Ts(), MediaFixtures::MovTextMp4(), MediaFixtures::AudioOnlyMp3()}) {
    FFmpegError error;
    auto info = MediaInspector::Read(path.string(), MediaInspection::LocalFile(), {}, error);
    std::cout << path << " " << error.detail << "\n" << (info ? Print(*info) : "none") << "\n";
  }
  testing::LoopbackFileServer server(MediaFixtures::HlsFolder());
  FFmpegError error;
  auto t0 = std::chrono::steady_clock::now();
  auto info = MediaInspector::Read(server.Url("/live/u/p/index.m3u8"), MediaInspection::Network(), {}, error);
  std::cout << "hls " << error.detail << " " << (std::chrono::steady_clock::now()-t0).count()/1000000 << "ms\n" << (info ? Print(*info) : "none") << "\n";
}

}  // namespace
}  // namespace morvanta::media
