// Every path a child can take to an item its profile may not see, tried against the running back
// end with a child and an adult profile, locks on a provider account and on an uploaded playlist:
// playback starts under any type word, live links signed before a switch of profile, the
// provider's own lists, the guide, channel pictures, names written with the Turkish capital
// dotted I, and the PIN counter that activation and verify-pin share.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/playback_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLocked = R"({"code":"parental.locked"})";

// The ids of a list reply, in increasing order.
std::vector<std::int64_t> Ids(const std::string& body, const char* member) {
  std::vector<std::int64_t> ids;
  for (const Json& row : Json::parse(body)) ids.push_back(row[member].get<std::int64_t>());
  std::sort(ids.begin(), ids.end());
  return ids;
}

class ParentalPathsTest : public ::testing::Test {
 protected:
  ParentalPathsTest() {
    const auto& db = playback_.db();
    x_ = playback_.AddXtreamAccount(1);
    xs_ = std::to_string(x_);
    // The provider account: category 7 of each type is locked for the child; the live category 9
    // is adult only by its name, written in capitals with the Turkish dotted I.
    db.Execute("INSERT INTO categories(cat_id, server_id, type, name) VALUES('7', @p0, 'live', 'Locked'), "
               "('8', @p0, 'live', 'Free'), ('9', @p0, 'live', 'EROTİK'), ('7', @p0, 'vod', 'Locked'), "
               "('7', @p0, 'series', 'Locked'), ('8', @p0, 'series', 'Free')",
               {x_});
    db.Execute("INSERT INTO channels(stream_id, server_id, category_id, name, epg_channel_id, num) VALUES"
               "(12, @p0, '7', 'Locked TV', 'locked.tv', 1), (13, @p0, '8', 'Free TV', 'free.tv', 2), "
               "(14, @p0, '9', 'Night TV', 'night.tv', 3)",
               {x_});
    db.Execute("INSERT INTO movies(stream_id, server_id, category_id, name) VALUES(77, @p0, '7', 'Locked film')", {x_});
    db.Execute("INSERT INTO series(series_id, server_id, category_id, name) VALUES(5, @p0, '7', 'Locked show'), "
               "(8, @p0, '8', 'Free show')",
               {x_});
    db.Execute("INSERT INTO episodes(ep_id, series_id, server_id, season_num, episode_num, title) "
               "VALUES(51, 5, @p0, 1, 1, 'Pilot')",
               {x_});
    db.Execute("INSERT INTO content_categories VALUES('live', 12, @p0, '7'), ('live', 13, @p0, '8'), "
               "('live', 14, @p0, '9'), ('vod', 77, @p0, '7'), ('series', 5, @p0, '7'), ('series', 8, @p0, '8')",
               {x_});
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    for (const char* key : {"locked.tv", "free.tv", "night.tv"}) {
      db.Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES(@p0, @p1, @p2, 'Now'), "
                 "(@p0, @p2, @p3, 'Next')",
                 {key, now - 600, now + 600, now + 1200});
    }
    db.Execute("INSERT INTO channel_previews(server_id, stream_id, frame_key, captured_at) VALUES(@p0, 12, 'a', @p1), "
               "(@p0, 13, 'b', @p1)",
               {x_, now});

    // The uploaded playlist: its "Night" group is locked for the child.
    std::string content_type;
    const std::string playlist = "#EXTM3U\n#EXTINF:-1 group-title=\"Kids\",Kids TV\n" +
                                 playback_.provider().Url("/pl/kids.m3u8") +
                                 "\n#EXTINF:-1 group-title=\"Night\",Late TV\n" +
                                 playback_.provider().Url("/pl/late.m3u8") + "\n";
    std::string body = MultipartFile("file", "family.m3u", playlist, content_type);
    const auto uploaded = playback_.backend().Send("POST", "/api/m3u/import-file", std::move(body), content_type);
    EXPECT_EQ(uploaded.status, 200) << uploaded.body;
    p_ = Json::parse(uploaded.body)["server_id"].get<std::int64_t>();
    ps_ = std::to_string(p_);
    kids_ = Single("SELECT stream_id AS v FROM channels WHERE server_id=@p0 AND name='Kids TV'", {p_});
    late_ = Single("SELECT stream_id AS v FROM channels WHERE server_id=@p0 AND name='Late TV'", {p_});
    const std::string night = db.QuerySingle("SELECT cat_id FROM categories WHERE server_id=@p0 AND name='Night'", {p_})
                                  .value()["cat_id"]
                                  .get<std::string>();

