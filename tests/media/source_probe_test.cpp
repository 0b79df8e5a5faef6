/*
 * Checks that a probe reduces a full media inspection to codecs, bit depth, channel count and
 * picture height. RecordingInspector sits between SourceProbe and the real inspector, so the tests
 * see both the result and the budget each call chose. Files come from fixtures, and network
 * sources from a loopback server.
 */
#include "media/source_probe.h"

#include <gtest/gtest.h>

#include "host/cancellation.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"

namespace morvanta::media {
namespace {

using testing::LoopbackFileServer;
using testing::MediaFixtures;

// Remembers the budget it was asked with and hands on to the real inspector.
class RecordingInspector final : public IMediaInspector {
 public:
  std::optional<MediaInfo> Inspect(const std::string& source, const MediaInspection& inspection,
                                   std::stop_token cancel) override {
    // Noted before the real call, so the budget is kept even if the inspection throws.
    budgets.push_back(inspection);
    return real.Inspect(source, inspection, std::move(cancel));
  }
  std::vector<MediaInspection> budgets;
  MediaInspector real;
};

TEST(SourceProbe, ReducesAnInspectionToTheLadderFacts) {
  RecordingInspector inspector;
  SourceProbe probe(inspector);
  EXPECT_EQ(probe.ProbeFile(MediaFixtures::Hevc10Mp4().string(), {}),
            (ProbeResult{"hevc", {"aac/lc"}, 10, 2, 96}));
  // Without a picture the codec name is empty, and depth and height are 0.
  EXPECT_EQ(probe.ProbeFile(MediaFixtures::AudioOnlyMp3().string(), {}), (ProbeResult{"", {"mp3"}, 0, 1, 0}));
  // Both sound tracks are listed, and the 6 channels are those of the eac3 track, not the 2 of the
  // aac track.
  EXPECT_EQ(probe.ProbeFile(MediaFixtures::H264AacSubripMkv().string(), {}),
            (ProbeResult{"h264", {"aac/lc", "eac3"}, 8, 6, 72}));

  LoopbackFileServer server(MediaFixtures::HlsFolder());
  EXPECT_EQ(probe.Probe(server.Url("/live/u/p/index.m3u8"), {}), (ProbeResult{"h264", {"aac/lc"}, 8, 2, 72}));
  // ProbeFile asks for the local budget and Probe for the network one, in the order of the calls
  // above.
  EXPECT_EQ(inspector.budgets, (std::vector<MediaInspection>{MediaInspection::LocalFile(), MediaInspection::LocalFile(),
                                                             MediaInspection::LocalFile(), MediaInspection::Network()}));
  EXPECT_EQ(SourceProbe::Result(std::nullopt), std::nullopt);
}

TEST(SourceProbe, LearnsNothingFromA404AndPassesCancellationOn) {
  LoopbackFileServer not_found(LoopbackFileServer::Mode::kNotFound);
  MediaInspector inspector;
  SourceProbe probe(inspector);
  EXPECT_EQ(probe.Probe(not_found.Url("/live/u/p/1.ts"), {}), std::nullopt);
  std::stop_source stop;
  // The stop is requested before the call, so the outcome does not depend on timing. Cancellation
  // must surface as an exception, unlike the 404, which gives an empty result.
  stop.request_stop();
  EXPECT_THROW(probe.Probe(not_found.Url("/live/u/p/1.ts"), stop.get_token()), host::OperationCancelled);
}

}  // namespace
}  // namespace morvanta::media
