/*
 * Reads real media, from generated files and from loopback servers that serve, refuse, stay silent
 * or show an unverified certificate, and checks the facts or the failure that come back. A source
 * and a MediaInspection, which holds the time budget and probing limits, go into Read, which
 * returns a MediaInfo or fills in an FFmpegError. Inspect takes the same input but gives no reason
 * for a failure, and lets a cancellation out as an exception. Where the cause shows only in
 * libav's own lines, a log capture has to be in force before the read starts.
 */
#include "media/media_inspector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "host/cancellation.h"
#include "loopback_http_client.h"
#include "media/ffmpeg_log.h"
#include "media/ffmpeg_runtime.h"
#include "support/loopback_file_server.h"
#include "support/loopback_tls_server.h"
#include "support/media_fixtures.h"
#include "temp_folder.h"

namespace morvanta::media {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::LoopbackFileServer;
using testing::MediaFixtures;

// The three helpers fill the same positional struct: kind, codec, profile, language, title, bit
// depth, channels, height. Whatever does not apply to a kind stays 0 or empty, and the exact
// comparisons below rely on that.
MediaStreamInfo Video(std::string codec, std::string profile, int depth, int height, std::string language = "") {
  return {"video", std::move(codec), std::move(profile), std::move(language), "", depth, 0, height};
}
MediaStreamInfo Audio(std::string codec, std::string profile, int channels, std::string language = "",
                      std::string title = "") {
  return {"audio", std::move(codec), std::move(profile), std::move(language), std::move(title), 0, channels, 0};
}
MediaStreamInfo Subtitle(std::string codec, std::string language, std::string title = "") {
  return {"subtitle", std::move(codec), "", std::move(language), std::move(title), 0, 0, 0};
}

struct Expected {
  const char* name;
  // A function rather than a string, so that a source is asked for only when its case runs.
  std::function<std::string()> source;
  MediaInspection inspection;
  MediaInfo info;
  // Compared as text, so the order of the keys and the lack of spaces matter too.
  const char* tracks;
};

TEST(MediaInspector, DescribesEveryGeneratedSourceExactly) {
  // Declared before the cases because the live one captures it by reference and calls it inside
  // the loop.
  LoopbackFileServer server(MediaFixtures::HlsFolder());
  // Durations are milliseconds, and 0 stands for a live source without a known one. Track indexes
  // count within their kind: in the first case the sound tracks are 0 and 1 and the subtitle
  // starts again at 0, although it is the fourth stream. Pictures are not listed as tracks. The
  // language "und" is passed on as written, not turned into an empty one.
  const Expected cases[] = {
      {"h264 aac eac3 subrip mkv", [] { return MediaFixtures::H264AacSubripMkv().string(); },
       MediaInspection::LocalFile(),
       {1027,
        {Video("h264", "Constrained Baseline", 8, 72), Audio("aac", "LC", 2, "eng", "Main"), Audio("eac3", "", 6),
         Subtitle("subrip", "fre", "Forced")}},
       R"({"audio_tracks":[{"index":0,"language":"eng","codec":"AAC","title":"Main"},)"
       R"({"index":1,"language":"","codec":"EAC3","title":""}],)"
       R"("subtitle_tracks":[{"index":0,"language":"fre","codec":"SUBRIP","title":"Forced"}]})"},
      {"hevc 8-bit mkv", [] { return MediaFixtures::Hevc8Mkv().string(); }, MediaInspection::LocalFile(),
       {1023, {Video("hevc", "Main", 8, 72), Audio("aac", "LC", 1)}},
       R"({"audio_tracks":[{"index":0,"language":"","codec":"AAC","title":""}],"subtitle_tracks":[]})"},
      {"hevc 10-bit mp4", [] { return MediaFixtures::Hevc10Mp4().string(); }, MediaInspection::LocalFile(),
       {1000, {Video("hevc", "Main 10", 10, 96, "und"), Audio("aac", "LC", 2, "und")}},
       R"({"audio_tracks":[{"index":0,"language":"und","codec":"AAC","title":""}],"subtitle_tracks":[]})"},
      {"mpeg2 ac3 ts", [] { return MediaFixtures::Mpeg2Ac3Ts().string(); }, MediaInspection::LocalFile(),
       {1005, {Video("mpeg2video", "Main", 8, 72), Audio("ac3", "", 2, "spa")}},
       R"({"audio_tracks":[{"index":0,"language":"spa","codec":"AC3","title":""}],"subtitle_tracks":[]})"},
      {"mov_text mp4", [] { return MediaFixtures::MovTextMp4().string(); }, MediaInspection::LocalFile(),
       {1000,
        {Video("h264", "Constrained Baseline", 8, 72, "und"), Audio("aac", "LC", 2, "und"),
         Subtitle("mov_text", "ita")}},
       R"({"audio_tracks":[{"index":0,"language":"und","codec":"AAC","title":""}],)"
       R"("subtitle_tracks":[{"index":0,"language":"ita","codec":"MOV_TEXT","title":""}]})"},
      {"audio only mp3", [] { return MediaFixtures::AudioOnlyMp3().string(); }, MediaInspection::LocalFile(),
       {1044, {Audio("mp3", "", 1)}},
       R"({"audio_tracks":[{"index":0,"language":"","codec":"MP3","title":""}],"subtitle_tracks":[]})"},
      {"live hls over http, no known duration", [&] { return server.Url("/live/u/p/index.m3u8"); },
       MediaInspection::Network(),
       {0, {Video("h264", "Constrained Baseline", 8, 72), Audio("aac", "LC", 2)}},
       R"({"audio_tracks":[{"index":0,"language":"","codec":"AAC","title":""}],"subtitle_tracks":[]})"},
  };
  MediaInspector inspector;
  for (const auto& c : cases) {
    const auto info = inspector.Inspect(c.source(), c.inspection, {});
    // Stops the test here because the next lines dereference the result.
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(*info, c.info) << c.name;
    EXPECT_EQ(info->Tracks().dump(), c.tracks) << c.name;
  }
}

TEST(MediaInspector, SummaryFactsOfSeveralStreams) {
  // The data stream and the picture without a codec come first on purpose: neither may hide the
  // real H264 stream behind them.
  const MediaInfo info{5000,
                       {{"data", "bin_data", "", "", "", 0, 0, 0},
                        Video("", "", 0, 0),
                        Video("H264", "High", 8, 1080),
                        Audio("AAC", "LC", 2),
                        Audio("eac3", "", 6),
                        Audio("mp2", "", 1)}};
  EXPECT_EQ(info.VideoCodec(), "h264");
  EXPECT_EQ(info.VideoHeight(), 1080);
  EXPECT_EQ(info.VideoBitDepth(), 8);
  // The greatest count of the three sound streams, 2, 6 and 1, not that of the first.
  EXPECT_EQ(info.AudioChannels(), 6);
  // Names are put in lower case, and the profile follows a slash only when there is one.
  EXPECT_EQ(info.AudioCodecs(), (std::vector<std::string>{"aac/lc", "eac3", "mp2"}));
  // The mp2 stream is sixth in the whole list but third among the sound tracks, hence 2.
  EXPECT_EQ(info.Tracks()["audio_tracks"][2]["index"], 2);
  const MediaInfo empty;
  EXPECT_EQ(empty.VideoCodec(), "");
  EXPECT_EQ(empty.AudioChannels(), 0);
  EXPECT_EQ(empty.Tracks().dump(), R"({"audio_tracks":[],"subtitle_tracks":[]})");
  // libav's mark for an unknown time is a huge negative number; it has to become 0 instead of
  // being divided.
  EXPECT_EQ(MediaInfo::Milliseconds(AV_NOPTS_VALUE), 0);
  EXPECT_EQ(MediaInfo::Milliseconds(0), 0);
  // The input is in microseconds and is rounded down, so 1999 gives 1.
  EXPECT_EQ(MediaInfo::Milliseconds(1999), 1);
}

TEST(MediaInspector, InputOptionsFollowTheBudgetAndTheSourceKind) {
  // libav takes these times in microseconds, so the network budget of 12 seconds becomes 12000000.
  // The analysis limit is 3 seconds in the same unit, and probesize counts bytes.
  EXPECT_EQ(MediaInspector::Describe("http://h/live/u/p/1.ts", MediaInspection::Network()),
            (OptionList{{"timeout", "12000000"},
                        {"rw_timeout", "12000000"},
                        {"tls_verify", "1"},
                        {"analyzeduration", "3000000"},
                        {"probesize", "5000000"}}));
  // A local path gets a 10 second budget, no "timeout" and no probing limits, which leaves libav's
  // own defaults for how much it examines.
  EXPECT_EQ(MediaInspector::Describe("/data/recording.mkv", MediaInspection::LocalFile()),
            (OptionList{{"rw_timeout", "10000000"}, {"tls_verify", "1"}}));
  // rtmp takes "timeout" as "listen for a caller".
  EXPECT_EQ(MediaInspector::Describe("rtmp://h/live", MediaInspection::Network())[0].first, "rw_timeout");
}

TEST(MediaInspector, FailuresGiveNoneWithTheirReason) {
  LoopbackFileServer not_found(LoopbackFileServer::Mode::kNotFound);
  LoopbackFileServer server(MediaFixtures::HlsFolder());
  struct Case {
    const char* name;
    std::string source;
    MediaInspection inspection;
    FFmpegFailure failure;
  };
  // A plain path is accepted, but the same kind of file behind file: or concat: is refused as
  // unsupported. The case without a budget uses a readable fixture, so only the budget can fail
  // it. The broken playlist itself opens and just its segments are missing, hence unreadable and
  // not "not found".
  const Case cases[] = {
      {"empty source", "", MediaInspection::LocalFile(), FFmpegFailure::SourceNotFound},
      {"404", not_found.Url("/live/u/p/7.ts"), MediaInspection::Network(), FFmpegFailure::SourceNotFound},
      {"missing file", "/nonexistent/morvanta/a.mkv", MediaInspection::LocalFile(), FFmpegFailure::SourceNotFound},
      {"file address", "file:///etc/hostname", MediaInspection::LocalFile(), FFmpegFailure::Unsupported},
      {"concat address", "concat:/etc/hostname|/etc/hostname", MediaInspection::LocalFile(),
       FFmpegFailure::Unsupported},
      {"no budget", MediaFixtures::Mpeg2Ac3Ts().string(), {milliseconds(0), 0, 0}, FFmpegFailure::Timeout},
      {"playlist whose segments are missing", server.Url("/broken.m3u8"), MediaInspection::Network(),
       FFmpegFailure::SourceUnreadable},
  };
  for (const auto& c : cases) {
    // New for each case, so that a reason left by the one before cannot pass for this one.
    FFmpegError error;
    EXPECT_FALSE(MediaInspector::Read(c.source, c.inspection, {}, error).has_value()) << c.name;
    EXPECT_EQ(error.failure, c.failure) << c.name << ": " << error.detail;
    // The same source through Inspect must end in an empty result, not in an exception.
    EXPECT_FALSE(MediaInspector().Inspect(c.source, c.inspection, {}).has_value()) << c.name;
  }
}

TEST(MediaInspector, AServerAskingToSlowDownIsNoRetryableFailure) {
  // libav 5.1 returns one code for every 4xx answer it has no name for; a 429 is told apart by
  // libav's own line about the answer.
  LoopbackFileServer too_many(LoopbackFileServer::Mode::kTooManyRequests);
  FFmpegLogBuffer lines;
  // Kept in a variable so that it can be ended halfway through the test, before the read without a
  // capture.
  auto scope = FFmpegLog::Capture(lines);
  FFmpegError error;
  EXPECT_FALSE(MediaInspector::Read(too_many.Url("/live/u/p/7.ts"), MediaInspection::Network(), {}, error));
  EXPECT_EQ(error.code, AVERROR_HTTP_TOO_MANY_REQUESTS);
  EXPECT_EQ(error.failure, FFmpegFailure::Other);
  // Follows from the failure being Other: a server that asks for fewer requests must not be met
  // with another try.
  EXPECT_FALSE(error.Retryable());
  EXPECT_EQ(error.detail, "avformat_open_input failed: Server returned 429 Too Many Requests (" +
                              std::to_string(AVERROR_HTTP_TOO_MANY_REQUESTS) + ")");
  // The run's own capture still gets the line.
  EXPECT_NE(lines.Recent().find("HTTP error 429"), std::string::npos) << lines.Recent();
  scope.Dispose();
  // Without a capture of the caller's the answer is told apart all the same.
  EXPECT_FALSE(MediaInspector::Read(too_many.Url("/live/u/p/8.ts"), MediaInspection::Network(), {}, error));
  EXPECT_EQ(error.failure, FFmpegFailure::Other);
  // Another 4xx answer without a name of its own stays an unreachable source.
  LoopbackFileServer teapot(LoopbackFileServer::Mode::kTeapot);
  EXPECT_FALSE(MediaInspector::Read(teapot.Url("/live/u/p/7.ts"), MediaInspection::Network(), {}, error));
  // 418 has no code of its own in libav, so the general 4xx code stays and the failure remains an
  // unreachable source. This shows that the special treatment is limited to 429.
  EXPECT_EQ(error.code, AVERROR_HTTP_OTHER_4XX);
  EXPECT_EQ(error.failure, FFmpegFailure::SourceUnreachable);
}

TEST(MediaInspector, ARemotePlaylistCannotReachLocalFiles) {
  testing::TempFolder folder;
  // Names a fixture that exists and reads well when opened directly, once as a bare path and once
  // as a file address, so a missing file cannot explain the failure. The stream is a temporary and
  // closes with the statement, so the playlist is complete before it is served.
  std::ofstream(folder / "escape.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                                        << MediaFixtures::Mpeg2Ac3Ts().string() << "\n#EXTINF:1.0,\nfile://"
                                        << MediaFixtures::Mpeg2Ac3Ts().string() << "\n#EXT-X-ENDLIST\n";
  LoopbackFileServer server(folder.Path());
  FFmpegError error;
  FFmpegLogBuffer log;
  auto capture = FFmpegLog::Capture(log);
  EXPECT_FALSE(MediaInspector::Read(server.Url("/escape.m3u8"), MediaInspection::Network(), {}, error).has_value());
  // An empty result could have many causes. This line proves that libav refused the protocol.
  EXPECT_NE(log.Recent().find("not on whitelist"), std::string::npos) << log.Recent();
}

TEST(MediaInspector, CertificatesAreCheckedForTheSourceAndEverySegment) {
  testing::LoopbackTlsServer untrusted(MediaFixtures::HlsFolder());
  testing::TempFolder folder;
  // The playlist itself is served over plain HTTP and only its segments use TLS, so the check has
  // to reach connections that libav opens on its own.
  std::ofstream(folder / "index.m3u8") << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n"
                                       << untrusted.Url("/seg0.ts") << "\n#EXTINF:1.0,\n"
                                       << untrusted.Url("/seg1.ts") << "\n#EXT-X-ENDLIST\n";
  LoopbackFileServer playlist(folder.Path());
  for (const std::string& source : {untrusted.Url("/seg0.ts"), playlist.Url("/index.m3u8")}) {
    // One buffer per source, or the line from the first read would satisfy the check for the
    // second.
    FFmpegLogBuffer log;
    auto capture = FFmpegLog::Capture(log);
    FFmpegError error;
    EXPECT_FALSE(MediaInspector::Read(source, MediaInspection::Network(), {}, error).has_value()) << source;
    EXPECT_NE(log.Recent().find("Peer certificate failed verification"), std::string::npos) << log.Recent();
  }
}

TEST(MediaInspector, ASilentServerTimesOutAtTheBudget) {
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  // The values are the time budget, the analysis limit in microseconds and the probe size in
  // bytes. Only the 600 ms can end this read, because the server sends nothing.
  const MediaInspection short_budget{milliseconds(600), 3'000'000, 5'000'000};
  FFmpegError error;
  FFmpegRuntime::Require();  // the libraries load once per process, before the read being timed
  const auto started = steady_clock::now();
  EXPECT_FALSE(MediaInspector::Read(silent.Url("/live/u/p/1.ts"), short_budget, {}, error).has_value());
  const auto took = steady_clock::now() - started;
  EXPECT_EQ(error.failure, FFmpegFailure::Timeout) << error.detail;
  // The lower bound shows that the read really waited and did not fail at once; the upper one
  // shows that the budget ended it.
  EXPECT_GE(took, milliseconds(550));
  EXPECT_LT(took, milliseconds(3000));
  // One connection means that the read did not quietly try again within its budget.
  EXPECT_EQ(silent.Connections(), 1);
}

TEST(MediaInspector, CancellationReachesTheCaller) {
  LoopbackFileServer silent(LoopbackFileServer::Mode::kSilent);
  MediaInspector inspector;
  std::stop_source stop;
  // Runs on its own thread, since the read blocks until this test stops it. Returning a word for
  // each outcome tells a normal return from a cancellation.
  auto inspecting = std::async(std::launch::async, [&] {
    try {
      inspector.Inspect(silent.Url("/live/u/p/1.ts"), MediaInspection::Network(), stop.get_token());
      return std::string("returned");
    } catch (const host::OperationCancelled&) {
      return std::string("cancelled");
    }
  });
  // Waits up to 5 seconds, 1000 rounds of 5 ms, for the connection. Stopping earlier could cancel
  // a read that had not begun and would leave the blocked one untested.
  for (int i = 0; i < 1000 && silent.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  // 5 seconds is less than the network budget of 12, so a read that ignored the stop and ran into
  // its timeout would fail here.
  ASSERT_EQ(inspecting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(inspecting.get(), "cancelled");

  // Already cancelled: nothing is opened.
  EXPECT_THROW(inspector.Inspect(silent.Url("/x.ts"), MediaInspection::Network(), stop.get_token()),
               host::OperationCancelled);
  // Still the one connection from the first read, so the second call threw before it reached the
  // server.
  EXPECT_EQ(silent.Connections(), 1);
}

bool Listening(int port) { return !testing::ListeningAddresses(port).empty(); }

TEST(MediaInspector, AnRtmpAddressNeverOpensAListeningSocket) {
  // Nothing is meant to be listening on this port, so a listener seen during the read would come
  // from the read itself.
  const int port = testing::FreeLoopbackPort();
  std::atomic<bool> done = false;
  // A plain bool is enough: only the watcher writes it, and it is read after the join.
  bool listened = false;
  // A listening socket would exist only while the read lasts, so the port is looked at every 2 ms
  // during it and not just afterwards.
  std::thread watcher([&] {
    while (!done) {
      listened = listened || Listening(port);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  FFmpegError error;
  const auto info = MediaInspector::Read("rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream",
                                         {milliseconds(1500), 0, 0}, {}, error);
  // Has to come before the join, because the watcher loops until it sees this.
  done = true;
  watcher.join();
  EXPECT_FALSE(info.has_value());
  // Not a timeout: the address is refused for its kind, without spending the 1500 ms.
  EXPECT_EQ(error.failure, FFmpegFailure::Unsupported);
  EXPECT_FALSE(listened);
}

TEST(MediaInspector, PasswordsInAddressesStayOutOfLogsAndOutput) {
  LoopbackFileServer server(MediaFixtures::HlsFolder());
  LoopbackFileServer not_found(LoopbackFileServer::Mode::kNotFound);
  const std::string secret = "s3cretPa55";
  // The name and password stand in front of the host here and again in the path below, since
  // provider addresses carry them in either place.
  const std::string authority = "http://alice:" + secret + "@127.0.0.1:";
  FFmpegLogBuffer log;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // The inner block ends the capture before the collected output is examined.
    auto capture = FFmpegLog::Capture(log);
    FFmpegError error;
    // Three reads take three ways through the logging: a playlist that works, one whose segments
    // are missing, and an answer of 404. The error checked after them is the one left by the last.
    MediaInspector::Read(authority + std::to_string(server.Port()) + "/live/alice/" + secret + "/index.m3u8",
                         MediaInspection::Network(), {}, error);
    MediaInspector::Read(authority + std::to_string(server.Port()) + "/live/alice/" + secret + "/broken.m3u8",
                         MediaInspection::Network(), {}, error);
    MediaInspector::Read(authority + std::to_string(not_found.Port()) + "/live/alice/" + secret + "/1.ts",
                         MediaInspection::Network(), {}, error);
    EXPECT_EQ(error.detail.find(secret), std::string::npos);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string recent = log.Recent();
  // Host and file name survive while the port and the folders between them are gone. These two
  // checks also show that lines were captured at all; an empty log would pass the search below
  // without proving anything.
  EXPECT_NE(recent.find("Opening 'http://127.0.0.1/\xE2\x80\xA6/seg1.ts' for reading"), std::string::npos) << recent;
  EXPECT_NE(recent.find("gone0.ts"), std::string::npos) << recent;
  // libav may write to the standard streams as well as to the captured log, so all three texts are
  // searched.
  for (const std::string* text : {&recent, &out, &err}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << *text;
    EXPECT_EQ(text->find("alice"), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace morvanta::media
