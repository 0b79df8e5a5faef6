// The running back end under load and against hostile providers and clients: replies that decode
// to far more than they weigh, playlists that grow when rewritten, floods of segment requests,
// providers that never answer beside the front end's own requests, idle connections and oversized
// request heads. Limits are lowered through the environment where that keeps the bodies small.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "support/build_kind.h"
#include "support/fake_provider.h"
#include "support/playback_backend.h"
#include "support/process_status.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Waits until `done` holds, for at most 20 s; false when it never did.
template <typename Done>
bool Eventually(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A reply whose body is `bytes` zeros, sent gzip-compressed (a 64 MiB body weighs 64 KiB).
FakeReply Bomb(std::size_t bytes, std::string content_type) {
  FakeReply reply = FakeReply::Text(std::string(bytes, '0'), std::move(content_type));
  reply.encoding = "gzip";
  return reply;
}

FakeReply Dropped() {
  FakeReply reply;
  reply.cut = FakeReply::Cut::Drop;
  return reply;
}

// Growth of the peak resident size of `pid` in MiB since `before` (KiB).
long PeakGrowthMib(int pid, long before) { return (ProcessStatusKib("VmHWM", pid) - before) / 1024; }

TEST(LoadLimits, CompressedBombsEndAsUnreadableRepliesDo) {
  FakeProvider provider;
  RunningBackend backend(MeasuredMemoryEnvironment({{"RADO_MAX_API_REPLY_BYTES", std::to_string(4 << 20)},
                                                    {"RADO_MAX_LIST_BYTES", std::to_string(4 << 20)}}));
  const long before = ProcessStatusKib("VmHWM", backend.process().Pid());
  const std::string detect = Json{{"address", provider.BaseUrl()}, {"username", "u"}, {"password", "p"}}.dump();
  const std::string import = Json{{"url", provider.Url("/get.php")}}.dump();

  provider.Route("/player_api.php", Dropped());
  provider.Route("/get.php", Dropped());
  const HttpResult unreadable_answer = backend.Post("/api/sources/detect", detect);
  const HttpResult unreadable_list = backend.Post("/api/m3u/import-url", import);

  provider.Route("/player_api.php", Bomb(64 << 20, "application/json"));
  provider.Route("/get.php", Bomb(64 << 20, "audio/x-mpegurl"));
  const HttpResult bombed_answer = backend.Post("/api/sources/detect", detect);
  const HttpResult bombed_list = backend.Post("/api/m3u/import-url", import);

  EXPECT_EQ(bombed_answer.status, unreadable_answer.status);
  EXPECT_EQ(bombed_answer.body, unreadable_answer.body);
  EXPECT_EQ(bombed_list.status, unreadable_list.status);
  EXPECT_EQ(bombed_list.body, unreadable_list.body);
  EXPECT_LT(PeakGrowthMib(backend.process().Pid(), before), 48);
  EXPECT_EQ(backend.Get("/health").status, 200);
}

// A playlist is held by what it lists, not by its length: 64 MiB of lines that list nothing are
// read through with little memory and answered as a playlist without channels.
TEST(LoadLimits, PlaylistsAreHeldByWhatTheyListNotByTheirLength) {
  FakeProvider provider;
  RunningBackend backend(MeasuredMemoryEnvironment());
  const long before = ProcessStatusKib("VmHWM", backend.process().Pid());
  std::string text = "#EXTM3U\n";
  const std::string comment = "#EXTVLCOPT:a line of options that makes no channel of its own......\n";
  while (text.size() < (64u << 20)) text += comment;
  FakeReply reply = FakeReply::Text(std::move(text), "audio/x-mpegurl");
  reply.encoding = "gzip";
  provider.Route("/get.php", reply);
  const HttpResult answer = backend.Post("/api/m3u/import-url", Json{{"url", provider.Url("/get.php")}}.dump());
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, R"({"code":"playlist.empty_kept_old"})");
  EXPECT_LT(PeakGrowthMib(backend.process().Pid(), before), 32);
}

