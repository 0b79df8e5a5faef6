// The catalogue routes called through the router, without a socket, over one account of about
// 100,000 items stored by the real sync and search index (30,000 channels, 60,000 films, 10,000
// series; adult categories and category links, 24 h of guide, a profile's preferences).
// Reports the median and 95th percentile of each kind of request, the reply sizes, and the peak
// resident memory of a reply listing every channel of the account.
//
//   catalogue_routes_bench [scale] [--rounds N] [--save FILE] [--load FILE] [--only TEXT] [--no-cache] [--single-query]
// --only runs the cases whose name contains TEXT (for profiling); --save copies the prepared database to FILE (to study
// query plans with the sqlite3 shell); --load measures a copy of a database saved so (within 12 h of saving, while its
// guide is on air) instead of preparing one.
// --no-cache measures every search without the recent answers (each request as if it came first);
// --single-query ranks every match with the single ranked query instead of in memory. Before the
// measured cases, every search reply is checked against the reply of the single ranked query.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/catalogue/ranked_search.h"
#include "api/catalogue/routes.h"
#include "contract/router.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/background_tasks.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "host/log.h"
#include "providers/epg_importer.h"
#include "providers/http_epg_source.h"
#include "providers/provider_identity.h"
#include "providers/sync_engine.h"
#include "providers/tmdb_ratings.h"
#include "providers/xtream_epg.h"
#include "support/fake_provider.h"
#include "support/generated_catalogue.h"
#include "support/guide_reference.h"
#include "support/process_status.h"
#include "support/temp_folder.h"

using namespace morvanta;
using Clock = std::chrono::steady_clock;

namespace {


// The routes need these services; the measured requests never call them.
class NoProvider final : public providers::IXtreamApi {
 public:
  providers::XtreamAnswer Fetch(std::string_view, std::string_view, std::string_view, std::string_view,
                                const providers::XtreamPairs&, std::stop_token) override {
    return providers::XtreamAnswer::Failed(providers::XtreamFailure::Unreachable);
  }
};
class NoRatings final : public providers::ITmdbRatings {
 public:
  std::optional<providers::TmdbRating> Get(std::int64_t, std::string_view, std::stop_token) override {
    return std::nullopt;
  }
};

// Catch-up is not measured here: no session ever opens.
class NoSessions final : public live::IRemuxSessions {
 public:
  live::RemuxStarted Start(const live::RemuxRequest&, std::stop_token) override { return {}; }
  int ActiveFor(std::int64_t) override { return 0; }
  bool Stop(const std::string&) override { return false; }
  nlohmann::ordered_json Describe() override { return nlohmann::ordered_json::object(); }
  live::SessionBuffer SetPaused(const std::string&, bool, bool, std::int64_t, std::int64_t) override {
    return live::SessionBuffer::None();
  }
  live::SessionBuffer Status(const std::string&, bool, std::int64_t) override { return live::SessionBuffer::None(); }
  live::LiveRewindView Rewind(std::int64_t, std::int64_t) override { return live::LiveRewindView::None(); }
  std::optional<std::string> SegmentAt(const std::string&, std::int64_t) override { return std::nullopt; }
  int Reap() override { return 0; }
  int StopAll() override { return 0; }
  int PurgeOrphanDirectories() override { return 0; }
};

struct Figures {
  double median_ms = 0;
  double p95_ms = 0;
  double cpu_median_ms = 0;  // the thread's own CPU time: what the request costs on an idle machine
  double cpu_p95_ms = 0;
  std::size_t bytes = 0;
};

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Times `call` (which answers one reply) `count` times.
template <typename Call>
Figures MeasureCalls(int count, Call call) {
  std::vector<double> times;
  std::vector<double> cpu;
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const double cpu_start = ThreadCpuMs();
    const std::size_t size = call(i);
    cpu.push_back(ThreadCpuMs() - cpu_start);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    bytes = std::max(bytes, size);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  const std::size_t p95 = std::min(times.size() - 1, times.size() * 95 / 100);
  return {times[times.size() / 2], times[p95], cpu[cpu.size() / 2], cpu[p95], bytes};
}

Figures Measure(const contract::Router& router, const std::vector<std::string>& targets, int rounds) {
  const int count = rounds * static_cast<int>(targets.size());
  return MeasureCalls(count, [&](int i) {
    const std::string& target = targets[static_cast<std::size_t>(i) % targets.size()];
    host::Request request;
    request.method = "GET";
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    const host::Reply reply = router.Dispatch(request);
    if (reply.status != 200) {
      std::fprintf(stderr, "%s answered %d: %s\n", target.c_str(), reply.status, reply.body.c_str());
      std::exit(1);
    }
    return reply.body.size();
  });
}

void Report(const char* name, const Figures& f, const char* target) {
  std::printf("%-40s median %7.2f ms  p95 %7.2f ms  (cpu %7.2f / %7.2f)  reply %7.1f KB  %s\n", name, f.median_ms,
              f.p95_ms, f.cpu_median_ms, f.cpu_p95_ms, static_cast<double>(f.bytes) / 1024.0, target);
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1;
  int rounds = 20;
  std::string save;
  std::string load;
  std::string only;
  bool cache = true;
  bool in_memory = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-cache") cache = false;
    else if (arg == "--single-query") in_memory = false;
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--save" && i + 1 < argc) save = argv[++i];
    else if (arg == "--load" && i + 1 < argc) load = argv[++i];
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else scale = std::atof(argv[i]);
  }
  if (scale <= 0) scale = 1;

