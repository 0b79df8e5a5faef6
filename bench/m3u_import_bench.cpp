// Imports a generated 200,000-entry playlist into a fresh database, then imports it again with
// 1 % of the entries changed, through the import behind the "/api/m3u" routes (one transaction,
// sealed channel addresses). Reports entries per second for both runs and the process's peak
// resident memory against the target of twice the playlist text plus 64 MB.
//
// Beside them, in the same run, SQLite's floor for the same rows: the entries parsed, numbered and
// their addresses sealed beforehand, then written in one transaction by the same statements into
// a database of the same shape (the account row, categories, channels, sealed addresses and
// category links, and for the second run the removal of what the playlist no longer lists). The
// import writes no search rows, so neither does the floor. The target is 1.5 times the floor.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/sources/m3u_endpoints.h"
#include "data/config_store.h"
#include "data/playlist_identity.h"
#include "providers/catalogue_store.h"
#include "providers/m3u_parser.h"
#include "providers/playlist_address.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/clock.h"
#include "security/subscription_secrets.h"

namespace {

constexpr int kEntries = 200'000;

// A playlist shaped like a provider's "get.php" output; every hundredth address changes with `round`.
std::string Playlist(int round) {
  std::string text = "#EXTM3U x-tvg-url=\"http://epg.example.com/guide.xml.gz\"\n";
  text.reserve(static_cast<std::size_t>(kEntries) * 260);
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = std::to_string(i);
    const std::string version = i % 100 == 0 ? "-" + std::to_string(round) : "";
    text += "#EXTINF:-1 tvg-id=\"channel" + id + ".us\" tvg-name=\"US: Channel " + id +
            " FHD\" tvg-logo=\"http://logos.example.com/picons/" + id + ".png\" group-title=\"USA | Group " +
            std::to_string(i % 97) + "\",US: Channel " + id + " FHD\n" +
            "http://provider.example.com:8080/live/someuser/somepass/" + id + version + ".ts\n";
  }
  return text;
}

// Peak resident memory of this process in KiB (VmHWM), and its reset.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Read and write calls this process has made (/proc/self/io "syscr" + "syscw").
long IoCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0, calls = 0;
  while (io >> key >> value) {
    if (key == "syscr:" || key == "syscw:") calls += value;
  }
  return calls;
}

// CPU seconds (user and system) this process has used: on a shared machine the wall time also
// counts the waits for a core.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The import's writes for one playlist, worked out beforehand.
struct Prepared {
  struct Category {
    std::string id, name;
  };
  struct Channel {
    std::int64_t stream_id = 0;
    std::string category, name, logo, tvg_id, address_key, sealed;
  };
  std::vector<Category> categories;
  std::vector<Channel> channels;
  std::vector<std::pair<std::int64_t, std::string>> links;
  std::string kept_ids, kept_categories;
};