// A playlist account whose one channel (id 1) is served from the live provider's `path`.
std::int64_t ChannelAt(PlaybackBackend& b, const std::string& path) {
  const auto server = b.AddPlaylistAccount();
  b.StoreChannelAddress(server, 1, b.provider().Url(path));
  return server;
}

// The player's target of a channel's entry playlist.
std::string EntryTarget(PlaybackBackend& b, std::int64_t server) {
  const auto reply = b.Get("/api/streams/signed/live/1?server_id=" + std::to_string(server));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return b.Target(Json::parse(reply.body).value("url", ""));
}

// A channel whose playlist lists one segment that the provider never answers: `segment` is the
// player's signed target of that segment.
void HeldSegment(PlaybackBackend& b, std::string& segment) {
  b.provider().Route("/tv/held.m3u8", {200, "application/vnd.apple.mpegurl", {}, "#EXTM3U\n#EXTINF:1,\nheld.ts\n"});
  b.provider().Route("/tv/held.ts", {200, "video/mp2t", {}, "", LiveReply::Mode::kStallHeaders});
  const auto server = ChannelAt(b, "/tv/held.m3u8");
  const HttpResult playlist = b.PlayerGet(EntryTarget(b, server));
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  segment = b.Target(playlist.body.substr(playlist.body.rfind('\n') + 1));
}

TEST(LoadLimits, PlaylistsThatWouldGrowPastTheirLimitWhenRewrittenAreRefused) {
  PlaybackBackend b(MeasuredMemoryEnvironment());
  std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  while (many.size() < (3 << 20)) many += "#EXTINF:1,\ns.ts\n";
  b.provider().Route("/tv/many.m3u8", {200, "application/vnd.apple.mpegurl", {}, many});
  const auto server = ChannelAt(b, "/tv/many.m3u8");
  const long before = ProcessStatusKib("VmHWM", b.backend().process().Pid());
  // The rewriting stops once its result passes 16 MiB: some 0.6 s and 21 MiB here in a normal
  // build. The thread checker makes that some twenty times slower, and the resident size then
  // also holds its shadow of every byte touched (about five times the growth): under it the wait
  // and the ceiling grow by such factors.
  const auto wait = kThreadChecked ? 120s : 10s;
  const long ceiling_mib = kThreadChecked ? 6 * 96 : 96;

  const HttpResult refused = SendHttp(b.port(), {.target = EntryTarget(b, server), .timeout = wait, .host = b.Host()});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"code":"live.address_unexpected"})");
  EXPECT_LT(PeakGrowthMib(b.backend().process().Pid(), before), ceiling_mib);
}

TEST(LoadLimits, SegmentRequestsStopAtTheStreamCeilingAndUnsignedOnesCostNoThread) {
  PlaybackBackend b(std::map<std::string, std::string>{{"RADO_MAX_STREAMS", "3"}});
  std::string segment;
  ASSERT_NO_FATAL_FAILURE(HeldSegment(b, segment));
  const int pid = b.backend().process().Pid();

  // A flood of unsigned segment requests is refused by the workers.
  const long threads_before = ProcessStatusKib("Threads", pid);
  std::vector<std::thread> flood;
  std::atomic<int> refused{0};
  for (int i = 0; i < 100; ++i)
    flood.emplace_back([&, i] {
      if (b.PlayerGet("/api/streams/segment?u=aHR0cDovL3g&e=" + std::to_string(i) + "&t=00").status == 403) ++refused;
    });
  for (auto& client : flood) client.join();
  EXPECT_EQ(refused.load(), 100);
  EXPECT_LT(ProcessStatusKib("Threads", pid) - threads_before, 16);

  // Three streams wait on the provider; the fourth is turned away at once.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(SendAndKeepOpen(b.port(), {.target = segment, .host = b.Host()}));
  ASSERT_TRUE(Eventually([&] { return b.provider().RequestCount("/tv/held.ts") >= 3; }));
  const HttpResult busy = b.PlayerGet(segment);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  for (int fd : held) ::close(fd);
  // Their slots come back once their clients have gone.
  EXPECT_TRUE(Eventually([&] {
    b.provider().Route("/tv/held.ts", {200, "video/mp2t", {}, "segment"});
    return b.PlayerGet(segment).status == 200;
  }));
}