  testing::TempFolder folder;
  const testing::CatalogueSize size{static_cast<int>(30'000 * scale), static_cast<int>(60'000 * scale),
                                    static_cast<int>(10'000 * scale), 60, 20'000};
  if (!load.empty()) std::filesystem::copy_file(load, folder / "rado.db");
  data::Database db(folder / "rado.db");
  data::Schema::Apply(db);
  data::Migrations::Apply(db, nullptr);
  host::HttpClientFactory factory;
  providers::ProviderIdentity::ConfigureClients(factory);
  host::SystemClock clock;
  host::SetLogSinkForTests([](std::string_view) {});
  std::int64_t id = 0;
  std::int64_t profile = 0;
  if (!load.empty()) {
    id = db.QuerySingle("SELECT id FROM servers WHERE name = 'Bench'")->at("id").get<std::int64_t>();
    profile = db.QuerySingle("SELECT id FROM profiles WHERE name = 'Bench'")->at("id").get<std::int64_t>();
  } else {
    std::filesystem::create_directories(folder / "catalogue");
    const testing::GeneratedCatalogue catalogue(folder / "catalogue", size);
    testing::FakeProvider provider;
    catalogue.Serve(provider, "bench", "bench-pass");
    const auto server = *db.QuerySingle(
        "INSERT INTO servers(name, server_url, username, password) VALUES('Bench', @p0, 'bench', 'bench-pass') RETURNING *",
        {provider.BaseUrl()});
    id = server["id"].get<std::int64_t>();
    {
      providers::SyncEngine engine(db, factory.CreateClient(host::HttpClientNames::kXtreamApi), clock);
      engine.SyncServer(server, {});
    }

    // Adult categories of every type (some items linked to them besides their own category), 24 h
    // of guide around now for every channel (hourly, half under the provider key, half under the
    // synthetic key), and a profile with favourites and hidden channels.
    const std::int64_t now = clock.UnixSeconds();
    {
      auto connection = db.Open();
      data::Transaction transaction(connection);
      connection.Execute("UPDATE categories SET name = 'XXX ' || name WHERE server_id = @p0 AND cat_id IN ('5', '17')",
                         data::DbArgs{id});
      connection.Execute(
          "INSERT OR IGNORE INTO content_categories(content_type, content_id, server_id, cat_id) "
          "SELECT 'live', stream_id, server_id, '5' FROM channels WHERE server_id = @p0 AND stream_id % 97 = 0 "
          "UNION ALL SELECT 'vod', stream_id, server_id, '5' FROM movies WHERE server_id = @p0 AND stream_id % 97 = 0 "
          "UNION ALL SELECT 'series', series_id, server_id, '5' FROM series WHERE server_id = @p0 AND series_id % 97 = 0",
          data::DbArgs{id});
      auto insert = connection.Prepare(
          "INSERT INTO epg_programmes(channel_id, start_time, end_time, title, description) VALUES(@p0, @p1, @p2, @p3, "
          "'A programme of the generated guide.')");
      for (const auto& row : connection.Query("SELECT stream_id, epg_channel_id FROM channels WHERE server_id = @p0", data::DbArgs{id})) {
        const std::int64_t stream = row["stream_id"].get<std::int64_t>();
        const std::string key = stream % 2 == 0 ? row["epg_channel_id"].get<std::string>()
                                                : "xtream:" + std::to_string(id) + ":" + std::to_string(stream);
        const std::int64_t first = now - now % 3600 - 12 * 3600;
        for (int hour = 0; hour < 24; ++hour) {
          insert.Bind(data::DbArgs{key, first + hour * 3600, first + (hour + 1) * 3600, "Show " + std::to_string(hour)});
          insert.Run();
        }
      }
      profile = connection.QuerySingle("INSERT INTO profiles(name) VALUES('Bench') RETURNING id")->at("id").get<std::int64_t>();
      connection.Execute(
          "INSERT INTO profile_channels(profile_id, server_id, stream_id, is_favourite, is_hidden, sort_order) "
          "SELECT @p0, server_id, stream_id, stream_id % 150 = 0, stream_id % 301 = 0, stream_id % 7 FROM channels "
          "WHERE server_id = @p1 AND (stream_id % 150 = 0 OR stream_id % 301 = 0)",
          data::DbArgs{profile, id});
      transaction.Commit();
    }
  }

  if (!save.empty()) {
    db.Execute("VACUUM INTO @p0", {save});
    std::printf("database saved to %s\n", save.c_str());
  }

  NoProvider xtream;
  NoRatings ratings;
  providers::HttpEpgSource source(factory);
  providers::EpgImporter importer(db, source);
  providers::XtreamEpg xtream_epg(db, xtream, importer, clock);
  host::BackgroundTasks tasks;
  NoSessions sessions;
  const host::ListenPort listening{8765};
  contract::Router router;
  api::catalogue::MapCatalogue(router, {db, clock, security::PlainSecrets::Instance(), xtream, ratings, importer,
                                        xtream_epg, tasks, sessions, listening});

  const std::string s = "server_id=" + std::to_string(id);
  const std::string p = "&profile_id=" + std::to_string(profile);
  std::printf("catalogue: %d channels, %d films, %d series; %d rounds\n", size.live, size.films, size.series, rounds);
  std::printf("targets: channel and film pages median <= 20 ms, search p95 <= 30 ms\n");

  struct Case {
    const char* name;
    std::vector<std::string> targets;
  };
  // What a user types: growing prefixes of words of the catalogue, then the whole words, of
  // films, series and channels.
  std::vector<std::string> words;
  for (const auto& row : db.Query("SELECT * FROM (SELECT name FROM movies WHERE server_id = @p0 LIMIT 3 OFFSET 7) "
                                  "UNION ALL SELECT * FROM (SELECT name FROM series WHERE server_id = @p0 LIMIT 1 OFFSET 5)",
                                  {id})) {
    const std::string name = row["name"].get<std::string>();
    words.push_back(name.substr(0, name.find(' ')));
  }
  for (const auto& row : db.Query("SELECT name FROM channels WHERE server_id = @p0 LIMIT 1 OFFSET 10", {id})) {
    const std::string name = row["name"].get<std::string>();  // "TR: word word"
    words.push_back(name.substr(4, name.find(' ', 4) - 4));
  }
  std::vector<std::vector<std::string>> by_length(5);
  std::vector<std::string> search;
  for (const auto& word : words) {
    for (std::size_t n = 1; n <= 4; ++n) {
      const std::string target = "/api/search?q=" + word.substr(0, std::min(n, word.size())) + "&" + s;
      by_length[n - 1].push_back(target);
      search.push_back(target);
    }
    by_length[4].push_back("/api/search?q=" + word + "&" + s);
    search.push_back(by_length[4].back());
  }
  search.push_back("/api/search?q=" + words[0] + "%20" + words[1] + "&" + s);
  search.push_back("/api/search?q=" + words[0] + "&content_type=movie&" + s);
  // Two words: the first word of a name and the start of its second, as typed.
  std::vector<std::string> two_words;
  for (const auto& row : db.Query("SELECT * FROM (SELECT name FROM movies WHERE server_id = @p0 LIMIT 3 OFFSET 7) "
                                  "UNION ALL SELECT * FROM (SELECT name FROM series WHERE server_id = @p0 LIMIT 1 OFFSET 5)",
                                  {id})) {
    const std::string name = row["name"].get<std::string>();
    const std::size_t blank = name.find(' ');
    if (blank == std::string::npos) continue;
    const std::string second = name.substr(blank + 1, name.find(' ', blank + 1) - blank - 1);
    for (std::size_t n = 1; n <= second.size(); n += 2) {
      two_words.push_back("/api/search?q=" + name.substr(0, blank) + "%20" + second.substr(0, n) + "&" + s);
    }
  }
  search.insert(search.end(), two_words.begin(), two_words.end());
  // Searches under filters and pages: the same kinds of text, by type, category and page.
  std::vector<std::string> filtered;
  std::vector<std::vector<std::string>> by_filter(6);  // 1 and 2 letters, each by type, category and page
  for (std::size_t n = 0; n < 2; ++n) {
    for (const std::string& target : by_length[n]) {
      const std::string kinds[] = {"&content_type=movie", "&category_id=7", "&offset=150"};
      for (std::size_t k = 0; k < 3; ++k) {
        by_filter[n * 3 + k].push_back(target + kinds[k]);
        filtered.push_back(target + kinds[k]);
      }
    }
  }
  std::printf("search: matches ranked %s, recent answers %s\n", in_memory ? "in memory" : "by the single query",
              cache ? "kept" : "not kept");
  {
    // Every search reply as the single ranked query gives it, against the reply measured below.
    std::vector<std::string> all = search;
    all.insert(all.end(), filtered.begin(), filtered.end());
    auto replies = [&] {
      std::vector<std::string> bodies;
      for (const auto& target : all) {
        host::Request request;
        request.method = "GET";
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        request.query = target.substr(question + 1);
        bodies.push_back(router.Dispatch(request).body);
      }
      return bodies;
    };
    api::catalogue::RankedSearch::SetCacheEnabled(false);
    api::catalogue::RankedSearch::SetRankingInMemory(false);
    const auto reference = replies();
    api::catalogue::RankedSearch::SetRankingInMemory(in_memory);
    api::catalogue::RankedSearch::SetCacheEnabled(cache);
    const auto measured = replies();
    const auto again = replies();  // from the recent answers, when kept
    std::size_t same = 0;
    for (std::size_t i = 0; i < all.size(); ++i) same += reference[i] == measured[i] && reference[i] == again[i];
    std::printf("search replies identical to the single ranked query's: %zu of %zu\n", same, all.size());
    if (same != all.size()) return 1;
    api::catalogue::RankedSearch::SetCacheEnabled(cache);
  }
  {
    // The guide over every channel and its coverage against the single statements' replies, in
    // one second of the clock.
    struct Guide {
      std::string target;
      std::string category;
      std::int64_t limit;
    };
    const std::vector<Guide> guide = {{"/api/epg/now-playing?limit=100000&" + s, "", 100'000},
                                      {"/api/epg/now-playing?" + s, "", 500},
                                      {"/api/epg/now-playing?category_id=3&limit=40&" + s, "3", 40}};
    std::size_t same = 0;
    for (const auto& g : guide) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t before = clock.UnixSeconds();
        host::Request request;
        request.method = "GET";
        request.path = "/api/epg/now-playing";
        request.query = g.target.substr(g.target.find('?') + 1);
        const std::string reply = router.Dispatch(request).body;
        const std::string reference = testing::NowPlayingReference(db, id, g.category, g.limit, before);
        if (clock.UnixSeconds() != before) continue;
        same += reply == reference;
        break;
      }
    }
    host::Request request;
    request.method = "GET";
    request.path = "/api/epg/coverage";
    request.query = s;
    same += router.Dispatch(request).body == testing::CoverageReference(db, id);
    std::printf("guide replies identical to the single statements': %zu of %zu\n", same, guide.size() + 1);
    if (same != guide.size() + 1) return 1;
  }

