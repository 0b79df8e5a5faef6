// The storage steps of start-up, through the real executable: schema, upgrade steps, owner-only
// files and the compaction job.
#include <csignal>
#include <fstream>

#include "data/config_store.h"
#include "data/database.h"
#include "data/playlist_identity.h"
#include "data_test_support.h"
#include "security/subscription_secrets.h"
#include "support/loopback_http_client.h"
#include "support/server_process.h"

namespace morvanta::data {
namespace {

// Only lines with the database prefix are kept, in output order, so tests can compare the whole
// list and notice an extra, missing or reordered message.
std::vector<std::string> DbLines(testing::ServerProcess& server) {
  std::vector<std::string> found;
  for (const auto& line : server.Lines()) {
    if (line.starts_with("[db] ")) found.push_back(line);
  }
  return found;
}

// Starts the server on `data_dir`, waits until it serves, and gives its output lines after a stop.
class Start {
 public:
  explicit Start(const std::filesystem::path& data_dir)
      : port_(testing::FreeLoopbackPort()),
        server_({.data_dir = data_dir, .arguments = {"--port", std::to_string(port_)}, .environment = {}}) {
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed start is recorded here and the test carries on.
    EXPECT_TRUE(server_.WaitForLine("[startup] Listening on ")) << "server did not come up";
    EXPECT_TRUE(server_.WaitUntilServing(port_));
  }
  testing::ServerProcess& server() { return server_; }
  // Exit status 0 shows that the server handles SIGTERM and shuts down in order instead of being
  // killed by the signal.
  void Stop() { EXPECT_EQ(server_.Stop(SIGTERM), 0); }

 private:
  // Must stay declared before server_: members are initialised in declaration order, and the
  // server's arguments are built from this port.
  int port_;
  testing::ServerProcess server_;
};

TEST(Startup, FirstStartPreparesTheDatabaseAndASecondChangesNothing) {
  testing::TempFolder folder;
  const auto data_dir = folder / "data";
  // Declared outside the block so that it outlives the first server and the database handle, both
  // of which are gone before the second start uses the same folder.
  std::string token_secret;
  {
    Start first(data_dir);
    first.Stop();
    EXPECT_EQ(DbLines(first.server()), std::vector<std::string>{});
    // SQLite normally removes the -wal and -shm files when the last connection closes, so they may
    // be absent. The modes are read before the test opens the database itself, which could create
    // new side files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto file = data_dir / (std::string("rado.db") + suffix);
      if (std::filesystem::exists(file)) {
        EXPECT_EQ(FileMode(file), 0600u) << suffix;
      }
    }
    Database db(data_dir / "rado.db");
    EXPECT_EQ(db.Query("PRAGMA journal_mode")[0]["journal_mode"], "wal");
    EXPECT_EQ(db.Query("SELECT name FROM profiles"), Json::parse(R"([{"name":"Dod"}])"));
    // A missing row becomes empty text and fails the check below, where reading an empty optional
    // would throw.
    token_secret = ConfigStore::Get(db, "token_secret").value_or("");
    EXPECT_TRUE(IsLowerHex64(token_secret));
    EXPECT_EQ(ConfigStore::Get(db, "m3u_stream_ids_follow_the_address"), "1");
    EXPECT_EQ(ConfigStore::Get(db, "subscription_passwords_are_sealed"), "1");
    // There was no subscription password to seal, so no key file is written, although the marker
    // above is already set.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "secret.key"));
  }
  Start second(data_dir);
  second.Stop();
  EXPECT_EQ(DbLines(second.server()), std::vector<std::string>{});
  // The token secret is made once and kept; a new one on each start would show up here as a
  // difference.
  EXPECT_EQ(ConfigStore::Get(Database(data_dir / "rado.db"), "token_secret"), token_secret);
}

TEST(Startup, OlderFileIsUpgradedAndItsPlainPasswordsSealed) {
  testing::TempFolder folder;
  const auto data_dir = folder / "data";
  std::filesystem::create_directories(data_dir);
  {
    // The shape of an earlier release: fewer columns, none of the later tables, the same account
    // stored three times, playlist channels under running numbers, passwords in plain text.
    Database old(data_dir / "rado.db");
    // Each playlist address sits in config under a key built from server id and channel number, so
    // stream_url_10_2 belongs to channel 2 of server 10. Channels 2 and 3 share an address and
    // channel 4 has an empty one, which gives the renumbering its two awkward cases.
    old.Execute(R"sql(
      PRAGMA journal_mode = WAL;
      CREATE TABLE servers (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, server_url TEXT NOT NULL,
        username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '', server_type TEXT NOT NULL DEFAULT 'xtream',
        is_active INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL DEFAULT 0, last_sync INTEGER);
      CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
        avatar_color TEXT NOT NULL DEFAULT '#FF8C3A', pin_hash TEXT, language TEXT NOT NULL DEFAULT 'tr',
        created_at INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE channels (stream_id INTEGER NOT NULL, server_id INTEGER NOT NULL, category_id TEXT,
        name TEXT NOT NULL, stream_icon TEXT, num INTEGER, epg_channel_id TEXT, added INTEGER,
        PRIMARY KEY (stream_id, server_id));
      CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL);
      INSERT INTO servers(id, name, server_url, username, password) VALUES
        (3, 'first', 'http://p', 'u', 'secret-3'), (7, 'second', 'http://p', 'u', 'secret-7'),
        (9, 'third', 'http://p', 'u', 'secret-9');
      INSERT INTO servers(id, name, server_url, server_type) VALUES (10, 'list', 'http://list', 'm3u');
      INSERT INTO profiles(name) VALUES ('Anne');
      INSERT INTO channels(stream_id, server_id, name) VALUES (1, 10, 'one'), (2, 10, 'two'), (3, 10, 'same as two'),
        (4, 10, 'no address');
      INSERT INTO config VALUES ('stream_url_10_1', 'http://list/1.ts'), ('stream_url_10_2', 'http://list/2.ts'),
        ('stream_url_10_3', 'http://list/2.ts'), ('stream_url_10_4', '');
    )sql");
  }
  {
    Start first(data_dir);
    // The server can already be serving before this line appears, so the test waits for it;
    // stopping at once could end the process before the old pages are dropped.
    EXPECT_TRUE(first.server().WaitForLine("[secrets] the pages the old passwords sat on were dropped"));
    first.Stop();
    // Rows 7 and 9 are merged into 3. Channels 1 and 2 move to ids made from their addresses;
    // channel 3 would need the id that 2 now holds, and 4 has no address to work from, so both
    // keep their numbers.
    EXPECT_EQ(DbLines(first.server()),
              (std::vector<std::string>{"[db] 2 duplicate subscription row(s) merged",
                                        "[db] 2 playlist channels now follow their address",
                                        "[db] 2 playlist channels keep their old number: their address could not be "
                                        "read or its number is already held"}));
  }
  const auto key_file = data_dir / "secret.key";
  ASSERT_TRUE(std::filesystem::exists(key_file));
  EXPECT_EQ(std::filesystem::file_size(key_file), 44u);
  EXPECT_EQ(FileMode(key_file), 0600u);
  EXPECT_EQ(FileMode(data_dir / "rado.db"), 0600u);