// A burst of stream requests, each waiting on a provider that never answers: every one of them
// gets a thread of its own that asks the provider, while /health goes on answering.
TEST(LoadLimits, EveryStreamOfABurstReachesTheProvider) {
  constexpr int kBurst = 64;
  PlaybackBackend b;
  std::string segment;
  ASSERT_NO_FATAL_FAILURE(HeldSegment(b, segment));

  std::vector<int> held(kBurst, -1);
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = c; i < kBurst; i += 8) held[static_cast<std::size_t>(i)] = SendAndKeepOpen(b.port(), {.target = segment, .host = b.Host()});
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(b.Get("/health").status, 200);
  EXPECT_TRUE(Eventually([&] { return b.provider().RequestCount("/tv/held.ts") >= kBurst; }))
      << b.provider().RequestCount("/tv/held.ts") << " of " << kBurst << " streams reached the provider";
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

TEST(LoadLimits, AProviderThatNeverAnswersHoldsUpNeitherHealthNorLocalRoutes) {
  PlaybackBackend b;
  const auto hanging = b.AddXtreamAccount();
  b.provider().Route("/player_api.php", {200, "application/json", {}, "", LiveReply::Mode::kStallHeaders});
  std::vector<int> waiting;
  for (int i = 0; i < 40; ++i)
    waiting.push_back(SendAndKeepOpen(
        b.port(), {.target = "/api/streams/line-status?server_id=" + std::to_string(hanging),
                   .headers = {{"X-RADO-Token", b.backend().token()}},
                   .host = b.Host()}));
  ASSERT_TRUE(Eventually([&] { return b.provider().RequestCount("/player_api.php") >= 8; }));

  // Each would wait for the provider's 30 s; these answer meanwhile.
  EXPECT_EQ(SendHttp(b.port(), {.target = "/health", .timeout = 10s, .host = b.Host()}).status, 200);
  EXPECT_EQ(b.Get("/api/profiles").status, 200);
  const auto local = b.AddPlaylistAccount();
  EXPECT_EQ(b.Get("/api/streams/line-status?server_id=" + std::to_string(local)).status, 200);
  // One account's requests wait their turn: the rest of the provider threads stay free.
  EXPECT_LE(b.provider().RequestCount("/player_api.php"), 8u);
  for (int fd : waiting) ::close(fd);
}

// Reads from `fd` until the server closes it or 10 s pass; true when it closed.
bool ClosedByServer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    timeval wait{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  }
  return false;
}

TEST(LoadLimits, ClientsWithoutAWholeHeadAreCutOffAndLongHeadsAnswered431) {
  RunningBackend backend(std::map<std::string, std::string>{{"RADO_HEAD_TIME_MS", "500"}});
  const int silent = ConnectLoopback(backend.port());
  const int partial = ConnectLoopback(backend.port());
  const std::string start = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(partial, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  EXPECT_TRUE(ClosedByServer(silent));
  EXPECT_TRUE(ClosedByServer(partial));
  ::close(silent);
  ::close(partial);

  // A whole head whose body comes slowly is not cut off at the head's limit.
  const int slow_body = ConnectLoopback(backend.port());
  const std::string body = "{}";
  const std::string head = "POST /api/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nX-RADO-Token: " + backend.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(::send(slow_body, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(1500ms);  // three times the head's limit
  ASSERT_EQ(::send(slow_body, body.data(), body.size(), MSG_NOSIGNAL), 2);
  EXPECT_NE(ReadReply(slow_body, 10s).status, 0);
  ::close(slow_body);

  const HttpResult near_limit =
      SendHttp(backend.port(), {.target = "/health", .headers = {{"X-Padding", std::string(60 << 10, 'a')}}});
  EXPECT_EQ(near_limit.status, 200);
  const HttpResult too_long =
      SendHttp(backend.port(), {.target = "/health", .headers = {{"X-Padding", std::string(70 << 10, 'a')}}});
  EXPECT_EQ(too_long.status, 431);
  EXPECT_EQ(backend.Get("/health").status, 200);
}

}  // namespace
}  // namespace morvanta::testing
