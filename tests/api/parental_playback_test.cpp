// A child is refused a locked live channel and a locked film by the running back end's playback
// routes, on every spelling of path and query that the router accepts.
#include <gtest/gtest.h>

#include "parental/parental_store.h"
#include "support/playback_backend.h"

namespace morvanta::testing {
namespace {

TEST(ParentalPlaybackTest, AChildIsRefusedALockedLiveChannelThroughTheSignedRoute) {
  PlaybackBackend playback;
  const std::int64_t server = playback.AddXtreamAccount();
  const auto& db = playback.db();
  db.Execute("INSERT INTO channels(stream_id, server_id, category_id, name) VALUES(12, @p0, '7', 'Locked'), "
             "(13, @p0, '8', 'Free')",
             {server});
  const std::int64_t child =
      (*db.QuerySingle("INSERT INTO profiles(name, kind) VALUES('Kid', 'child') RETURNING id"))["id"].get<std::int64_t>();
  db.Execute("INSERT INTO profile_locked_categories VALUES(@p0, @p1, 'live', '7')", {child, server});
  const std::string s = std::to_string(server);

  const auto free_reply = playback.Get("/api/streams/signed/live/12?server_id=" + s);
  EXPECT_NE(free_reply.status, 403);  // nobody active: nothing is locked
  parental::ParentalStore::SetActiveProfile(db, child);
  for (const std::string& target : {"/api/streams/signed/live/12?server_id=" + s,
                                   "/api/streams/signed/xyz/12?server_id=" + s,
                                   "/API/Streams/SIGNED/live/012/?SERVER_ID=" + s,
                                   "/api/streams/signed/live/12?server_id=&Server_Id=%20" + s}) {
    const auto reply = playback.Get(target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, R"({"code":"parental.locked"})") << target;
  }
  EXPECT_EQ(playback.Get("/api/streams/signed/live/13?server_id=" + s).status, free_reply.status);
}

TEST(ParentalPlaybackTest, AChildIsRefusedALockedFilmThroughTheSessionStartRoute) {
  PlaybackBackend playback;
  const std::int64_t server = playback.AddXtreamAccount();
  const auto& db = playback.db();
  db.Execute("INSERT INTO movies(stream_id, server_id, category_id, name) VALUES(77, @p0, '7', 'Locked')",
             {server});
  const std::int64_t child =
      (*db.QuerySingle("INSERT INTO profiles(name, kind) VALUES('Kid', 'child') RETURNING id"))["id"].get<std::int64_t>();
  db.Execute("INSERT INTO profile_locked_categories VALUES(@p0, @p1, 'vod', '7')", {child, server});
  const std::string s = std::to_string(server);

  // (A start that passes the gate opens the film at the provider, so only refusals are asked here.)
  parental::ParentalStore::SetActiveProfile(db, child);
  for (const std::string& target : {"/api/streams/remux/start/" + s + "/movie/77",
                                   "/api/streams/remux/start/" + s + "/vod/77",
                                   "/API/Streams/Remux/START/" + s + "/movie/077/",
                                   "/api/streams/remux/start/" + s + "/movie/77?opening_id=x"}) {
    const auto reply = playback.Send("POST", target);
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(reply.body, R"({"code":"parental.locked"})") << target;
  }
}

}  // namespace
}  // namespace morvanta::testing
