// Full catalogue sync, unchanged re-sync and changed re-sync (1 % of the films edited, 0.5 %
// removed) against a generated catalogue (by default 50,000 live channels, 150,000 films and
// 20,000 series) served by the fake provider over loopback, on a database made by the real
// start-up (schema script and upgrade steps). Reports wall and CPU time, items per second and peak
// resident memory against the largest reply, and beside them the floor: the same rows, links and
// search rows, already in memory, written through plain prepared statements in one transaction per
// list into a database of the same shape, checkpoint included. The targets are ratios to it.
//
//   sync_bench [scale] [--lines]
// scale multiplies the catalogue size (default 1); --lines prints the sync's own lines with the
// time since the run began and the resident and peak resident sizes then, and when the changed re-sync ran on the monotonic clock.
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/config_store.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "host/log.h"
#include "providers/provider_identity.h"
#include "providers/sync_list.h"
#include "providers/sync_engine.h"
#include "security/subscription_secrets.h"
#include "support/fake_provider.h"
#include "support/generated_catalogue.h"
#include "support/temp_folder.h"

using namespace morvanta;
using Clock = std::chrono::steady_clock;

namespace {

// A size line of /proc/self/status in MB (Linux).
double StatusMb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// Peak resident size in MB since the last ResetPeak.
double PeakResidentMb() { return StatusMb("VmHWM:"); }

void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Lines {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> lines;  // each with the resident and peak MB
  std::size_t Count(std::string_view text) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& [at, line] : lines) count += line.find(text) != std::string::npos;
    return count;
  }
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU time of one run.
struct Timed {
  double wall = 0;
  double cpu = 0;
};

template <typename Work>
Timed Time(Work work) {
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  work();
  return {Seconds(Clock::now() - start), CpuSeconds() - cpu};
}

data::Database StartedDatabase(const std::filesystem::path& path) {
  data::Database db(path);
  data::Schema::Apply(db);
  data::Migrations::Apply(db, security::PlainSecrets::Instance());
  return db;
}

// Rows held in memory for the floor: every column value as SQLite gave it.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
struct Rows {
  std::string insert;
  std::vector<std::vector<Value>> rows;
};

Rows ReadRows(sqlite3* db, const std::string& select, const std::string& table, const std::string& columns) {
  Rows out;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, select.c_str(), -1, &statement, nullptr);
  const int count = sqlite3_column_count(statement);
  std::string marks;
  for (int i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
  out.insert = "INSERT INTO " + table + "(" + columns + ") VALUES(" + marks + ")";
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<Value>& row = out.rows.emplace_back();
    for (int i = 0; i < count; ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, i))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, i)); break;
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        default:
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                       static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      }
    }
  }
  sqlite3_finalize(statement);
  return out;
}

void WriteRows(sqlite3* db, const Rows& rows) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, rows.insert.c_str(), -1, &statement, nullptr);
  for (const std::vector<Value>& row : rows.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      if (const auto* number = std::get_if<std::int64_t>(&row[i])) {
        sqlite3_bind_int64(statement, index, *number);
      } else if (const auto* real = std::get_if<double>(&row[i])) {
        sqlite3_bind_double(statement, index, *real);
      } else if (const auto* text = std::get_if<std::string>(&row[i])) {
        sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(statement, index);
      }
    }
    sqlite3_step(statement);
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
}

