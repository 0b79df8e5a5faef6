// A film download over loopback against `curl -o` of the same file.
//
//   download_bench [--mib 1024] [--rounds 3]
//
// The fake provider (in this process) serves one file of --mib MiB from a temporary folder under
// the system's temporary folder; the download queue (its real SQLite file, downloads folder and
// download client) fetches it as a film, and the `curl` command fetches the same address into a
// file of the same folder. The rounds alternate between the two. Reported per round: the rate,
// this process's resident memory before, at its highest during the transfer and after, and the
// database writes made to the row while it ran (counted by a trigger), against the size ÷ 2 MiB.
// Everything is removed at the end. The load average is printed with the figures.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "library/download_fetcher.h"
#include "library/download_paths.h"
#include "library/downloads.h"
#include "live/provider_line.h"
#include "live/track_discovery.h"
#include "providers/provider_identity.h"
#include "support/fake_provider.h"
#include "support/temp_folder.h"

namespace {

using namespace morvanta;
using bench::LoadAverage;
using bench::ResidentKib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoDiscovery final : public live::ITrackDiscovery {
 public:
  Json Tracks(const Json&, std::string_view, int64_t, std::stop_token, bool) override { return Json::object(); }
  int64_t DurationMs(const Json&, std::string_view, int64_t, std::stop_token) override { return 0; }
  std::string ContainerExtension(int64_t, std::string_view, int64_t, std::stop_token) override { return "mkv"; }
};

double MibPerSecond(std::size_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

// `curl -s -o <target> <url>`: the elapsed time, none when curl failed.
std::optional<Clock::duration> RunCurl(const std::string& url, const fs::path& target) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", target.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return elapsed;
}

// The download client alone: `url` read in 131,072-byte pieces and written to `target`, without
// the queue's bookkeeping. The elapsed time.
Clock::duration ClientOnly(const host::HttpClient& client, const std::string& url, const fs::path& target) {
  const auto start = Clock::now();
  auto response = client.Send(host::HttpRequest(url));
  std::ofstream out(target, std::ios::binary);
  std::vector<char> buffer(131'072);
  while (const std::size_t count = response.Read(buffer)) out.write(buffer.data(), static_cast<std::streamsize>(count));
  out.close();
  return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mib") mib = std::stoul(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const std::size_t size = mib << 20;

  testing::TempFolder folder;
  const fs::path source = folder / "source.mkv";
  bench::WritePseudoRandomFile(source, size);
  std::cout << "source: " << mib << " MiB in " << folder.Path() << "\n";

  testing::FakeProvider provider;
  testing::FakeReply film;
  film.content_type = "video/x-matroska";
  film.file = source;
  provider.Route("/movie/u/p/1.mkv", film);
  const std::string url = provider.Url("/movie/u/p/1.mkv");

  data::Database database(folder / "rado.db");
  data::Schema::Apply(database);
  data::Migrations::Apply(database, nullptr);
  database.Execute("INSERT OR IGNORE INTO profiles (id, name) VALUES (1, 'Ada')");
  database.Execute(
      "INSERT INTO servers (id, name, server_url, username, password, server_type) "
      "VALUES (1, 'p', @p0, 'u', 'p', 'xtream')",
      {provider.BaseUrl()});
  database.Execute("CREATE TABLE bench_writes (n INTEGER NOT NULL)");
  database.Execute("INSERT INTO bench_writes VALUES (0)");
  database.Execute(
      "CREATE TRIGGER bench_count AFTER UPDATE ON downloads BEGIN UPDATE bench_writes SET n = n + 1; END");

  // A driven clock: each round passes the queue's hold-off at once.
  host::ManualClock clock;
  live::ProviderLine line(clock);
  library::DownloadPaths paths(false, folder / "downloads");
  host::HttpClientFactory clients;
  providers::ProviderIdentity::ConfigureClients(clients);
  library::HttpDownloadFetcher fetcher(clients.CreateClient(host::HttpClientNames::kDownloadFetcher));
  NoDiscovery discovery;
  library::Downloads downloads(database, paths, library::DownloadLimits{}, fetcher, discovery, line, clock, nullptr,
                               folder / "published-downloads.json");

  {
    // What one progress write costs on this disk: the statement the queue runs every 2 MiB.
    const auto row = downloads.Request({1, 1, "movie", 99, "Probe"}, {});
    const int64_t probe = row.at("id").get<int64_t>();
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i)
      database.Execute("UPDATE downloads SET size_bytes = @p1 WHERE id = @p0", {probe, static_cast<int64_t>(i)});
    std::printf("one progress write: %.2f ms\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 200);
    downloads.Forget(probe, {});
  }
  std::cout << "before: " << LoadAverage() << "\n";
  std::vector<double> ours, theirs;
  for (int round = 1; round <= rounds; ++round) {
    // The queue's download. Each phase starts with no dirty pages left by the one before.
    ::sync();
    database.Execute("UPDATE bench_writes SET n = 0");
    const long before = ResidentKib();
    clock.Advance(std::chrono::seconds(21));
    const auto start = Clock::now();
    const auto row = downloads.Request({1, 1, "movie", 1, "Film " + std::to_string(round)}, {});
    const int64_t id = row.at("id").get<int64_t>();
    downloads.Pump({});
    long peak = before;
    data::Json settled;
    while (true) {
      peak = std::max(peak, ResidentKib());
      settled = downloads.Get(id, {}).value_or(data::Json::object());
      if (settled.value("state", "") != "running" && settled.value("state", "") != "waiting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto elapsed = Clock::now() - start;
    const int64_t writes = database.QuerySingle("SELECT n FROM bench_writes")->at("n").get<int64_t>();
    if (settled.value("state", "") != "completed" || settled.value("size_bytes", int64_t{0}) != static_cast<int64_t>(size)) {
      std::cerr << "the download did not complete: " << settled.dump() << "\n";
      return 1;
    }
    ours.push_back(MibPerSecond(size, elapsed));
    std::printf("round %d queue: %.0f MiB/s (%.2f s); resident %ld → peak %ld → %ld KiB; %lld row writes "
                "(%zu per 2 MiB expected)\n",
                round, ours.back(), std::chrono::duration<double>(elapsed).count(), before, peak, ResidentKib(),
                static_cast<long long>(writes), size / (2u << 20));
    downloads.Forget(id, {});
    std::error_code ignored;
    fs::remove(settled.value("file_path", ""), ignored);

    // The download client alone.
    {
      const fs::path target = folder / "client.mkv";
      ::sync();
      const auto elapsed = ClientOnly(clients.CreateClient(host::HttpClientNames::kDownloadFetcher), url, target);
      std::printf("round %d client alone: %.0f MiB/s (%.2f s)\n", round, MibPerSecond(fs::file_size(target), elapsed),
                  std::chrono::duration<double>(elapsed).count());
      fs::remove(target, ignored);
    }

    // curl.
    const fs::path target = folder / "curl.mkv";
    ::sync();
    const auto curl = RunCurl(url, target);
    if (!curl || fs::file_size(target) != size) {
      std::cerr << "curl failed\n";
      return 1;
    }
    theirs.push_back(MibPerSecond(size, *curl));
    std::printf("round %d curl:  %.0f MiB/s (%.2f s)\n", round, theirs.back(),
                std::chrono::duration<double>(*curl).count());
    fs::remove(target, ignored);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double ours_median = ours[ours.size() / 2], theirs_median = theirs[theirs.size() / 2];
  std::printf("median: queue %.0f MiB/s, curl %.0f MiB/s: %.0f %% of curl's rate (target ≥ 90 %%)\n", ours_median,
              theirs_median, 100.0 * ours_median / theirs_median);
  std::cout << "after: " << LoadAverage() << "\n";
  return 0;
}