    adult_ = Single("SELECT id AS v FROM profiles ORDER BY id LIMIT 1", {});
    EXPECT_EQ(playback_.Send("PUT", "/api/profiles/" + std::to_string(adult_) + "/pin", R"({"new_pin":"2468"})").status,
              200);
    child_ = Json::parse(playback_.Send("POST", "/api/profiles/", R"({"name":"Kid"})").body)["id"].get<std::int64_t>();
    EXPECT_EQ(playback_.Send("PUT", "/api/profiles/" + std::to_string(child_) + "/parental",
                             R"({"kind":"child","age_limit":12,"pin":"2468"})")
                  .status,
              200);
    db.Execute("INSERT INTO profile_locked_categories VALUES(@p0, @p1, 'live', '7'), (@p0, @p1, 'vod', '7'), "
               "(@p0, @p1, 'series', '7'), (@p0, @p2, 'live', @p3)",
               {child_, x_, p_, night});
  }

  std::int64_t Single(std::string_view sql, const data::DbArgs& args) {
    return playback_.db().QuerySingle(sql, args).value()["v"].get<std::int64_t>();
  }
  void Activate(std::int64_t profile) {
    const auto reply = playback_.Send("POST", "/api/profiles/" + std::to_string(profile) + "/activate",
                                      R"({"pin":"2468"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  HttpResult Start(const std::string& server, const std::string& word, std::int64_t id) {
    return playback_.Send("POST", "/api/streams/remux/start/" + server + "/" + word + "/" + std::to_string(id));
  }

  PlaybackBackend playback_;
  std::int64_t x_ = 0, p_ = 0, kids_ = 0, late_ = 0, adult_ = 0, child_ = 0;
  std::string xs_, ps_;
};

// Playback starts: the item the handler will open is judged, whatever the type word says, and
// an episode whose series is unknown is refused under rules; none of them reaches the provider.
TEST_F(ParentalPathsTest, PlaybackStartsAreJudgedByWhatTheyWouldOpen) {
  Activate(child_);
  const std::size_t before = playback_.provider().RequestCount();
  struct Case {
    std::string server, word;
    std::int64_t id;
  };
  const Case refused[] = {
      {xs_, "movie", 77},   {xs_, "vod", 77},     {xs_, "series", 51}, {xs_, "episode", 51},
      {xs_, "series", 52},  {xs_, "episode", 52}, {xs_, "live", 12},   {xs_, "live", 14},
      {ps_, "live", late_}, {ps_, "movie", late_}, {ps_, "zz", late_}, {ps_, "episode", late_},
  };
  for (const auto& c : refused) {
    const auto reply = Start(c.server, c.word, c.id);
    EXPECT_EQ(reply.status, 403) << c.server << "/" << c.word << "/" << c.id;
    EXPECT_EQ(reply.body, kLocked) << c.server << "/" << c.word << "/" << c.id;
  }
  for (const std::string& target : {"/api/streams/signed/live/12?server_id=" + xs_,
                                   "/api/streams/signed/movie/14?server_id=" + xs_,
                                   "/api/streams/signed/movie/" + std::to_string(late_) + "?server_id=" + ps_}) {
    EXPECT_EQ(playback_.Get(target).body, kLocked) << target;
  }
  EXPECT_EQ(playback_.provider().RequestCount(), before);
  // What the child may see is not refused.
  EXPECT_NE(Start(ps_, "movie", kids_).status, 403);
  EXPECT_EQ(playback_.Get("/api/streams/signed/live/13?server_id=" + xs_).status, 200);

  Activate(adult_);
  EXPECT_NE(Start(ps_, "zz", late_).status, 403);
  EXPECT_EQ(playback_.Get("/api/streams/signed/live/12?server_id=" + xs_).status, 200);
}

