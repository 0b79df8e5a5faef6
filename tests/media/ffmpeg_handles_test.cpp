#include "media/ffmpeg_handles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "media/option_dictionary.h"
#include "media/source_access.h"
#include "support/loopback_file_server.h"
#include "support/media_fixtures.h"
#include "temp_folder.h"

namespace morvanta::media {
namespace {

using testing::LoopbackFileServer;
using testing::MediaFixtures;

TEST(FFmpegHandles, PacketsAndFramesAreFreedOnceAndRefuseUseAfterClose) {
  PacketHandle packet = PacketHandle::Allocate();
  FrameHandle frame = FrameHandle::Allocate();
  EXPECT_FALSE(packet.IsInvalid());
  EXPECT_NE(frame.Live(), nullptr);
  PacketHandle moved = std::move(packet);
  EXPECT_TRUE(packet.IsInvalid());
  moved.Close();
  moved.Close();
  frame.Close();
  EXPECT_TRUE(moved.IsInvalid());
  EXPECT_THROW(moved.Live(), ObjectDisposed);
  EXPECT_THROW(frame.Live(), ObjectDisposed);
  InputContextHandle never_filled;
  never_filled.Close();
}

TEST(FFmpegHandles, OpeningA404SourceLeavesAnEmptyHandle) {
  LoopbackFileServer server(LoopbackFileServer::Mode::kNotFound);
  FFmpegError error;
  InputContextHandle input = InputContextHandle::Open(server.Url("/live/u/p/1.ts"), nullptr, nullptr, nullptr, error);
  EXPECT_TRUE(input.IsInvalid());
  EXPECT_EQ(error.failure, FFmpegFailure::SourceNotFound);
  EXPECT_EQ(error.code, AVERROR_HTTP_NOT_FOUND);
  input.Close();
}

TEST(FFmpegHandles, RaisingTheAbortFlagStopsAnOpenWaitingOnASilentServer) {
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  AbortFlag flag;
  auto opening = std::async(std::launch::async, [&] {
    FFmpegError error;
    SourceHandle source = SourceHandle::Open(silent.Url("/stream.ts"), nullptr, flag.Address(), error);
    return std::make_pair(source.IsInvalid(), error);
  });
  for (int i = 0; i < 1000 && silent.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  flag.Raise();
  ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [invalid, error] = opening.get();
  EXPECT_TRUE(invalid);
  EXPECT_EQ(error.failure, FFmpegFailure::Canceled);
  EXPECT_EQ(SourceHandle::Aborted(nullptr), 0);
}

TEST(FFmpegHandles, OnlyHttpAddressesAndAbsolutePathsAreOpened) {
  struct Case {
    const char* address;
    SourceKind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1/a.ts", SourceKind::Network},
      {"HTTPS://provider.example/live/u/p/1.ts", SourceKind::Network},
      {"/var/lib/recordings/a.mkv", SourceKind::LocalFile},
      {"file:///etc/hostname", SourceKind::Refused},
      {"concat:/etc/hostname|/etc/hostname", SourceKind::Refused},
      {"subfile,,0,10,:/etc/hostname", SourceKind::Refused},
      {"rtmp://127.0.0.1:1935/live/x", SourceKind::Refused},
      {"udp://127.0.0.1:1234", SourceKind::Refused},
      {"crypto+http://127.0.0.1/a.ts", SourceKind::Refused},
      {"data:text/plain,hello", SourceKind::Refused},
      {"recordings/a.mkv", SourceKind::Refused},
      {"", SourceKind::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SourceAccess::Classify(c.address), c.kind) << c.address;
    if (c.kind != SourceKind::Refused) continue;
    FFmpegError error;
    InputContextHandle input = InputContextHandle::Open(c.address, nullptr, nullptr, nullptr, error);
    EXPECT_TRUE(input.IsInvalid()) << c.address;
    EXPECT_EQ(error.failure, FFmpegFailure::Unsupported) << c.address;
  }
}

TEST(FFmpegHandles, OptionsLibavDidNotUseAreLeftInTheDictionary) {
  OptionDictionary options = OptionDictionary::From({{"no_such_option", "1"}, {"probesize", "32"}, {"probesize", "64"}});
  EXPECT_EQ(options.Keys(), (std::vector<std::string>{"no_such_option", "probesize"}));
  FFmpegError error;
  InputContextHandle input =
      InputContextHandle::Open(MediaFixtures::Mpeg2Ac3Ts().string(), nullptr, nullptr, options.Address(), error);
  ASSERT_TRUE(error.Succeeded()) << error.detail;
  EXPECT_EQ(input.Live()->probesize, 64);
  EXPECT_EQ(options.Keys(), std::vector<std::string>{"no_such_option"});
  options.Dispose();
  options.Dispose();
  EXPECT_TRUE(options.Keys().empty());
  EXPECT_THROW(options.Address(), ObjectDisposed);

  OptionList certificates;
  ProviderCertificates::Required(certificates);
  EXPECT_EQ(certificates, (OptionList{{"tls_verify", "1"}}));
}

TEST(FFmpegHandles, OutputIsOpenedOnceAndClosedWithTheContext) {
  testing::TempFolder folder;
  const std::string file = (folder / "out.ts").string();
  FFmpegError error;
  OutputContextHandle output = OutputContextHandle::Create("mpegts", file, error);
  ASSERT_TRUE(error.Succeeded()) << error.detail;
  EXPECT_EQ(output.OpenIo(file), FFmpegError::Success());
  AVIOContext* opened = output.Live()->pb;
  EXPECT_EQ(output.OpenIo(file), FFmpegError::Success());
  EXPECT_EQ(output.Live()->pb, opened);
  EXPECT_TRUE(std::filesystem::exists(file));
  output.Close();
  output.Close();
  EXPECT_THROW(output.OpenIo(file), ObjectDisposed);

  OutputContextHandle unknown = OutputContextHandle::Create("no-such-muxer", file, error);
  EXPECT_TRUE(unknown.IsInvalid());
  EXPECT_FALSE(error.Succeeded());
}

TEST(FFmpegHandles, BitstreamFiltersAndScalers) {
  FFmpegError error;
  BitStreamFilterHandle unknown = BitStreamFilterHandle::Create("no_such_filter", error);
  EXPECT_TRUE(unknown.IsInvalid());
  EXPECT_EQ(error.failure, FFmpegFailure::Unsupported);
  EXPECT_EQ(error.detail.rfind("av_bsf_get_by_name(no_such_filter) failed: ", 0), 0u) << error.detail;

  BitStreamFilterHandle null_filter = BitStreamFilterHandle::Create("null", error);
  ASSERT_TRUE(error.Succeeded()) << error.detail;
  EXPECT_TRUE(null_filter.Initialize().Succeeded());

  ScalerHandle scaler = ScalerHandle::Between(128, 72, AV_PIX_FMT_YUV420P, 64, 36, AV_PIX_FMT_YUVJ420P);
  EXPECT_FALSE(scaler.IsInvalid());
  scaler.Dispose();
  scaler.Dispose();
  EXPECT_TRUE(ScalerHandle::Between(0, 0, AV_PIX_FMT_YUV420P, 64, 36, AV_PIX_FMT_YUV420P).IsInvalid());
}

}  // namespace
}  // namespace morvanta::media