// The account is the first row of `servers` (the floor's database holds one).
Prepared Prepare(std::string_view text, std::int64_t account, morvanta::security::ISubscriptionSecrets& secrets) {
  using morvanta::data::PlaylistIdentity;
  Prepared out;
  std::unordered_map<std::string, std::string> groups;
  std::unordered_map<std::string, std::int64_t> addresses;
  std::unordered_set<std::int64_t> given;
  std::unordered_set<std::string> listed;
  for (const auto& entry : morvanta::providers::M3uParser::Parse(text)) {
    std::vector<std::string> ids;
    for (std::string& group : morvanta::api::sources::M3uEndpoints::GroupsOf(entry.group)) {
      auto found = groups.find(group);
      if (found == groups.end()) {
        std::string id = "m3u_" + std::to_string(account) + "_" + std::to_string(PlaylistIdentity::StableId(group));
        out.categories.push_back({id, group});
        found = groups.emplace(std::move(group), std::move(id)).first;
      }
      listed.insert(found->second);
      ids.push_back(found->second);
    }
    std::int64_t stream_id = 0;
    if (const auto known = addresses.find(entry.url); known != addresses.end()) {
      stream_id = known->second;
    } else {
      std::int64_t candidate = PlaylistIdentity::StableId(entry.url);
      while (given.contains(candidate)) candidate = PlaylistIdentity::NextFreeId(candidate);
      stream_id = candidate;
      addresses.emplace(entry.url, stream_id);
      given.insert(stream_id);
      out.channels.push_back({stream_id, ids.front(), entry.name, entry.logo, entry.tvg_id,
                              morvanta::data::ConfigStore::StreamUrlKey(account, stream_id), secrets.Seal(entry.url)});
    }
    for (auto& id : ids) out.links.emplace_back(stream_id, std::move(id));
  }
  out.kept_ids = "[";
  for (const std::int64_t id : given) out.kept_ids += (out.kept_ids.size() > 1 ? "," : "") + std::to_string(id);
  out.kept_ids += "]";
  nlohmann::json categories = nlohmann::json::array();
  for (const auto& id : listed) categories.push_back(id);
  out.kept_categories = categories.dump();
  return out;
}

// SQLite's floor for one import: the prepared rows written by the import's own statements.
// Gives the wall and CPU seconds.
std::pair<double, double> Floor(const morvanta::data::Database& db, std::int64_t added, const Prepared& p) {
  using morvanta::data::DbArgs;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  auto connection = db.Open();
  morvanta::providers::CatalogueStore::PrepareSyncConnection(connection);
  connection.Execute("PRAGMA temp_store=MEMORY");
  morvanta::data::Transaction transaction(connection);
  const std::int64_t account = 1;
  connection.Execute("UPDATE servers SET name='Bench', is_active=1 WHERE id=@p0", DbArgs{account});
  connection.Execute("DELETE FROM content_categories WHERE server_id=@p0 AND content_type='live'", DbArgs{account});
  auto category = connection.Prepare("INSERT OR IGNORE INTO categories(cat_id, server_id, type, name) VALUES(@p0, @p1, 'live', @p2)");
  auto channel = connection.Prepare(
      "INSERT INTO channels(stream_id, server_id, category_id, name, stream_icon, epg_channel_id, added) "
      "VALUES(@p0, @p1, @p2, @p3, @p4, @p5, @p6) ON CONFLICT(stream_id, server_id) DO UPDATE SET "
      "category_id=excluded.category_id, name=excluded.name, stream_icon=excluded.stream_icon, "
      "epg_channel_id=excluded.epg_channel_id, added=excluded.added, num=NULL, tv_archive=0, tv_archive_duration=0, "
      "thumbnail=NULL, quality=NULL, base_name=NULL");
  auto address = connection.Prepare(
      "INSERT INTO config(key, value) VALUES(@p0, @p1) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  auto link = connection.Prepare(
      "INSERT OR IGNORE INTO content_categories(content_type, content_id, server_id, cat_id) VALUES('live', @p0, @p1, @p2)");
  category.Bind(2, account);
  channel.Bind(2, account);
  channel.Bind(7, added);
  link.Bind(2, account);
  for (const auto& c : p.categories) {
    category.BindTextInPlace(1, c.id);
    category.BindTextInPlace(3, c.name);
    category.Run();
  }
  for (const auto& c : p.channels) {
    channel.Bind(1, c.stream_id);
    channel.BindTextInPlace(3, c.category);
    channel.BindTextInPlace(4, c.name);
    channel.BindTextInPlace(5, c.logo);
    channel.BindTextInPlace(6, c.tvg_id);
    channel.Run();
    address.BindTextInPlace(1, c.address_key);
    address.BindTextInPlace(2, c.sealed);
    address.Run();
  }
  for (const auto& [id, cat] : p.links) {
    link.Bind(1, id);
    link.BindTextInPlace(3, cat);
    link.Run();
  }
  connection.Execute(
      "DELETE FROM config WHERE key IN (SELECT 'stream_url_' || @p0 || '_' || stream_id FROM channels "
      "WHERE server_id=@p0 AND stream_id NOT IN (SELECT value FROM json_each(@p1)))",
      DbArgs{account, p.kept_ids});
  for (const char* table : {"channel_previews", "profile_channels", "channels"}) {
    connection.Execute(std::string("DELETE FROM ") + table +
                           " WHERE server_id=@p0 AND stream_id NOT IN (SELECT value FROM json_each(@p1))",
                       DbArgs{account, p.kept_ids});
  }
  for (const char* table : {"profile_locked_categories", "categories"}) {
    connection.Execute(std::string("DELETE FROM ") + table +
                           " WHERE server_id=@p0 AND type='live' AND cat_id NOT IN (SELECT value FROM json_each(@p1))",
                       DbArgs{account, p.kept_categories});
  }
  transaction.Commit();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), CpuSeconds() - cpu_start};
}

