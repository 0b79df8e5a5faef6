// What an import stores, row by row and in the order the rows were written: a first import and
// a refresh that changes, drops and adds channels and groups, on a real database file. Stream
// and category ids are shown by the address or group name they were made from, so the tables
// read as the playlist.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "api/sources/m3u_endpoints.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/playlist_identity.h"
#include "data/schema.h"
#include "host/clock.h"
#include "security/subscription_secrets.h"
#include "support/temp_folder.h"

namespace morvanta::api::sources {
namespace {

using data::Json;

std::string Entry(std::string_view name, std::string_view group, std::string_view url) {
  return "#EXTINF:-1 tvg-id=\"" + std::string(name) + ".id\" tvg-logo=\"http://logo/" + std::string(name) +
         ".png\" group-title=\"" + std::string(group) + "\"," + std::string(name) + "\n" + std::string(url) + "\n";
}

// Calls the import directly, with no server running, on a database file of its own. Import()
// writes, Stored() reads the tables back as one Json value, and Address() and Category() turn ids
// into readable names on the way, so a test compares whole tables at once.
class M3uImport : public ::testing::Test {
 protected:
  // The schema comes first because the migrations work on its tables. By the time this body runs
  // the database and the key are already open, as members are built before it.
  M3uImport() {
    data::Schema::Apply(db_);
    data::Migrations::Apply(db_, &secrets_);
  }

