// The "/api/m3u" group over loopback against the running back end: imports by address (served
// by the fake provider) and by upload, refreshes of the same account, and what is refused.
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "data/playlist_identity.h"
#include "support/fake_provider.h"
#include "support/hls_checks.h"
#include "support/running_backend.h"

namespace morvanta::testing {
namespace {

using Json = nlohmann::ordered_json;

// A playlist whose text the test changes between imports.
class ServedPlaylist {
 public:
  // The route's handler captures this object by pointer, so the path must not be requested once
  // the object has gone out of scope.
  ServedPlaylist(FakeProvider& provider, std::string path) {
    provider.Route(std::move(path), [this](const FakeRequest&) {
      // The handler and Set take the same mutex, so a reply is built from the old text or from the
      // new one and never from a string that is being replaced.
      std::lock_guard lock(mutex_);
      return FakeReply::Text(text_, "audio/x-mpegurl");
    });
  }
  void Set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

std::string Entry(std::string_view name, std::string_view group, std::string_view url) {
  return "#EXTINF:-1 tvg-id=\"" + std::string(name) + ".id\" tvg-logo=\"http://logo/" + std::string(name) +
         ".png\" group-title=\"" + std::string(group) + "\"," + std::string(name) + "\n" + std::string(url) + "\n";
}

// GoogleTest builds a new fixture for each test, so a test starts with its own provider, back end
// and database. That is why some checks can count whole tables without naming an account.
class M3uRoutes : public ::testing::Test {
 protected:
  HttpResult ImportUrl(const Json& body) { return backend_.Post("/api/m3u/import-url", body.dump()); }
  HttpResult Upload(std::string_view field, std::optional<std::string_view> file_name, std::string_view content) {
    std::string content_type;
    // MultipartFile fills content_type through a reference, so it has to finish before Send is
    // called. Nesting it in the Send call would leave the order of the two arguments unspecified.
    std::string body = MultipartFile(field, file_name, content, content_type);
    return backend_.Send("POST", "/api/m3u/import-file", std::move(body), content_type);
  }
  Json Query(std::string_view sql, const data::DbArgs& args = {}) { return db_.Query(sql, args); }
  // Reads the first column of the first row whatever its name is. The result is dereferenced
  // unchecked, so the query must yield a row, as count(*) without grouping does even on an empty
  // table.
  std::int64_t Count(std::string_view sql, const data::DbArgs& args = {}) {
    return db_.QuerySingle(sql, args)->begin()->get<std::int64_t>();
  }