  const std::vector<Case> cases = {
      {"channel page, no profile (500)", {"/api/channels?limit=500&offset=1000&" + s}},
      {"channel page, profile (500)", {"/api/channels?limit=500&offset=1000&" + s + p}},
      {"channel page, grouped (500)", {"/api/channels?group=1&limit=500&" + s}},
      {"channel page, one category (500)", {"/api/channels?category_id=3&" + s}},
      {"film page, by name, one category (200)", {"/api/movies?category_id=7&" + s}},
      {"film page, by name (200)", {"/api/movies?offset=400&" + s}},
      {"film page, added, one category (200)", {"/api/movies?sort=added&category_id=7&" + s}},
      {"film page, rating, one category (200)", {"/api/movies?sort=rating&category_id=7&" + s}},
      {"film page, rating (200)", {"/api/movies?sort=rating&" + s}},
      {"series page, added (200)", {"/api/series?sort=added&" + s}},
      {"featured films", {"/api/movies/featured?" + s}},
      {"search as the user types", search},
      {"  of which 1 letter", by_length[0]},
      {"  of which 2 letters", by_length[1]},
      {"  of which 3 letters", by_length[2]},
      {"  of which 4 letters", by_length[3]},
      {"  of which whole words", by_length[4]},
      {"  of which two words", two_words},
      {"search, 1 and 2 letters under filters and pages", filtered},
      {"  of which 1 letter, films", by_filter[0]},
      {"  of which 1 letter, one category", by_filter[1]},
      {"  of which 1 letter, from row 150", by_filter[2]},
      {"  of which 2 letters, films", by_filter[3]},
      {"  of which 2 letters, one category", by_filter[4]},
      {"  of which 2 letters, from row 150", by_filter[5]},
      {"search, empty text (list)", {"/api/search?q=&" + s}},
      {"guide page (100 channels, 3 h)", {"/api/epg/guide?limit=100&" + s + p}},
      {"now playing over every channel", {"/api/epg/now-playing?limit=100000&" + s}},
      {"coverage", {"/api/epg/coverage?" + s}},
  };
  {
    // What every statement on a connection of its own costs before it does anything.
    const double cpu_start = ThreadCpuMs();
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i) db.QuerySingle("SELECT id FROM servers WHERE id = @p0", {id});
    std::printf("%-40s %7.3f ms each (cpu %7.3f)\n", "a statement on a connection of its own",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 200,
                (ThreadCpuMs() - cpu_start) / 200);
  }
  for (const auto& c : cases) {
    if (!only.empty() && std::string_view(c.name).find(only) == std::string_view::npos) continue;
    const int r = std::string_view(c.name).starts_with("now playing") ? std::max(1, rounds / 4) : rounds;
    Report(c.name, Measure(router, c.targets, r), c.targets.front().c_str());
  }

  // Memory: one reply listing every channel of the account, against what was resident before.
  testing::ResetPeakResident();
  const double resident_mb = static_cast<double>(testing::ProcessStatusKib("VmRSS")) / 1024.0;
  const Figures all = Measure(router, {"/api/channels?limit=1000000&safe_mode=false&" + s}, 1);
  const double peak_mb = static_cast<double>(testing::ProcessStatusKib("VmHWM")) / 1024.0;
  std::printf("every channel in one reply: %.1f ms, reply %.1f MB, peak resident %.1f MB above the %.1f MB before\n",
              all.median_ms, static_cast<double>(all.bytes) / (1024.0 * 1024.0), peak_mb - resident_mb, resident_mb);
  host::SetLogSinkForTests({});
  return 0;
}