  // The source address is the same on each call while the account name may change; that is how the
  // second import of the test reaches the same account under the name "Renamed". The status check
  // does not stop the test, but a refused reply without a numeric "server_id" then throws in the
  // conversion below, which also fails the test.
  std::int64_t Import(const std::string& text, std::string_view name = "Home") {
    const host::Reply reply = M3uEndpoints::Import(db_, clock_, name, "http://provider/list.m3u", text, {}, &secrets_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Json::parse(reply.body)["server_id"].get<std::int64_t>();
  }

  // The address that gave a stream id, or the id itself when no address of the test gave it.
  std::string Address(std::int64_t stream_id) const {
    // An id is not turned back into its address: each known address is hashed again and compared,
    // so only those listed in kAddresses can be recognised.
    for (const char* url : kAddresses) {
      if (data::PlaylistIdentity::StableId(url) == stream_id) return url;
    }
    // An unexpected id stays visible as a number and makes the comparison with the expected table
    // fail.
    return std::to_string(stream_id);
  }

  // A stored category id as "=Name" when it is the id made from the group name, else as stored.
  std::string Category(std::int64_t account, const Json& id) const {
    // A null or numeric id is shown as its JSON text, such as "null", instead of throwing when
    // read as a string.
    if (!id.is_string()) return id.dump();
    for (const char* name : kGroups) {
      // The account number is part of the id, so the same group name in two accounts gives two
      // ids. The name is hashed with its case, which is why "Info" and "info" are told apart.
      if (id == "m3u_" + std::to_string(account) + "_" + std::to_string(data::PlaylistIdentity::StableId(name))) {
        return std::string("=") + name;
      }
    }
    // Without the "=" in front, an id kept from elsewhere cannot be mistaken for one made from a
    // group name.
    return id.get<std::string>();
  }

  // Every row the import writes, in rowid order, with ids shown as above and addresses opened.
  Json Stored(std::int64_t account) {
    // A list appears only once its first row is pushed, so an empty table leaves no key at all.
    // The first expected value therefore has no "profile_channels" or "channel_previews".
    Json out = Json::object();
    // No account filter: a row written for another account would show up too. The rowid tells a
    // row that was kept from one that was deleted and written again.
    for (Json row : db_.Query("SELECT rowid, * FROM channels ORDER BY rowid")) {
      row["stream_id"] = Address(row["stream_id"]);
      row["category_id"] = Category(account, row["category_id"]);
      out["channels"].push_back(row);
    }
    for (Json row : db_.Query("SELECT rowid, cat_id, server_id, type, name, num FROM categories ORDER BY rowid")) {
      row["cat_id"] = Category(account, row["cat_id"]);
      out["categories"].push_back(row);
    }
    for (Json row : db_.Query("SELECT rowid, * FROM content_categories ORDER BY rowid")) {
      row["content_id"] = Address(row["content_id"]);
      row["cat_id"] = Category(account, row["cat_id"]);
      out["content_categories"].push_back(row);
    }
    // For account 1 the prefix is "stream_url_1_", and what follows it in the key is the stream id
    // in digits.
    const std::string prefix = "stream_url_" + std::to_string(account) + "_";
    for (const Json& row : db_.Query("SELECT key, value FROM config WHERE key LIKE 'stream_url_%' ORDER BY rowid")) {
      const std::string key = row["key"];
      EXPECT_TRUE(key.starts_with(prefix)) << key;
      const std::string stored = row["value"];
      // Checked before opening, so an address stored as plain text fails here. The pair pushed
      // below holds the address found from the key's id beside the one opened from the value; both
      // must be the same.
      EXPECT_TRUE(stored.starts_with("sealed.v1.")) << stored;
      out["addresses"].push_back(Json::array({Address(std::stoll(key.substr(prefix.size()))), secrets_.Open(stored)}));
    }
    // The import's effect on these tables is only which rows survive, so the stream id alone is
    // compared.
    for (const char* table : {"profile_channels", "channel_previews"}) {
      for (const Json& row : db_.Query(std::string("SELECT stream_id FROM ") + table + " ORDER BY rowid")) {
        out[table].push_back(Address(row["stream_id"]));
      }
    }
    for (const Json& row : db_.Query("SELECT cat_id FROM profile_locked_categories ORDER BY rowid")) {
      out["profile_locked_categories"].push_back(Category(account, row["cat_id"]));
    }
    out["servers"] = db_.Query("SELECT id, name, server_url, server_type, is_active FROM servers");
    return out;
  }

  // An address used in a test playlist must be listed here, or its rows are shown by number.
  static constexpr const char* kAddresses[] = {"http://tv/news", "http://tv/film", "http://tv/sport", "http://tv/plain",
                                               "http://tv/new"};
  // "Genel" is in no playlist text of the test: it is the group that channels without a usable
  // group name end up in.
  static constexpr const char* kGroups[] = {"Info", "Sport", "info", "Cinema", "Kids", "Genel", "Extra", "Cinema2"};

  // The order of these members matters: the folder must exist before the database and key files
  // are opened in it, and it is destroyed after them.
  testing::TempFolder folder_;
  data::Database db_{folder_ / "catalogue.db"};
  security::SubscriptionSecrets secrets_{folder_ / "secret.key"};
  // Time moves only when the test advances it, so the "added" values can be written out exactly.
  host::ManualClock clock_;
};

TEST_F(M3uImport, FirstImportAndRefreshStoreEveryRowInPlaylistOrder) {
  // The entries cover the group rules: "Info, Sport ,Info" is trimmed and its repeat dropped,
  // leaving two links with the first as the channel's category; " , " holds no name and falls to
  // "Genel". "News again" repeats a known address, so it adds the link to "Kids" but no channel.
  const std::int64_t account =
      Import("#EXTM3U\n" + Entry("News", "Info, Sport ,Info", "http://tv/news") + Entry("Film", "Cinema", "http://tv/film") +
             Entry("Sport", "Sport, info", "http://tv/sport") + Entry("News again", "Kids", "http://tv/news") +
             Entry("Plain", " , ", "http://tv/plain"));
  // The statements further down write account 1 and "m3u_1_" literally, so they depend on this
  // number.
  EXPECT_EQ(account, 1);
  // Every channel carries the clock's second; a later entry with a known address adds only links.
  EXPECT_EQ(Stored(account), Json::parse(R"({
    "channels": [
      {"rowid":1,"stream_id":"http://tv/news","server_id":1,"category_id":"=Info","name":"News","stream_icon":"http://logo/News.png","num":null,"epg_channel_id":"News.id","added":1700000000,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null},
      {"rowid":2,"stream_id":"http://tv/film","server_id":1,"category_id":"=Cinema","name":"Film","stream_icon":"http://logo/Film.png","num":null,"epg_channel_id":"Film.id","added":1700000000,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null},
      {"rowid":3,"stream_id":"http://tv/sport","server_id":1,"category_id":"=Sport","name":"Sport","stream_icon":"http://logo/Sport.png","num":null,"epg_channel_id":"Sport.id","added":1700000000,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null},
      {"rowid":4,"stream_id":"http://tv/plain","server_id":1,"category_id":"=Genel","name":"Plain","stream_icon":"http://logo/Plain.png","num":null,"epg_channel_id":"Plain.id","added":1700000000,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null}],
    "categories": [
      {"rowid":1,"cat_id":"=Info","server_id":1,"type":"live","name":"Info","num":null},
      {"rowid":2,"cat_id":"=Sport","server_id":1,"type":"live","name":"Sport","num":null},
      {"rowid":3,"cat_id":"=Cinema","server_id":1,"type":"live","name":"Cinema","num":null},
      {"rowid":4,"cat_id":"=info","server_id":1,"type":"live","name":"info","num":null},
      {"rowid":5,"cat_id":"=Kids","server_id":1,"type":"live","name":"Kids","num":null},
      {"rowid":6,"cat_id":"=Genel","server_id":1,"type":"live","name":"Genel","num":null}],
    "content_categories": [
      {"rowid":1,"content_type":"live","content_id":"http://tv/news","server_id":1,"cat_id":"=Info"},
      {"rowid":2,"content_type":"live","content_id":"http://tv/news","server_id":1,"cat_id":"=Sport"},
      {"rowid":3,"content_type":"live","content_id":"http://tv/film","server_id":1,"cat_id":"=Cinema"},
      {"rowid":4,"content_type":"live","content_id":"http://tv/sport","server_id":1,"cat_id":"=Sport"},
      {"rowid":5,"content_type":"live","content_id":"http://tv/sport","server_id":1,"cat_id":"=info"},
      {"rowid":6,"content_type":"live","content_id":"http://tv/news","server_id":1,"cat_id":"=Kids"},
      {"rowid":7,"content_type":"live","content_id":"http://tv/plain","server_id":1,"cat_id":"=Genel"}],
    "addresses": [["http://tv/news","http://tv/news"],["http://tv/film","http://tv/film"],
                  ["http://tv/sport","http://tv/sport"],["http://tv/plain","http://tv/plain"]],
    "servers": [{"id":1,"name":"Home","server_url":"http://provider/list.m3u","server_type":"m3u","is_active":1}]
  })"));

  // What other parts keep beside the import's rows: a channel's picture and profile rows, a
  // lock on a group, a group id given elsewhere, a channel numbered since, the account switched off.
  db_.Execute("INSERT INTO profile_channels(profile_id, server_id, stream_id) VALUES (1, 1, @p0), (1, 1, @p1)",
              {data::PlaylistIdentity::StableId("http://tv/film"), data::PlaylistIdentity::StableId("http://tv/sport")});
  // As with the profile rows above, one row belongs to a channel the refresh drops and one to a
  // channel that stays, so both outcomes are seen.
  db_.Execute("INSERT INTO channel_previews(server_id, stream_id, frame_key, captured_at) VALUES (1, @p0, 'f', 1), (1, @p1, 's', 1)",
              {data::PlaylistIdentity::StableId("http://tv/film"), data::PlaylistIdentity::StableId("http://tv/sport")});
  // "Cinema" disappears with the refresh and its lock with it; "Info" stays and keeps its lock.
  db_.Execute("INSERT INTO profile_locked_categories(profile_id, server_id, type, cat_id) VALUES (1, 1, 'live', @p0), (1, 1, 'live', @p1)",
              {"m3u_1_" + std::to_string(data::PlaylistIdentity::StableId("Cinema")),
               "m3u_1_" + std::to_string(data::PlaylistIdentity::StableId("Info"))});
  // The refresh must find the group by its name and go on using this id: the channel and its link
  // later show "given-elsewhere", not "=Sport".
  db_.Execute("UPDATE categories SET cat_id='given-elsewhere' WHERE name='Sport'");
  // The refresh sets these columns back to null and 0 while the row keeps rowid 3.
  db_.Execute("UPDATE channels SET num=7, tv_archive=1, thumbnail='t', quality='HD', base_name='b' WHERE name='Sport'");
  // A refresh switches the account on again: the last table expects is_active 1.
  db_.Execute("UPDATE servers SET is_active=0");
  // Moves "added" from 1700000000 to 1700000060, also for the channels that stay.
  clock_.Advance(std::chrono::seconds(60));

  // Film goes (with its picture, profile row and group's lock), News is renamed and regrouped,
  // a new address comes after the channels that stay.
  EXPECT_EQ(Import("#EXTM3U\n" + Entry("Sport", "Sport, Extra", "http://tv/sport") + Entry("News HD", "Info", "http://tv/news") +
                       Entry("New", "Cinema2", "http://tv/new") + Entry("Plain", "", "http://tv/plain"),
                   "Renamed"),
            account);
  // Rows that stay keep their rowids: channels 1, 3 and 4 remain, Film's 2 is gone and New takes
  // 5, although Plain comes after it in the playlist. Groups 3, 4 and 5 are dropped and new ones
  // start at 7. The links are numbered from 1 again in playlist order, as they are replaced as a
  // whole.
  EXPECT_EQ(Stored(account), Json::parse(R"({
    "channels": [
      {"rowid":1,"stream_id":"http://tv/news","server_id":1,"category_id":"=Info","name":"News HD","stream_icon":"http://logo/News HD.png","num":null,"epg_channel_id":"News HD.id","added":1700000060,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null},
      {"rowid":3,"stream_id":"http://tv/sport","server_id":1,"category_id":"given-elsewhere","name":"Sport","stream_icon":"http://logo/Sport.png","num":null,"epg_channel_id":"Sport.id","added":1700000060,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null},
      {"rowid":4,"stream_id":"http://tv/plain","server_id":1,"category_id":"=Genel","name":"Plain","stream_icon":"http://logo/Plain.png","num":null,"epg_channel_id":"Plain.id","added":1700000060,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null},
      {"rowid":5,"stream_id":"http://tv/new","server_id":1,"category_id":"=Cinema2","name":"New","stream_icon":"http://logo/New.png","num":null,"epg_channel_id":"New.id","added":1700000060,"tv_archive":0,"tv_archive_duration":0,"thumbnail":null,"quality":null,"base_name":null}],
    "categories": [
      {"rowid":1,"cat_id":"=Info","server_id":1,"type":"live","name":"Info","num":null},
      {"rowid":2,"cat_id":"given-elsewhere","server_id":1,"type":"live","name":"Sport","num":null},
      {"rowid":6,"cat_id":"=Genel","server_id":1,"type":"live","name":"Genel","num":null},
      {"rowid":7,"cat_id":"=Extra","server_id":1,"type":"live","name":"Extra","num":null},
      {"rowid":8,"cat_id":"=Cinema2","server_id":1,"type":"live","name":"Cinema2","num":null}],
    "content_categories": [
      {"rowid":1,"content_type":"live","content_id":"http://tv/sport","server_id":1,"cat_id":"given-elsewhere"},
      {"rowid":2,"content_type":"live","content_id":"http://tv/sport","server_id":1,"cat_id":"=Extra"},
      {"rowid":3,"content_type":"live","content_id":"http://tv/news","server_id":1,"cat_id":"=Info"},
      {"rowid":4,"content_type":"live","content_id":"http://tv/new","server_id":1,"cat_id":"=Cinema2"},
      {"rowid":5,"content_type":"live","content_id":"http://tv/plain","server_id":1,"cat_id":"=Genel"}],
    "addresses": [["http://tv/news","http://tv/news"],["http://tv/sport","http://tv/sport"],
                  ["http://tv/plain","http://tv/plain"],["http://tv/new","http://tv/new"]],
    "profile_channels": ["http://tv/sport"],
    "channel_previews": ["http://tv/sport"],
    "profile_locked_categories": ["=Info"],
    "servers": [{"id":1,"name":"Renamed","server_url":"http://provider/list.m3u","server_type":"m3u","is_active":1}]
  })"));
}

}  // namespace
}  // namespace morvanta::api::sources