  Database db(data_dir / "rado.db");
  // Opened with the key file the server wrote, so reading the password back shows that this file
  // alone is enough to unseal it.
  security::SubscriptionSecrets secrets(key_file);
  const auto servers = db.Query("SELECT id, name, password FROM servers WHERE server_type = 'xtream'");
  ASSERT_EQ(servers.size(), 1u);
  // The merged row keeps the lowest id, 3, but takes its name and password from the highest, 9, so
  // the latest entry wins while the oldest number stays.
  EXPECT_EQ(servers[0]["id"], 3);
  EXPECT_EQ(servers[0]["name"], "third");
  EXPECT_TRUE(servers[0]["password"].get<std::string>().starts_with("sealed.v1."));
  EXPECT_EQ(secrets.Open(servers[0]["password"].get<std::string>()), "secret-9");
  std::vector<std::int64_t> numbers;
  for (const auto& row : db.Query("SELECT stream_id FROM channels ORDER BY name")) numbers.push_back(row["stream_id"]);
  // Ordered by name: no address, one, same as two, two.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{4, PlaylistIdentity::StableId("http://list/1.ts"), 3,
                                                PlaylistIdentity::StableId("http://list/2.ts")}));
  EXPECT_EQ(ConfigStore::Get(db, "subscription_passwords_were_sealed_in_place"), "");
  // Unlike Schema::Apply on its own, a full start does add columns to an older table: the existing
  // profile now has a kind.
  EXPECT_EQ(db.Query("SELECT name, kind FROM profiles"), Json::parse(R"([{"name":"Anne","kind":"adult"}])"));

  // None of the upgrade steps may repeat. The two channels left on their old numbers are not
  // reported again, and no sealing or page-dropping message appears.
  Start second(data_dir);
  second.Stop();
  EXPECT_EQ(DbLines(second.server()), std::vector<std::string>{});
  for (const auto& line : second.server().Lines()) EXPECT_FALSE(line.starts_with("[secrets] ")) << line;
}

}  // namespace
}  // namespace morvanta::data
