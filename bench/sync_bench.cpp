// Full catalogue sync and unchanged re-sync against a generated catalogue (by default 50,000 live
// channels, 150,000 films and 20,000 series) served by the fake provider over loopback.
// Reports wall time, rows per second and peak resident memory against the largest reply.
//
//   sync_bench [scale] [--lines]
// scale multiplies the catalogue size (default 1); --lines prints the sync's own lines with the
// time since the run began.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/config_store.h"
#include "data/database.h"
#include "data/schema.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "host/log.h"
#include "providers/provider_identity.h"
#include "providers/sync_list.h"
#include "providers/sync_engine.h"
#include "support/fake_provider.h"
#include "support/generated_catalogue.h"
#include "support/temp_folder.h"

using namespace morvanta;
using Clock = std::chrono::steady_clock;

namespace {

double PeakResidentMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct Lines {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  std::size_t Count(std::string_view text) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& [at, line] : lines) count += line.find(text) != std::string::npos;
    return count;
  }
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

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

  data::Database db(folder / "rado.db");
  data::Schema::Apply(db);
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
    lines.lines.emplace_back(Clock::now(), std::string(line));
  });
  const double baseline_mb = PeakResidentMb();

  const auto full_start = Clock::now();
  engine.SyncServer(server, {});
  const auto full_end = Clock::now();
  const double full_peak_mb = PeakResidentMb();
  const std::size_t updated = lines.Count(" updated (");

  const auto again_start = Clock::now();
  engine.SyncServer(*db.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server_id}), {});
  const auto again_end = Clock::now();
  host::SetLogSinkForTests({});

  const auto progress = data::ConfigStore::Get(db, data::ConfigStore::SyncProgressKey(server_id)).value_or("");
  const std::int64_t rows =
      (*db.QuerySingle("SELECT (SELECT count(*) FROM channels) + (SELECT count(*) FROM movies) + "
                       "(SELECT count(*) FROM series) + (SELECT count(*) FROM categories) AS n"))["n"].get<std::int64_t>();
  const double largest_mb = static_cast<double>(catalogue.LargestReply()) / (1024.0 * 1024.0);
  const double full_s = Seconds(full_end - full_start);
  const double again_s = Seconds(again_end - again_start);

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
  }
  std::printf("catalogue: %d live, %d films, %d series (largest reply %.1f MB)\n", size.live, size.films, size.series,
              largest_mb);
  std::printf("full sync:          %.3f s, %lld rows, %.0f rows/s (lists updated: %zu)\n", full_s,
              static_cast<long long>(rows), static_cast<double>(rows) / full_s, updated);
  std::printf("unchanged re-sync:  %.3f s (lists updated: %zu)\n", again_s, lines.Count(" updated (") - updated);
  std::printf("peak resident:      %.1f MB (%.1f MB before the sync, %.1f MB over it; budget largest reply + 64 MB = %.1f MB)\n",
              full_peak_mb, baseline_mb, full_peak_mb - baseline_mb, largest_mb + 64);
  std::printf("list check+fingerprint: %.0f MB/s\n", read_mb_s);
  std::printf("progress record:    %s\n", progress.c_str());
  return progress.find("\"step\":8") == std::string::npos ? 1 : 0;
}
