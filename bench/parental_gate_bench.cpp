// The parental gate's cost per catalogue request for a child: loading the rules of a profile with
// 5,000 locked categories over 100,000 filed items (10,000 categories, every 40th rated out by its
// name) and filtering a 20,000-row film list reply through the gate. Also the cost of a request
// outside the gate's families, whose database is unreachable (it must never be touched), and of the
// check of one item that every playback start and every live playlist refresh makes.
// Reports the median and 95th percentile of each.
//
//   parental_gate_bench [--rounds N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract/json_results.h"
#include "contract/router.h"
#include "data/database.h"
#include "host/clock.h"
#include "parental/parental_check.h"
#include "parental/parental_gate.h"
#include "parental/parental_rules.h"
#include "parental/parental_store.h"
#include "parental/reply_filter.h"
#include "support/guide_database.h"
#include "support/temp_folder.h"

using namespace morvanta;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kCategories = 10000, kLocked = 5000, kFiled = 100000, kListRows = 20000;
constexpr std::int64_t kServer = 3;

void Fill(const data::Database& db, std::int64_t child) {
  auto connection = db.Open();
  data::Transaction transaction(connection);
  connection.Execute("INSERT INTO servers(id, name, server_url) VALUES(3, 'bench', 'http://127.0.0.1:1')");
  auto category = connection.Prepare("INSERT INTO categories(cat_id, server_id, type, name, num) VALUES(?, 3, 'vod', ?, 0)");
  auto lock = connection.Prepare("INSERT INTO profile_locked_categories VALUES(?, 3, 'vod', ?)");
  for (int i = 0; i < kCategories; ++i) {
    const std::string id = std::to_string(i);
    category.Bind({id, i % 40 == 0 ? "Horror " + id : "Category " + id});
    category.Run();
    if (i % 2 == 0) {
      lock.Bind({child, id});
      lock.Run();
    }
  }
  auto filed = connection.Prepare("INSERT INTO content_categories VALUES('vod', ?, 3, ?)");
  for (int i = 0; i < kFiled; ++i) {
    filed.Bind({i + 1, std::to_string(i % kCategories)});
    filed.Run();
  }
  transaction.Commit();
}

// A film list as the list route writes it: every column of 20,000 rows, each filed under the
// category it names (so about half are locked and a few rated out).
std::string FilmList() {
  contract::Json rows = contract::Json::array();
  for (int i = 0; i < kListRows; ++i) {
    const int id = i + 1;
    rows.push_back({{"stream_id", id},          {"server_id", kServer},
                    {"category_id", std::to_string(i % kCategories)},
                    {"name", "Film number " + std::to_string(id) + " (2020)"},
                    {"title", "Film number " + std::to_string(id)},
                    {"year", "2020"},           {"stream_icon", "http://images.example/p/" + std::to_string(id) + ".jpg"},
                    {"rating", 6.5},            {"rating_5based", 3.25},
                    {"added", 1700000000 + id}, {"container_extension", "mkv"},
                    {"plot", "A story told over two hours with many turns and a quiet ending."},
                    {"cast", "Someone, Someone Else"}, {"director", "A Director"},
                    {"genre", i % 10 == 0 ? "Drama, Thriller" : "Comedy, Family"},
                    {"release_date", "2020-01-01"}, {"youtube_trailer", ""},
                    {"runtime_minutes", 110},   {"is_featured", 0}});
  }
  return contract::JsonResults::Node(rows).body;
}

// Wall-clock median and 95th percentile, and the median time this thread spent on a CPU (on a
// busy machine the wall clock also counts the time other processes held the cores).
struct Figures {
  double median_ms = 0, p95_ms = 0, cpu_median_ms = 0;
};

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <class Fn>
Figures Measure(int rounds, Fn fn) {
  std::vector<double> ms, cpu;
  for (int i = 0; i < rounds; ++i) {
    const auto start = SteadyClock::now();
    const double cpu_start = ThreadCpuMs();
    fn();
    cpu.push_back(ThreadCpuMs() - cpu_start);
    ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  testing::GuideDatabase store;
  const data::Database& db = store.db();
  const auto child = (*db.QuerySingle("INSERT INTO profiles(name, kind, age_limit) VALUES('Kid', 'child', 10) RETURNING id"))["id"];
  Fill(db, child.get<std::int64_t>());
  parental::ParentalStore::SetActiveProfile(db, child.get<std::int64_t>());
  const std::string list = FilmList();

  contract::Router router;
  router.Get("/api/movies/", [&list] { return host::Reply::Text(200, list, "application/json"); });
  router.Get("/api/other", [] { return host::Reply::Text(200, "{}", "application/json"); });
  host::SystemClock clock;
  const parental::PlaybackRoutes playback = parental::PlaybackRoutes::Standard();
  const parental::ParentalGate gate(db, clock, router, playback);
  const auto next = [&router](const host::Request& r) { return router.Dispatch(r); };

  host::Request films;
  films.method = "GET";
  films.path = "/api/movies";
  films.query = "server_id=3";
  std::size_t linked = 0, kept = 0;
  const Figures load = Measure(rounds, [&] { linked = parental::ParentalRules::Load(db)->LinkedContentKeys().size(); });
  const auto rules = parental::ParentalRules::Load(db);
  const Figures text_only = Measure(rounds, [&] {
    kept = parental::ReplyFilter::Apply(*rules, list, "vod", kServer)->size();
  });
  std::size_t out_bytes = 0;
  const Figures filter = Measure(rounds, [&] { out_bytes = gate.Handle(films, next).body.size(); });

  // One film of a locked category: the check a playback start or a playlist refresh makes.
  db.Execute("INSERT INTO movies(stream_id, server_id, category_id, name) VALUES(1, 3, '0', 'Film number 1')");
  bool refused = false;
  const Figures check = Measure(rounds * 10, [&] { refused = parental::ParentalCheck::Refuses(db, {"movie", 1, kServer}); });

  testing::TempFolder nowhere;
  const data::Database missing(nowhere / "absent" / "rado.db");
  const parental::ParentalGate outside_gate(missing, clock, router, playback);
  host::Request other;
  other.method = "GET";
  other.path = "/api/other";
  const Figures outside = Measure(rounds * 50, [&] { outside_gate.Handle(other, next); });

  std::printf("rules load (5,000 locked of 10,000 categories, 100,000 filed; %zu linked items): median %.2f ms, p95 %.2f ms\n",
              linked, load.median_ms, load.p95_ms);
  std::printf("  cpu median %.2f ms\n", load.cpu_median_ms);
  std::printf("film list filter with loaded rules (%zu bytes kept): median %.2f ms, p95 %.2f ms\n", kept,
              text_only.median_ms, text_only.p95_ms);
  std::printf("  cpu median %.2f ms\n", text_only.cpu_median_ms);
  std::printf("film list through the gate (%d rows, %zu -> %zu bytes): median %.2f ms, p95 %.2f ms (target 50 ms)\n",
              kListRows, list.size(), out_bytes, filter.median_ms, filter.p95_ms);
  std::printf("  cpu median %.2f ms\n", filter.cpu_median_ms);
  std::printf("check of one item (%s): median %.3f ms, p95 %.3f ms\n", refused ? "refused" : "allowed",
              check.median_ms, check.p95_ms);
  std::printf("  cpu median %.3f ms\n", check.cpu_median_ms);
  std::printf("request outside the families (no database): median %.4f ms, p95 %.4f ms\n", outside.median_ms,
              outside.p95_ms);
  return 0;
}