// Wall and CPU seconds of one import.
std::pair<double, double> Run(const char* label, const morvanta::data::Database& db, morvanta::host::IClock& clock,
         morvanta::security::ISubscriptionSecrets& secrets, const std::string& text) {
  ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  const long io_start = IoCalls();
  const auto reply = morvanta::api::sources::M3uEndpoints::Import(db, clock, "Bench", "http://provider.example.com/get.php",
                                                                 text, {}, &secrets);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  const long io_calls = IoCalls() - io_start;
  const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  const double peak_mib = static_cast<double>(PeakKiB()) / 1024.0;
  std::printf("%-9s status %d  %s\n", label, reply.status, reply.body.c_str());
  std::printf("%-9s wall %.2f s: %.0f entries/s; CPU %.2f s: %.0f entries/s (target 50000); peak %.1f MiB, "
              "limit %.1f MiB (text %.1f MiB); %ld read and write calls\n",
              label, seconds, kEntries / seconds, cpu, kEntries / cpu, peak_mib, 2 * text_mib + 64, text_mib, io_calls);
  return {seconds, cpu};
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("m3u_import_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  {
    morvanta::data::Database db(folder / "bench.db");
    morvanta::security::SubscriptionSecrets secrets(folder / "secret.key");
    morvanta::data::Schema::Apply(db);
    morvanta::data::Migrations::Apply(db, &secrets);
    morvanta::host::SystemClock clock;
    const auto first = Run("first", db, clock, secrets, Playlist(0));
    const auto changed = Run("changed", db, clock, secrets, Playlist(1));

    // The floor, on a database of its own holding one account, as the import found it.
    morvanta::data::Database floor_db(folder / "floor.db");
    morvanta::data::Schema::Apply(floor_db);
    morvanta::data::Migrations::Apply(floor_db, &secrets);
    floor_db.Execute("INSERT INTO servers(id, name, server_url, server_type) VALUES(1, 'Bench', @p0, 'm3u')",
                     {morvanta::providers::PlaylistAddress::Masked("http://provider.example.com/get.php")});
    const std::int64_t added = clock.UnixSeconds();
    for (const auto& [label, round, measured] : {std::tuple{"first", 0, first}, std::tuple{"changed", 1, changed}}) {
      std::pair<double, double> floor;
      {
        const Prepared prepared = Prepare(Playlist(round), 1, secrets);
        floor = Floor(floor_db, added, prepared);
      }
      std::printf("%-9s floor wall %.2f s: %.0f entries/s, CPU %.2f s; import %.2f x floor wall, %.2f x floor CPU "
                  "(target 1.5)\n",
                  label, floor.first, kEntries / floor.first, floor.second, measured.first / floor.first,
                  measured.second / floor.second);
    }
  }
  if (!std::getenv("KEEP_BENCH_DB")) fs::remove_all(folder); else std::printf("kept %s\n", folder.c_str());
  return 0;
}