  // The order of these members matters: db_ is opened from the path that backend_ reports, so it
  // must come after it. Destruction runs the other way, closing this connection before the back
  // end goes and taking the provider down last.
  FakeProvider provider_;
  RunningBackend backend_;
  data::Database db_{backend_.DatabasePath()};
};

TEST_F(M3uRoutes, ReimportingAShorterPlaylistKeepsTheAccountAndWhatRemains) {
  ServedPlaylist playlist(provider_, "/list.m3u");
  // The group title holds a repeat and stray spaces on purpose: splitting at commas, trimming and
  // dropping the duplicate leaves Info and Sport, with Info first.
  const std::string news = Entry("News", "Info, Sport ,Info", "http://tv/news.m3u8");
  const std::string film = Entry("Film", "Cinema", "http://tv/film.m3u8");
  const std::string sport = Entry("Sport", "Sport", "http://tv/sport.m3u8");
  // The fourth entry repeats the address of the first under another name and group. Four entries
  // therefore give three channels, and "Kids" becomes a third group of News.
  playlist.Set("#EXTM3U\n" + news + film + sport + Entry("News again", "Kids", "http://tv/news.m3u8"));

  const HttpResult first = ImportUrl({{"url", provider_.Url("/list.m3u")}, {"name", "Home"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), kTyped);
  const Json reply = Json::parse(first.body);
  // ordered_json keeps members in the order of the reply text, so begin() shows that "server_id"
  // is written first. A plain json object would sort its keys and hide a change of order.
  EXPECT_EQ(reply.begin().key(), "server_id");
  EXPECT_EQ(reply["imported"], 3);
  const std::int64_t id = reply["server_id"];
  const data::DbArgs server{id};

  // One channel per address (the first entry decides), linked to the groups of every entry.
  const Json channels = Query("SELECT stream_id, name, category_id, stream_icon, epg_channel_id, added FROM channels "
                              "WHERE server_id=@p0 ORDER BY name", server);
  ASSERT_EQ(channels.size(), 3u);
  // Sorted by name the rows are Film, News and Sport, so index 1 is News. "News again" has no row
  // of its own.
  EXPECT_EQ(channels[1]["name"], "News");
  EXPECT_EQ(channels[1]["stream_icon"], "http://logo/News.png");
  EXPECT_EQ(channels[0]["added"], channels[2]["added"]);
  const std::int64_t news_id = channels[1]["stream_id"];
  const std::int64_t film_id = channels[0]["stream_id"];
  // Three links for one channel: Info and Sport from its first entry, and Kids from the later
  // entry with the same address.
  EXPECT_EQ(Count("SELECT count(*) FROM content_categories WHERE server_id=@p0 AND content_id=@p1", {id, news_id}), 3);
  EXPECT_EQ(Query("SELECT name FROM categories WHERE server_id=@p0 AND cat_id=@p1", {id, channels[1]["category_id"].get<std::string>()})[0]["name"], "Info");
  for (const Json& row : Query("SELECT value FROM config WHERE key LIKE 'stream_url_%'")) {
    EXPECT_TRUE(row["value"].get<std::string>().starts_with("sealed.v1.")) << row.dump();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM config WHERE key LIKE 'stream_url_%'"), 3);

  // Profile rows of a channel that stays and of one that goes; a lock of a group that goes; a
  // group renamed in storage keeps its id.
  db_.Execute("INSERT INTO profile_channels(profile_id, server_id, stream_id, is_favourite) VALUES (1, @p0, @p1, 1), (1, @p0, @p2, 1)",
              {id, news_id, film_id});
  // The id of Cinema has to be read now, because the next import removes that group together with
  // its only channel.
  const std::string cinema = Query("SELECT cat_id FROM categories WHERE name='Cinema'")[0]["cat_id"];
  db_.Execute("INSERT INTO profile_locked_categories(profile_id, server_id, type, cat_id) VALUES (1, @p0, 'live', @p1)", {id, cinema});
  db_.Execute("UPDATE categories SET cat_id='given-elsewhere' WHERE name='Sport'");
  const std::string info = Query("SELECT cat_id FROM categories WHERE name='Info'")[0]["cat_id"];
  // A group's id is built from the account id and a stable hash of its name, so the same name in
  // the same account leads to the same id on a later import.
  EXPECT_EQ(info, "m3u_" + std::to_string(id) + "_" + std::to_string(data::PlaylistIdentity::StableId("Info")));
  // The account is switched off so that the next import can be seen to switch it on again.
  db_.Execute("UPDATE servers SET is_active=0 WHERE id=@p0", server);

  // Film and the second News entry are gone, which leaves Cinema and Kids without any channel. The
  // address is unchanged, and that is what leads the import back to the same account.
  playlist.Set("#EXTM3U\n" + news + sport);
  const Json second = Json::parse(ImportUrl({{"url", provider_.Url("/list.m3u")}}).body);
  EXPECT_EQ(second, (Json{{"server_id", id}, {"imported", 2}}));
  // This import sends no name, so the earlier "Home" is replaced by the default instead of being
  // kept.
  EXPECT_EQ(Query("SELECT name, is_active FROM servers WHERE id=@p0", server)[0], (Json{{"name", "M3U Liste"}, {"is_active", 1}}));
  EXPECT_EQ(Count("SELECT count(*) FROM channels WHERE server_id=@p0", server), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM channels WHERE stream_id=@p0", {news_id}), 1);
  // News keeps its stream id across the import, so its profile row still points at it. The row for
  // Film goes with its channel.
  EXPECT_EQ(Query("SELECT stream_id FROM profile_channels"), (Json::array({{{"stream_id", news_id}}})));
  EXPECT_EQ(Count("SELECT count(*) FROM config WHERE key LIKE 'stream_url_%'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM profile_locked_categories"), 0);
  EXPECT_EQ(Query("SELECT cat_id FROM categories WHERE name='Info'")[0]["cat_id"], info);
  EXPECT_EQ(Query("SELECT name FROM categories WHERE server_id=@p0 ORDER BY name", server),
            Json::parse(R"([{"name":"Info"},{"name":"Sport"}])"));
  // The group is matched by its name and not by a recomputed id; otherwise Sport would be back
  // under an "m3u_" id and the stored one would be lost.
  EXPECT_EQ(Query("SELECT category_id FROM channels WHERE name='Sport'")[0]["category_id"], "given-elsewhere");

  // A playlist of only its header changes nothing.
  const std::string before = Query("SELECT * FROM channels ORDER BY stream_id").dump() +
                             Query("SELECT * FROM categories ORDER BY cat_id").dump() +
                             Query("SELECT * FROM config WHERE key LIKE 'stream_url_%' ORDER BY key").dump();
  playlist.Set("#EXTM3U\n");
  const HttpResult empty = ImportUrl({{"url", provider_.Url("/list.m3u")}});
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, R"({"code":"playlist.empty_kept_old"})");
  EXPECT_EQ(Query("SELECT * FROM channels ORDER BY stream_id").dump() + Query("SELECT * FROM categories ORDER BY cat_id").dump() +
                Query("SELECT * FROM config WHERE key LIKE 'stream_url_%' ORDER BY key").dump(),
            before);
  EXPECT_EQ(Query("SELECT name FROM servers WHERE id=@p0", server)[0]["name"], "M3U Liste");
}

TEST_F(M3uRoutes, FixturePlaylistsImportByAddressAndUpload) {
  provider_.Route("/bh.m3u", FakeReply::Fixture("m3u/iptv-org_bh.m3u", "audio/x-mpegurl"));
  // An empty name that is sent is stored as it is, unlike a missing one, which becomes "M3U
  // Liste".
  const HttpResult by_address = ImportUrl({{"url", provider_.Url("/bh.m3u")}, {"name", ""}});
  ASSERT_EQ(by_address.status, 200) << by_address.body;
  const Json reply = Json::parse(by_address.body);
  const data::DbArgs server{reply["server_id"].get<std::int64_t>()};
  EXPECT_EQ(reply["imported"], Count("SELECT count(*) FROM channels WHERE server_id=@p0", server));
  EXPECT_EQ(Query("SELECT name FROM servers WHERE id=@p0", server)[0]["name"], "");
  // Every entry without a group lands in "Genel".
  EXPECT_EQ(Query("SELECT DISTINCT name FROM categories WHERE server_id=@p0", server),
            Json::parse(R"([{"name":"Genel"}])"));

  const std::string text = ReadFileText(FakeProvider::FixturesDir() / "m3u" / "playlist-parser_base.m3u");
  // The form field is found in upper case here and in lower case below, while "document" counts as
  // no file at all.
  const HttpResult uploaded = Upload("FILE", "base.m3u", text);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(uploaded.Header("Content-Type"), kTyped);
  const std::int64_t upload_id = Json::parse(uploaded.body)["server_id"];
  EXPECT_EQ(Query("SELECT name, server_url, server_type FROM servers WHERE id=@p0", {upload_id})[0],
            (Json{{"name", "base.m3u"}, {"server_url", "file://base.m3u"}, {"server_type", "m3u"}}));
  // The account of an upload is found by the address made from its file name, so sending
  // "base.m3u" again updates the first account instead of adding one.
  EXPECT_EQ(Json::parse(Upload("file", "base.m3u", text).body)["server_id"], upload_id);

  // No file name; bytes that are not UTF-8.
  const HttpResult unnamed = Upload("file", std::nullopt, "#EXTM3U\n#EXTINF:-1,Caf\xe9 \xff\nhttp://tv/cafe.m3u8\n");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  const std::int64_t unnamed_id = Json::parse(unnamed.body)["server_id"];
  EXPECT_EQ(Query("SELECT server_url FROM servers WHERE id=@p0", {unnamed_id})[0]["server_url"], "file://M3U file");
  EXPECT_EQ(Query("SELECT name FROM channels WHERE server_id=@p0", {unnamed_id})[0]["name"], "Caf\uFFFD \uFFFD");

  const HttpResult no_file = Upload("document", "x.m3u", text);
  EXPECT_EQ(no_file.status, 422);
  EXPECT_EQ(no_file.body, R"({"code":"playlist.pick_a_file"})");
  EXPECT_EQ(no_file.Header("Content-Type"), "application/json");
}

TEST_F(M3uRoutes, RefusalsStoreNothing) {
  // The header is matched with its case: "#extm3u" is not recognised, and this text has no
  // "#EXTINF" that could stand in for it.
  provider_.Route("/lower.m3u", FakeReply::Text("#extm3u\nhttp://tv/a\n"));
  provider_.Route("/extinf-only.m3u", FakeReply::Text("#EXTINF:-1,A\nhttp://tv/a\n"));
  struct Case {
    Json body;
    int status;
    std::string reply;
  };
  // The replies fall into three kinds. A missing address, or one made only of white space, Unicode
  // spaces included, gives 422 before any download. An address that cannot be fetched gives 502,
  // be it a path without a route, a file address, plain words or a closed port. Text that was
  // fetched but is no playlist gives 422 with a code of its own.
  const Case cases[] = {
      {Json::object(), 422, R"({"code":"playlist.address_required"})"},
      {{{"url", "   "}}, 422, R"({"code":"playlist.address_required"})"},
      {{{"url", "\u00A0"}}, 422, R"({"code":"playlist.address_required"})"},
      {{{"url", " \u2003\u3000\t"}}, 422, R"({"code":"playlist.address_required"})"},
      {{{"url", provider_.Url("/missing.m3u")}}, 502, R"({"code":"playlist.download_failed"})"},
      {{{"url", "file:///etc/passwd"}}, 502, R"({"code":"playlist.download_failed"})"},
      {{{"url", "not an address"}}, 502, R"({"code":"playlist.download_failed"})"},
      {{{"url", "http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort()) + "/x.m3u"}}, 502,
       R"({"code":"playlist.download_failed"})"},
      {{{"url", provider_.Url("/lower.m3u")}}, 422, R"({"code":"playlist.not_a_playlist"})"},
  };
  for (const Case& c : cases) {
    const HttpResult result = ImportUrl(c.body);
    EXPECT_EQ(result.status, c.status) << c.body.dump();
    EXPECT_EQ(result.body, c.reply) << c.body.dump();
    EXPECT_EQ(result.Header("Content-Type"), "application/json") << c.body.dump();
  }
  // This count must stay ahead of the last import in the test, which succeeds and adds an account.
  EXPECT_EQ(Count("SELECT count(*) FROM servers"), 0);
  EXPECT_EQ(Upload("file", "empty.m3u", "").body, R"({"code":"playlist.not_a_playlist"})");
  // "#EXTINF" alone is enough to be read as a playlist.
  EXPECT_EQ(ImportUrl({{"url", provider_.Url("/extinf-only.m3u")}}).status, 200);
}

// A playlist is read as it arrives: one that comes in small pieces gives the channels its upload
// gives, and one with a line longer than a reader may hold fails as an unreadable download.
TEST_F(M3uRoutes, PlaylistsAreReadAsTheyArriveAndOverlongLinesEndTheRead) {
  // The text starts with a UTF-8 byte order mark, and both ways of importing get the same bytes,
  // so the mark must not hide the header on either.
  const std::string text = "\xEF\xBB\xBF" + ReadFileText(FakeProvider::FixturesDir() / "m3u" / "playlist-parser_base.m3u");
  FakeReply in_pieces = FakeReply::Text(text, "audio/x-mpegurl");
  // Pieces this small end in the middle of lines, so the reader has to carry an unfinished line
  // over to the next piece.
  in_pieces.piece = 97;
  provider_.Route("/pieces.m3u", in_pieces);
  const HttpResult by_address = ImportUrl({{"url", provider_.Url("/pieces.m3u")}});
  ASSERT_EQ(by_address.status, 200) << by_address.body;
  const HttpResult uploaded = Upload("file", "base.m3u", text);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(Json::parse(by_address.body)["imported"], Json::parse(uploaded.body)["imported"]);
  // The two imports make two accounts, yet their stream ids are compared directly, so those ids
  // must not depend on the account. Group ids do contain the account id, which is why the join
  // fetches the group's name instead.
  const std::string channels =
      "SELECT c.stream_id, c.name, c.stream_icon, c.epg_channel_id, g.name AS category FROM channels c "
      "JOIN categories g ON g.cat_id = c.category_id AND g.server_id = c.server_id WHERE c.server_id=@p0 ORDER BY 1";
  const Json fetched = Query(channels, {Json::parse(by_address.body)["server_id"].get<std::int64_t>()});
  EXPECT_EQ(fetched.size(), 6u);
  EXPECT_EQ(fetched, Query(channels, {Json::parse(uploaded.body)["server_id"].get<std::int64_t>()}));

  // Both imports above have already stored accounts, so the refusal is measured against this count
  // and not against zero.
  const std::int64_t accounts = Count("SELECT count(*) FROM servers");
  // The address of B is 10 + 1,048,576 characters on one line. A valid entry comes before it, so
  // this also shows that a read failing halfway leaves no account behind.
  std::string overlong = Entry("A", "G", "http://tv/a") + "#EXTINF:-1,B\nhttp://tv/" + std::string(1 << 20, 'b') + "\n" +
                         Entry("C", "G", "http://tv/c");
  FakeReply long_line = FakeReply::Text(overlong, "audio/x-mpegurl");
  long_line.encoding = "gzip";
  provider_.Route("/long.m3u", long_line);
  const HttpResult refused = ImportUrl({{"url", provider_.Url("/long.m3u")}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, R"({"code":"playlist.download_failed"})");
  EXPECT_EQ(Count("SELECT count(*) FROM servers"), accounts);
}

TEST_F(M3uRoutes, GroupTitlesAreTrimmedOfUnicodeWhiteSpace) {
  struct Case {
    const char* group_title;
    std::vector<std::string> groups;  // the entry's categories, its own first
  };
  const Case cases[] = {
      {"News\u00A0", {"News"}},
      {"News", {"News"}},
      {"\u3000Kids ,\u2003News\u202F", {"Kids", "News"}},
      {"\u00A0", {"Genel"}},
      {" \u2009, \u205F", {"Genel"}},
      {"Sport\u00A0Extra", {"Sport\u00A0Extra"}},
  };
  std::string playlist = "#EXTM3U\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case gets its own name and address, because entries that share an address would be
    // merged into one channel.
    playlist += Entry("C" + std::to_string(i), cases[i].group_title, "http://tv/" + std::to_string(i) + ".ts");
  }
  const HttpResult uploaded = Upload("file", "groups.m3u", playlist);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::int64_t id = Json::parse(uploaded.body)["server_id"];
  EXPECT_EQ(Query("SELECT name FROM categories WHERE server_id=@p0 ORDER BY name", {id}),
            Json::parse(R"([{"name":"Genel"},{"name":"Kids"},{"name":"News"},{"name":"Sport\u00A0Extra"}])"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].group_title);
    const Json own = Query("SELECT k.name FROM channels c JOIN categories k ON k.server_id=c.server_id AND "
                           "k.cat_id=c.category_id WHERE c.server_id=@p0 AND c.name=@p1",
                           {id, "C" + std::to_string(i)});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["name"], cases[i].groups.front());
    // The row id follows the order of insertion, so this compares the order of the links as well
    // as their names: for the third case Kids has to come before News.
    const Json linked = Query("SELECT k.name FROM channels c JOIN content_categories l ON l.server_id=c.server_id AND "
                              "l.content_id=c.stream_id JOIN categories k ON k.server_id=l.server_id AND k.cat_id=l.cat_id "
                              "WHERE c.server_id=@p0 AND c.name=@p1 ORDER BY l.rowid",
                              {id, "C" + std::to_string(i)});
    std::vector<std::string> names;
    for (const Json& row : linked) names.push_back(row["name"]);
    EXPECT_EQ(names, cases[i].groups);
  }
}

TEST_F(M3uRoutes, OnlyTheUploadTakesABodyOverOneMebibyte) {
  std::string text = "#EXTM3U\n";
  // The loop stops at 1,048,576 + 262,144 = 1,310,720 bytes or just above. An entry with a
  // four-digit number takes about 129 bytes, so this makes roughly ten thousand entries, well over
  // the 3000 checked below.
  for (int i = 0; text.size() < (1u << 20) + (256u << 10); ++i) {
    text += Entry("Channel " + std::to_string(i), "Group " + std::to_string(i % 10), "http://tv/" + std::to_string(i) + ".ts");
  }
  const HttpResult uploaded = Upload("file", "big.m3u", text);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::int64_t entries = Json::parse(uploaded.body)["imported"];
  EXPECT_GT(entries, 3000);
  EXPECT_EQ(Count("SELECT count(*) FROM channels"), entries);

  // The long text travels as the name, which makes the JSON body larger than one mebibyte. The 413
  // is about that size and not about the address.
  const HttpResult refused = ImportUrl({{"url", "http://tv/x.m3u"}, {"name", text}});
  EXPECT_EQ(refused.status, 413);
}

}  // namespace
}  // namespace morvanta::testing