// A live link signed while the adult watched stops at the next playlist refresh once the child
// is active, before the provider is asked for anything more.
TEST_F(ParentalPathsTest, ALiveLinkFollowsTheActiveProfile) {
  playback_.provider().Route(playback_.ChannelPath(x_, 12),
                             LiveReply{.content_type = "application/vnd.apple.mpegurl",
                                       .body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/live/index.m3u8\n"});
  Activate(adult_);
  const auto signed_reply = playback_.Get("/api/streams/signed/live/12?server_id=" + xs_);
  ASSERT_EQ(signed_reply.status, 200) << signed_reply.body;
  const std::string entry = playback_.Target(Json::parse(signed_reply.body)["url"].get<std::string>());
  const auto master = playback_.PlayerGet(entry);
  ASSERT_EQ(master.status, 200) << master.body;
  const auto at = master.body.find("/api/streams/variant.m3u8?");
  ASSERT_NE(at, std::string::npos) << master.body;
  const std::string variant = master.body.substr(at, master.body.find('\n', at) - at);
  EXPECT_EQ(playback_.PlayerGet(variant).status, 200);

  Activate(child_);
  const std::size_t before = playback_.provider().RequestCount();
  for (const std::string& target : {entry, variant}) {
    const auto reply = playback_.PlayerGet(target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, kLocked) << target;
  }
  EXPECT_EQ(playback_.provider().RequestCount(), before);

  Activate(adult_);
  EXPECT_EQ(playback_.PlayerGet(variant).status, 200);
}

// The provider's own lists, the guide and the channel pictures lose what the child may not see;
// the adult gets them whole.
TEST_F(ParentalPathsTest, ListsGuideAndPicturesAreFilteredForTheChild) {
  const std::string series_info = R"({"info":{"name":"Show","category_id":"7"},"episodes":{}})";
  playback_.provider().Route("/player_api.php", LiveReply{.content_type = "application/json", .body = series_info});
  const auto ask = [&](const std::string& target) { return playback_.Get(target); };

  for (const std::int64_t profile : {child_, adult_}) {
    Activate(profile);
    const bool child = profile == child_;
    const std::vector<std::int64_t> all_live = {12, 13, 14};
    const std::vector<std::int64_t> free_live = {13};
    EXPECT_EQ(Ids(ask("/api/xtream/streams/live?server_id=" + xs_).body, "stream_id"), child ? free_live : all_live);
    EXPECT_EQ(Ids(ask("/api/channels?server_id=" + xs_).body, "stream_id"), child ? free_live : all_live);
    EXPECT_EQ(ask("/api/xtream/streams/vod?server_id=" + xs_).body.find("Locked film") == std::string::npos, child);
    const std::vector<std::int64_t> free_series = {8}, all_series = {5, 8};
    EXPECT_EQ(Ids(ask("/api/xtream/streams/series?server_id=" + xs_).body, "series_id"),
              child ? free_series : all_series);
    // A stored locked series is answered {} without asking the provider; one that is not stored
    // is judged by the provider's own description.
    const std::size_t asked = playback_.provider().RequestCount("/player_api.php");
    EXPECT_EQ(ask("/api/xtream/series/5/info?server_id=" + xs_).body, child ? "{}" : series_info);
    EXPECT_EQ(playback_.provider().RequestCount("/player_api.php"), asked + (child ? 0 : 1));
    EXPECT_EQ(ask("/api/xtream/series/6/info?server_id=" + xs_).body, child ? "{}" : series_info);

    const auto now_locked = ask("/api/epg/now/locked.tv");
    EXPECT_EQ(now_locked.body == "{}", child) << now_locked.body;
    EXPECT_EQ(ask("/api/epg/now/xtream:" + xs_ + ":12").body, "{}");  // nothing stored under it either way
    EXPECT_NE(ask("/api/epg/now/free.tv").body, "{}");
    EXPECT_EQ(ask("/api/epg/schedule/locked.tv?hours=2").body == "[]", child);
    EXPECT_EQ(ask("/api/epg/channel/12/schedule?server_id=" + xs_).body == "[]", child);
    EXPECT_EQ(ask("/api/epg/channel/14/schedule?server_id=" + xs_).body == "[]", child);
    EXPECT_NE(ask("/api/epg/channel/13/schedule?server_id=" + xs_).body, "[]");
    EXPECT_EQ(Ids(ask("/api/epg/now-playing?server_id=" + xs_).body, "stream_id"), child ? free_live : all_live);
    const Json grid = Json::parse(ask("/api/epg/guide?safe_mode=false&server_id=" + xs_).body);
    std::vector<std::int64_t> grid_ids;
    for (const Json& channel : grid["channels"]) grid_ids.push_back(channel["stream_id"].get<std::int64_t>());
    EXPECT_EQ(grid_ids, child ? free_live : all_live);

    const Json previews = Json::parse(ask("/api/live/previews?server_id=" + xs_ + "&stream_ids=12,13").body);
    EXPECT_EQ(previews["previews"].contains("12"), !child) << previews.dump();
    EXPECT_TRUE(previews["previews"].contains("13")) << previews.dump();
  }
}

// The picture walk takes no still of a channel the active profile may not see: the provider is
// never asked for it, while a channel the child may see is asked for.
TEST_F(ParentalPathsTest, ThePictureWalkPassesOverLockedChannels) {
  Activate(child_);
  const auto walk = [&](std::int64_t stream) {
    playback_.Send("POST", "/api/live/previews",
                   R"({"server_id":)" + xs_ + R"(,"stream_ids":[)" + std::to_string(stream) + "]}");
    for (int i = 0; i < 400; ++i) {  // the walk runs in the background; it ends on its own
      const Json known = Json::parse(playback_.Get("/api/live/previews?server_id=" + xs_).body);
      if (!known["working"].get<bool>()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the picture walk did not end";
  };
  playback_.db().Execute("DELETE FROM channel_previews");
  const std::size_t before = playback_.provider().RequestCount();
  walk(12);
  walk(14);
  EXPECT_EQ(playback_.provider().RequestCount(), before);
  walk(13);
  EXPECT_GT(playback_.provider().RequestCount(), before);
}

// One counter per PIN: misses at verify-pin and at activation from a child count together.
TEST(ParentalPinCounterTest, VerifyPinAndActivationShareTheAdultsCounter) {
  RunningBackend backend;
  ASSERT_EQ(backend.Send("PUT", "/api/profiles/1/pin", R"({"new_pin":"2468"})").status, 200);
  const auto child = Json::parse(backend.Post("/api/profiles/", R"({"name":"Kid"})").body)["id"].get<std::int64_t>();
  const std::string c = std::to_string(child);
  ASSERT_EQ(backend.Send("PUT", "/api/profiles/" + c + "/parental", R"({"kind":"child","pin":"2468"})").status, 200);
  ASSERT_EQ(backend.Post("/api/profiles/" + c + "/activate").status, 200);
  for (int miss = 0; miss < 3; ++miss) {
    EXPECT_EQ(backend.Post("/api/profiles/1/verify-pin", R"({"pin":"0000"})").body, R"({"valid":false})");
  }
  for (int miss = 0; miss < 2; ++miss) {
    EXPECT_EQ(backend.Post("/api/profiles/1/activate", R"({"pin":"0000"})").status, 403);
  }
  // Five misses on the one counter: the right PIN is not even checked now, on either route.
  const auto held = backend.Post("/api/profiles/1/verify-pin", R"({"pin":"2468"})");
  EXPECT_EQ(held.body, R"({"valid":false})");
  EXPECT_TRUE(held.Header("Retry-After").has_value());
  const auto activation = backend.Post("/api/profiles/1/activate", R"({"pin":"2468"})");
  EXPECT_EQ(activation.status, 403);
  EXPECT_EQ(activation.body, R"({"code":"profile.adult_pin_required"})");
  EXPECT_TRUE(activation.Header("Retry-After").has_value());
}

}  // namespace
}  // namespace morvanta::testing