// The floor: the synced account's rows, links and search rows read back into memory, then written
// into a fresh database of the same shape, one transaction per list as the sync stores them, with
// the sync's index strategy for a fresh fill: a catalogue table's secondary indexes are dropped
// before its rows go in and made again at the end, after the search rows.
// With `live_indexes`, every index stays live and the rows go in one by one: the floor this
// benchmark printed before, which flatters a sync that makes its indexes at the end.
Timed Floor(const std::filesystem::path& synced, const std::filesystem::path& fresh, std::int64_t server_id,
            bool live_indexes = false) {
  StartedDatabase(fresh).Execute("INSERT INTO servers(id, name, server_url, username, password) VALUES(@p0, 'Floor', "
                                 "'http://127.0.0.1:1', 'u', 'p')",
                                 {server_id});
  struct List {
    std::vector<Rows> parts;
    std::string rebuilt_indexes_of;  // the table whose secondary indexes are made at the end, or ""
  };
  std::vector<List> lists;
  {
    sqlite3* db = nullptr;
    sqlite3_open(synced.c_str(), &db);
    const std::string server = std::to_string(server_id);
    const std::string fts_columns = "content_id, content_type, server_id, name, title, plot, \"cast\", director, genre, year";
    struct Kind {
      std::string type, table, fts_type;
    };
    for (const Kind& kind : {Kind{"live", "channels", "live"}, Kind{"vod", "movies", "movie"}, Kind{"series", "series", "series"}}) {
      lists.push_back({{ReadRows(db, "SELECT * FROM categories WHERE server_id=" + server + " AND type='" + kind.type + "'",
                                 "categories", "cat_id, server_id, type, name, num")},
                       ""});
      // Every column the table has, by name, in its own order.
      std::string columns;
      {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, ("SELECT * FROM " + kind.table + " LIMIT 0").c_str(), -1, &statement, nullptr);
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          columns += std::string(i == 0 ? "" : ", ") + "\"" + sqlite3_column_name(statement, i) + "\"";
        }
        sqlite3_finalize(statement);
      }
      lists.push_back({{ReadRows(db, "SELECT * FROM " + kind.table + " WHERE server_id=" + server, kind.table, columns),
                        ReadRows(db,
                                 "SELECT content_type, content_id, server_id, cat_id FROM content_categories WHERE server_id=" +
                                     server + " AND content_type='" + kind.type + "'",
                                 "content_categories", "content_type, content_id, server_id, cat_id"),
                        ReadRows(db,
                                 "SELECT " + fts_columns + " FROM fts_content WHERE server_id=" + server +
                                     " AND content_type='" + kind.fts_type + "'",
                                 "fts_content", fts_columns)},
                       kind.table});
    }
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
  sqlite3_open(fresh.c_str(), &db);
  sqlite3_exec(db, "PRAGMA cache_size=-16384; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr,
               nullptr);
  const Timed timed = Time([&] {
    for (const List& list : lists) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      std::vector<std::string> creates;
      if (!live_indexes && !list.rebuilt_indexes_of.empty()) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL",
                           -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, list.rebuilt_indexes_of.c_str(), -1, SQLITE_STATIC);
        std::vector<std::string> names;
        while (sqlite3_step(statement) == SQLITE_ROW) {
          names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
          creates.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
        }
        sqlite3_finalize(statement);
        for (const std::string& name : names) sqlite3_exec(db, ("DROP INDEX \"" + name + "\"").c_str(), nullptr, nullptr, nullptr);
      }
      for (const Rows& part : list.parts) WriteRows(db, part);
      for (const std::string& create : creates) sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
  });
  sqlite3_close(db);
  return timed;
}

