#include "live/live_previews.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>

#include "data/config_store.h"
#include "host/cancellation.h"
#include "live_test_support.h"
#include "media/frame_grabber.h"
#include "support/fake_live_hls.h"
#include "support/live_proxy_harness.h"

namespace morvanta::live {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Jpeg = std::vector<uint8_t>;

const std::string kHarnessSecret(64, 'a');  // the live proxy harness signs with the same secret

// A door that grabs wait at until the test opens it.
class Door {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until open; with `honour` a cancellation ends the wait too (false then).
  bool Wait(std::stop_token cancel, bool honour) {
    std::unique_lock lock(mutex_);
    if (honour) return changed_.wait(lock, cancel, [&] { return open_; });
    changed_.wait(lock, [&] { return open_; });
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = false;
};

// A grabber that records the provider address behind each local address it is given and answers
// what the test scripts (a small JPEG by default).
class ScriptedGrabber final : public media::IFrameGrabber {
 public:
  using Script = std::function<std::optional<Jpeg>(int64_t stream_id, std::stop_token cancel)>;

  explicit ScriptedGrabber(IStreamTokenSigner& signer) : signer_(signer) {}

  std::optional<Jpeg> Grab(const std::string& url, std::chrono::milliseconds budget, std::stop_token cancel) override {
    const int64_t id = StreamIdOf(url);
    {
      std::lock_guard lock(mutex_);
      ids_.push_back(id);
      urls_.push_back(url);
      budget_ = budget;
    }
    grabbed_.notify_all();
    if (script) return script(id, cancel);
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0, static_cast<uint8_t>(id)};
  }

  std::vector<int64_t> Ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<std::string> Urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::chrono::milliseconds Budget() const {
    std::lock_guard lock(mutex_);
    return budget_;
  }
  // Waits (real time, at most 10 s) until `count` grabs have begun.
  bool WaitForGrabs(std::size_t count) {
    std::unique_lock lock(mutex_);
    return grabbed_.wait_for(lock, 10s, [&] { return ids_.size() >= count; });
  }
  // The provider address a local segment address stands for.
  std::string ProviderAddress(const std::string& url) const {
    const auto u = url.find("?u=");
    const auto end = url.find('&', u);
    return signer_.DecodeUrl(url.substr(u + 3, end - u - 3));
  }

  Script script;

 private:
  int64_t StreamIdOf(const std::string& url) const {
    const std::string address = ProviderAddress(url);
    const auto slash = address.rfind('/');
    return std::stoll(address.substr(slash + 1, address.find('.', slash) - slash - 1));
  }

  IStreamTokenSigner& signer_;
  mutable std::mutex mutex_;
  std::condition_variable grabbed_;
  std::vector<int64_t> ids_;
  std::vector<std::string> urls_;
  std::chrono::milliseconds budget_{0};
};

class LivePreviewsTest : public LiveDatabaseTest {
 protected:
  // An account of user "u" with password "p" (each account of a test has its own address).
  int64_t AddServer(std::string_view url, std::string_view type = "xtream") {
    return db_
        .QuerySingle("INSERT INTO servers(name, server_url, username, password, server_type) "
                     "VALUES('P', @p0, 'u', @p1, @p2) RETURNING id",
                     {url, secrets_.Seal("p"), type})
        .value()["id"]
        .get<int64_t>();
  }
  void StorePicture(int64_t server_id, int64_t stream_id, std::string_view key, int64_t age_seconds) {
    db_.Execute("INSERT INTO channel_previews(server_id, stream_id, frame_key, captured_at) VALUES(@p0,@p1,@p2,@p3)",
                {server_id, stream_id, key, clock_.UnixSeconds() - age_seconds});
  }
  Json Rows(int64_t server_id) {
    return db_.Query("SELECT stream_id, frame_key, captured_at FROM channel_previews WHERE server_id=@p0 ORDER BY stream_id",
                     {server_id});
  }
  // Waits (real time, at most 10 s) until no walk runs and the gate is free again.
  // A walk of 200 channels syncs 200 stills and rows to disk: on a busy machine that takes a while.
  bool WalkEnded() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (previews_.Working() || line_.InUse()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);  // the clean-up after the line's release
    return true;
  }
  static std::vector<int64_t> Range(int64_t first, int64_t count) {
    std::vector<int64_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
  }