// Writes the provider's reply files out to the disk before a timed run, so that the sync's own
// commits do not wait for the disk to take the bench's freshly written replies.
void FlushReplies(const testing::GeneratedCatalogue& catalogue) {
  for (std::string_view action : {"get_live_categories", "get_live_streams", "get_vod_categories", "get_vod_streams",
                                  "get_series_categories", "get_series"}) {
    const int fd = ::open(catalogue.ReplyFile(action).c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1;
  bool print_lines = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--lines") {
      print_lines = true;
    } else {
      scale = std::atof(argv[i]);
    }
  }
  if (scale <= 0) scale = 1;

  testing::TempFolder folder;
  std::filesystem::create_directories(folder / "catalogue");
  const testing::CatalogueSize size{static_cast<int>(50'000 * scale), static_cast<int>(150'000 * scale),
                                    static_cast<int>(20'000 * scale), 60};
  const testing::GeneratedCatalogue catalogue(folder / "catalogue", size);
  testing::FakeProvider provider;
  catalogue.Serve(provider, "bench", "bench-pass");

  data::Database db = StartedDatabase(folder / "rado.db");
  const auto server = *db.QuerySingle(
      "INSERT INTO servers(name, server_url, username, password) VALUES('Bench', @p0, 'bench', 'bench-pass') RETURNING *",
      {provider.BaseUrl()});
  const std::int64_t server_id = server["id"].get<std::int64_t>();

  host::HttpClientFactory factory;
  providers::ProviderIdentity::ConfigureClients(factory);
  const host::HttpClient client = factory.CreateClient(host::HttpClientNames::kXtreamApi);
  host::SystemClock clock;
  providers::SyncEngine engine(db, client, clock);

  Lines lines;
  host::SetLogSinkForTests([&lines](std::string_view line) {
    std::lock_guard lock(lines.mutex);
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%6.1f %6.1f MB  ", StatusMb("VmRSS:"), StatusMb("VmHWM:"));
    lines.lines.emplace_back(Clock::now(), sizes + std::string(line));
  });
  const double baseline_mb = PeakResidentMb();
  auto sync = [&] { engine.SyncServer(*db.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server_id}), {}); };

  FlushReplies(catalogue);
  const auto full_start = Clock::now();
  const Timed full = Time(sync);
  const double full_peak_mb = PeakResidentMb();
  const std::size_t updated = lines.Count(" updated (");
  const std::int64_t rows =
      (*db.QuerySingle("SELECT (SELECT count(*) FROM channels) + (SELECT count(*) FROM movies) + "
                       "(SELECT count(*) FROM series) + (SELECT count(*) FROM categories) AS n"))["n"].get<std::int64_t>();

  ResetPeak();
  const Timed again = Time(sync);
  const std::size_t updated_again = lines.Count(" updated (") - updated;
  const double again_peak_mb = PeakResidentMb();

  catalogue.ChangeFilms(100, 200);
  FlushReplies(catalogue);
  ::malloc_trim(0);  // what the bench's own rewriting of the film list left behind is not the sync's
  ResetPeak();
  const auto changed_start = Clock::now();
  const Timed changed = Time(sync);
  const std::size_t updated_changed = lines.Count(" updated (") - updated - updated_again;
  const double changed_peak_mb = PeakResidentMb();
  host::SetLogSinkForTests({});

  const auto progress = data::ConfigStore::Get(db, data::ConfigStore::SyncProgressKey(server_id)).value_or("");
  const double largest_mb = static_cast<double>(catalogue.LargestReply()) / (1024.0 * 1024.0);
  const Timed floor = Floor(folder / "rado.db", folder / "floor.db", server_id);
  const Timed live_floor = Floor(folder / "rado.db", folder / "floor-live.db", server_id, true);

  // The check and fingerprint of the largest list on its own, from memory.
  double read_mb_s = 0;
  {
    std::ifstream in(catalogue.ReplyFile("get_vod_streams"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    providers::PaddedBody padded(body);
    const auto start = Clock::now();
    const providers::SyncList list = providers::SyncList::Read(std::move(padded));
    read_mb_s = static_cast<double>(body.size()) / (1024.0 * 1024.0) / Seconds(Clock::now() - start);
    if (!list.is_list()) return 1;
  }

  if (print_lines) {
    for (const auto& [at, line] : lines.lines) std::printf("%8.3f  %s\n", Seconds(at - full_start), line.c_str());
    // On the monotonic clock, for a profile recorded with it (perf record -k CLOCK_MONOTONIC).
    std::printf("changed re-sync from %.6f to %.6f (monotonic)\n", Seconds(changed_start.time_since_epoch()),
                Seconds(changed_start.time_since_epoch()) + changed.wall);
  }
  std::printf("load average:       %s\n", LoadAverage().c_str());
  std::printf("catalogue: %d live, %d films, %d series (largest reply %.1f MB)\n", size.live, size.films, size.series,
              largest_mb);
  std::printf("floor:              %.3f s wall, %.3f s CPU, %.0f items/s\n", floor.wall, floor.cpu,
              static_cast<double>(rows) / floor.wall);
  std::printf("floor, indexes live: %.3f s wall, %.3f s CPU (the earlier floor: full sync %.2f x it)\n", live_floor.wall,
              live_floor.cpu, full.wall / live_floor.wall);
  std::printf("full sync:          %.3f s wall, %.3f s CPU, %lld items, %.0f items/s, %.2f x floor (target 1.5; lists updated: %zu)\n",
              full.wall, full.cpu, static_cast<long long>(rows), static_cast<double>(rows) / full.wall, full.wall / floor.wall,
              updated);
  std::printf("unchanged re-sync:  %.3f s wall, %.3f s CPU (target 0.5 s; lists updated: %zu)\n", again.wall, again.cpu,
              updated_again);
  std::printf("changed re-sync:    %.3f s wall, %.3f s CPU, %.2f of the full sync (target 0.33; lists updated: %zu)\n",
              changed.wall, changed.cpu, changed.wall / full.wall, updated_changed);
  std::printf("peak resident:      %.1f MB after the full sync, %.1f MB after the unchanged, %.1f MB after the changed "
              "(%.1f MB before; budget largest reply + 64 MB = %.1f MB)\n",
              full_peak_mb, again_peak_mb, changed_peak_mb, baseline_mb, largest_mb + 64);
  std::printf("list check+fingerprint: %.0f MB/s\n", read_mb_s);
  std::printf("progress record:    %s\n", progress.c_str());
  return progress.find("\"step\":8") == std::string::npos ? 1 : 0;
}