  CapturedLines lines_;
  host::ManualClock clock_;
  ProviderLine line_{clock_};
  StreamTokenSigner signer_{kHarnessSecret, clock_};
  media::FrameStore frames_{folder_ / "frames"};
  ScriptedGrabber grabber_{signer_};
  host::ListenPort port_{43210};
  LivePreviews previews_{db_, frames_, grabber_, line_, signer_, port_, clock_, secrets_};
};

TEST(PreviewRules, AgeLimits) {
  const auto now = std::chrono::system_clock::time_point{} + 1'000'000s + 700ms;
  struct Case {
    int64_t age;
    bool fresh, worth_showing;
  };
  constexpr Case kCases[] = {{0, true, true},     {4, true, true},     {5, false, true},
                             {899, false, true},  {900, false, false}, {-3, true, true}};
  for (const auto& c : kCases) {
    EXPECT_EQ(PreviewRules::Fresh(1'000'000 - c.age, now), c.fresh) << c.age;
    EXPECT_EQ(PreviewRules::StillWorthShowing(1'000'000 - c.age, now), c.worth_showing) << c.age;
  }
}

TEST_F(LivePreviewsTest, KnownReportsPicturesStillWorthShowingForAnyNumberOfIds) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  const int64_t other = AddServer("http://127.0.0.1:10");
  StorePicture(server, 1, "0-young", 899);
  StorePicture(server, 2, "0-old", 900);
  StorePicture(server, 70'000, "0-far", 10);
  StorePicture(other, 3, "0-other", 1);

  EXPECT_EQ(previews_.Known(server, {}, {}), Json::object());
  // More ids than SQLite takes parameters in one statement.
  const Json known = previews_.Known(server, Range(1, 80'000), {});
  const int64_t now = clock_.UnixSeconds();
  ASSERT_EQ(known.size(), 2u) << known.dump();
  EXPECT_EQ(known["1"], (Json{{"frame_key", "0-young"}, {"captured_at", now - 899}}));
  EXPECT_EQ(known["70000"], (Json{{"frame_key", "0-far"}, {"captured_at", now - 10}}));
  EXPECT_EQ(previews_.Known(server, {3}, {}), Json::object());
  EXPECT_FALSE(previews_.Working());
}

TEST_F(LivePreviewsTest, AskQueuesTheFirst200ChannelsWhosePictureIsNotFresh) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  // Of 250 channels, 30 were taken moments ago: the first 200 of the other 220 are queued.
  for (int64_t id = 1; id <= 60; id += 2) StorePicture(server, id, "0-recent", 4);
  StorePicture(server, 62, "0-stale", 5);
  EXPECT_EQ(previews_.Ask(server, Range(1, 250), {}), 200);
  ASSERT_TRUE(WalkEnded());

  std::vector<int64_t> expected;
  for (int64_t id = 1; id <= 250 && expected.size() < 200; ++id) {
    if (id > 60 || id % 2 == 0) expected.push_back(id);
  }
  EXPECT_EQ(grabber_.Ids(), expected);
  EXPECT_EQ(grabber_.Budget(), 12s);
  // Grabs go through this process's own segment route with a signed address.
  const auto url = grabber_.Urls().front();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:43210/api/streams/segment?u=")) << url;
  EXPECT_EQ(grabber_.ProviderAddress(url), "http://127.0.0.1:9/live/u/p/2.ts");

  // Every channel got its still as profile 0's frame; the stale one's old key was replaced.
  const Json rows = Rows(server);
  ASSERT_EQ(rows.size(), 230u);
  for (const Json& row : rows) {
    const auto key = row["frame_key"].get<std::string>();
    if (row["stream_id"].get<int64_t>() % 2 == 1 && row["stream_id"].get<int64_t>() < 60) {
      EXPECT_EQ(key, "0-recent");
      continue;
    }
    EXPECT_TRUE(media::FrameStore::IsValidKey(key) && key.starts_with("0-")) << key;
    EXPECT_EQ(row["captured_at"].get<int64_t>(), clock_.UnixSeconds());
    EXPECT_TRUE(std::filesystem::exists(media::FrameStore::PathFor(frames_.Folder(), key)));
  }
  // Now everything is fresh: nothing to take, no walk.
  EXPECT_EQ(previews_.Ask(server, Range(1, 250), {}), 20);  // the 20 beyond the first 200
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(previews_.Ask(server, Range(1, 250), {}), 0);
  EXPECT_FALSE(previews_.Working());
  EXPECT_EQ(previews_.Ask(server, {}, {}), 0);
  EXPECT_TRUE(lines_.StartingWith("[preview] ").empty());
}

TEST_F(LivePreviewsTest, RetakingAChannelReplacesItsStill) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  ASSERT_EQ(previews_.Ask(server, {5}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  const auto first = Rows(server)[0]["frame_key"].get<std::string>();
  clock_.Advance(5s);
  ASSERT_EQ(previews_.Ask(server, {5}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  const auto second = Rows(server)[0]["frame_key"].get<std::string>();
  EXPECT_NE(first, second);
  EXPECT_FALSE(std::filesystem::exists(media::FrameStore::PathFor(frames_.Folder(), first)));
  EXPECT_TRUE(std::filesystem::exists(media::FrameStore::PathFor(frames_.Folder(), second)));
}

TEST_F(LivePreviewsTest, QueueKeepsNoDuplicatesAndFollowsTheAccount) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  const int64_t other = AddServer("http://127.0.0.1:10");
  Door door;
  grabber_.script = [&](int64_t id, std::stop_token cancel) -> std::optional<Jpeg> {
    if (id == 9) door.Wait(cancel, true);
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  };
  ASSERT_EQ(previews_.Ask(server, {9}, {}), 1);
  ASSERT_TRUE(grabber_.WaitForGrabs(1));
  EXPECT_TRUE(previews_.Working());
  // The running walk takes ids asked for meanwhile; ids already waiting are not queued twice.
  EXPECT_EQ(previews_.Ask(server, {1, 2, 3}, {}), 3);
  EXPECT_EQ(previews_.Ask(server, {3, 2, 1, 4}, {}), 4);
  door.Open();
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(grabber_.Ids(), (std::vector<int64_t>{9, 1, 2, 3, 4}));

  // Channels of another account replace the queue; the walk goes on with them.
  Door second;
  grabber_.script = [&](int64_t id, std::stop_token cancel) -> std::optional<Jpeg> {
    if (id == 8) second.Wait(cancel, true);
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  };
  ASSERT_EQ(previews_.Ask(server, {8, 11, 12}, {}), 3);
  ASSERT_TRUE(grabber_.WaitForGrabs(6));
  ASSERT_EQ(previews_.Ask(other, {21}, {}), 1);
  second.Open();
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(grabber_.Ids(), (std::vector<int64_t>{9, 1, 2, 3, 4, 8, 21}));
  ASSERT_EQ(Rows(other).size(), 1u);
  EXPECT_EQ(Rows(other)[0]["stream_id"], 21);
}

TEST_F(LivePreviewsTest, AViewerOnTheLineKeepsTheWalkAway) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  line_.Take("watching", 10min, {});
  EXPECT_EQ(previews_.Ask(server, {1, 2}, {}), 2);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (previews_.Working() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(previews_.Working());
  EXPECT_TRUE(grabber_.Ids().empty());
  EXPECT_EQ(lines_.StartingWith("[preview] "),
            std::vector<std::string>{"[preview] the line is carrying something the viewer asked for; taking no pictures"});
  EXPECT_FALSE(line_.HeldByAnyoneBut("watching"));  // the walk never took the line

  // Its queue was emptied: once the viewer leaves, only newly asked channels are taken.
  line_.Release("watching");
  EXPECT_EQ(previews_.Ask(server, {3}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(grabber_.Ids(), std::vector<int64_t>{3});
}

TEST_F(LivePreviewsTest, AViewerArrivingEndsTheWalkAfterTheCurrentChannel) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  Door door;
  grabber_.script = [&](int64_t, std::stop_token cancel) -> std::optional<Jpeg> {
    door.Wait(cancel, true);
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  };
  ASSERT_EQ(previews_.Ask(server, {1, 2, 3}, {}), 3);
  ASSERT_TRUE(grabber_.WaitForGrabs(1));
  EXPECT_FALSE(line_.HeldByAnyoneBut(LivePreviews::kHolder));
  line_.Take("recording", 10min, {});
  door.Open();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (previews_.Working() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(previews_.Working());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(grabber_.Ids(), std::vector<int64_t>{1});
  EXPECT_EQ(Rows(server).size(), 1u);  // the channel being taken was still stored
  EXPECT_FALSE(line_.HeldByAnyoneBut("recording"));  // the walk let go of the line
  EXPECT_TRUE(lines_.StartingWith("[preview] ").empty());
}

TEST_F(LivePreviewsTest, TheLeaseIsRenewedBeforeEachChannel) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  std::vector<bool> held;
  grabber_.script = [&](int64_t, std::stop_token) -> std::optional<Jpeg> {
    held.push_back(line_.InUse());
    clock_.Advance(6min);  // each channel takes six minutes of the ten-minute lease
    return std::nullopt;
  };
  ASSERT_EQ(previews_.Ask(server, {1, 2, 3, 4}, {}), 4);
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(held, (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(Rows(server).empty());  // no picture, nothing stored, no message
  EXPECT_TRUE(lines_.StartingWith("[preview] ").empty());
}

TEST_F(LivePreviewsTest, StopEndsTheWalkAndEmptiesTheQueue) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  previews_.Stop();  // idle: nothing to stop
  Door door;
  grabber_.script = [&](int64_t, std::stop_token cancel) -> std::optional<Jpeg> {
    if (!door.Wait(cancel, true)) throw host::OperationCancelled();
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  };
  ASSERT_EQ(previews_.Ask(server, {1, 2, 3}, {}), 3);
  ASSERT_TRUE(grabber_.WaitForGrabs(1));
  const auto started = std::chrono::steady_clock::now();
  previews_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(previews_.Working());
  EXPECT_FALSE(line_.InUse());  // a viewer may take the line at once
  EXPECT_EQ(grabber_.Ids(), std::vector<int64_t>{1});
  EXPECT_TRUE(Rows(server).empty());
  EXPECT_TRUE(lines_.StartingWith("[preview] ").empty());
  door.Open();
  ASSERT_EQ(previews_.Ask(server, {4}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(grabber_.Ids(), (std::vector<int64_t>{1, 4}));
}

TEST_F(LivePreviewsTest, StopGivesUpWaitingAfterTenSecondsAndTheNextWalkWaitsItsTurn) {
  const int64_t server = AddServer("http://127.0.0.1:9");
  Door stuck;
  grabber_.script = [&](int64_t id, std::stop_token cancel) -> std::optional<Jpeg> {
    if (id == 1) stuck.Wait(cancel, false);  // a grab that ignores cancellation
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  };
  ASSERT_EQ(previews_.Ask(server, {1, 2}, {}), 2);
  ASSERT_TRUE(grabber_.WaitForGrabs(1));
  const auto started = std::chrono::steady_clock::now();
  previews_.Stop();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(lines_.StartingWith("[preview] "),
            std::vector<std::string>{"[preview] the channel being taken did not let go of the line in time"});
  EXPECT_FALSE(previews_.Working());

  // A new walk starts at once but waits at the gate until the old one has ended.
  ASSERT_EQ(previews_.Ask(server, {5}, {}), 1);
  EXPECT_TRUE(previews_.Working());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(grabber_.Ids(), std::vector<int64_t>{1});
  stuck.Open();
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(grabber_.Ids(), (std::vector<int64_t>{1, 5}));  // the stopped walk took no more
}

TEST_F(LivePreviewsTest, ChannelsWithoutAnAddressAreSkippedAndAFailedChannelLeavesTheOthers) {
  const int64_t xtream = AddServer("http://127.0.0.1:9/");
  const int64_t playlist = AddServer("http://127.0.0.1:9/list.m3u", "m3u");
  const int64_t unsigned_server = AddServer("ftp://127.0.0.1/");
  data::ConfigStore::Set(db_, data::ConfigStore::StreamUrlKey(playlist, 7), secrets_.Seal("http://127.0.0.1:9/a/7.m3u8"));
  data::ConfigStore::Set(db_, data::ConfigStore::StreamUrlKey(playlist, 8), "rtmp://127.0.0.1/live/8");

  EXPECT_EQ(previews_.Address(1, {}), "");  // no account yet
  ASSERT_EQ(previews_.Ask(xtream, {1}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(previews_.Address(1, {}), "http://127.0.0.1:9/live/u/p/1.ts");

  // Playlist channels use their stored address; one with none or one that cannot be signed
  // (not http or https) is passed over without a word.
  ASSERT_EQ(previews_.Ask(playlist, {6, 7, 8}, {}), 3);
  ASSERT_TRUE(WalkEnded());
  ASSERT_EQ(grabber_.Urls().size(), 2u);
  EXPECT_EQ(grabber_.ProviderAddress(grabber_.Urls()[1]), "http://127.0.0.1:9/a/7.m3u8");
  ASSERT_EQ(previews_.Ask(unsigned_server, {1}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(grabber_.Urls().size(), 2u);
  EXPECT_TRUE(lines_.StartingWith("[preview] ").empty());

  // Any other failure of a channel is printed and the walk goes on with the next; the line and
  // the gate are released at its end.
  grabber_.script = [](int64_t id, std::stop_token) -> std::optional<Jpeg> {
    if (id == 2) throw std::runtime_error("the grabber broke");
    return Jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  };
  ASSERT_EQ(previews_.Ask(xtream, {2, 3}, {}), 2);
  ASSERT_TRUE(WalkEnded());
  EXPECT_EQ(lines_.StartingWith("[preview] "),
            std::vector<std::string>{"[preview] channel 2 failed: the grabber broke"});
  EXPECT_FALSE(line_.InUse());
  ASSERT_EQ(previews_.Ask(xtream, {4}, {}), 1);
  ASSERT_TRUE(WalkEnded());
  const auto ids = grabber_.Ids();
  EXPECT_EQ(std::vector<int64_t>(ids.end() - 3, ids.end()), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_TRUE(db_.QuerySingle("SELECT 1 FROM channel_previews WHERE server_id = @p0 AND stream_id = 3", {xtream}));
}

// Real frames of live channels, grabbed through the live proxy's segment route from a fake
// provider.
TEST_F(LivePreviewsTest, TakesRealFramesThroughTheSegmentRoute) {
  testing::FakeLiveHls provider;
  testing::LiveProxyHarness proxy;
  provider.RoutePrefix("/live/u/p/", [&](const std::string&) {
    return testing::LiveReply{200, "video/mp2t", {}, provider.SegmentBytes(0) + provider.SegmentBytes(1)};
  });
  const int64_t server = AddServer(provider.Url("/"));
  const int64_t playlist = AddServer(provider.Url("/list.m3u"), "m3u");
  data::ConfigStore::Set(db_, data::ConfigStore::StreamUrlKey(playlist, 3), secrets_.Seal(provider.Url("/live/seg-3.ts")));

  media::FrameGrabber grabber;
  host::ListenPort port{proxy.Port()};
  host::SystemClock now;  // the proxy checks signatures against the real time
  StreamTokenSigner signer(kHarnessSecret, now);
  LivePreviews previews(db_, frames_, grabber, line_, signer, port, clock_, secrets_);
  auto walk = [&](int64_t account, std::vector<int64_t> ids) {
    ASSERT_EQ(previews.Ask(account, ids, {}), static_cast<int32_t>(ids.size()));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((previews.Working() || line_.InUse()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(previews.Working());
  };
  walk(server, {101, 102});
  walk(playlist, {3});
  EXPECT_GE(provider.RequestCount("/live/u/p/101.ts"), 1u);
  EXPECT_GE(provider.RequestCount("/live/seg-3.ts"), 1u);

  for (const auto& [account, ids] : {std::pair{server, std::vector<int64_t>{101, 102}}, std::pair{playlist, std::vector<int64_t>{3}}}) {
    const Json known = previews.Known(account, ids, {});
    ASSERT_EQ(known.size(), ids.size()) << known.dump();
    for (const auto& [id, picture] : known.items()) {
      const auto key = picture["frame_key"].get<std::string>();
      auto file = frames_.Open(key);
      ASSERT_TRUE(file) << key;
      std::vector<char> head(3);
      file->read(head.data(), 3);
      EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.end()), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF})) << id;
    }
  }
  EXPECT_TRUE(lines_.StartingWith("[preview] ").empty());
}

}  // namespace
}  // namespace morvanta::live
