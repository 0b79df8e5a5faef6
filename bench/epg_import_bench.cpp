// Importing a large XMLTV guide: a generated 1,000-channel × 300-programme guide (about 100 MB),
// plain and gzip, read from a file and stored in a fresh database. Reports programmes per second
// and the peak resident memory of the import, and the same for a guide a tenth of the size, so
// that memory can be seen not to grow with the file. BM_StoreFloor is the import's floor: the same
// programmes, read beforehand, stored with the importer's own statement through plain SQLite in
// one transaction, checkpoint included; the import's target is 90 % of its rate. Its "beside:1"
// form runs the parse of the same guide on another thread meanwhile and throws the programmes
// away: what the overlap of parse and store costs the store on this machine (shared cores and
// caches), which the import cannot avoid.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guide_database.h"
#include "guide_files.h"
#include "providers/epg_importer.h"
#include "providers/xmltv_reader.h"
#include "temp_folder.h"

namespace {

using morvanta::providers::EpgFile;
using morvanta::providers::EpgImporter;
using morvanta::providers::IEpgSource;

// Serves one file from disk whatever the address.
class FileSource final : public IEpgSource {
 public:
  explicit FileSource(std::filesystem::path path) : path_(std::move(path)) {}
  EpgFile Fetch(std::string_view, std::stop_token) override { return EpgFile::FromPath(path_); }

 private:
  std::filesystem::path path_;
};

// Resets the peak resident size of this process (Linux), so that each run reports its own peak.
void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Peak resident size in MiB since the last reset.
double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

morvanta::testing::TempFolder& Folder() {
  static morvanta::testing::TempFolder folder;
  return folder;
}

// The guide file of a run whose arguments are (channels, gzip): channels × 300 programmes, written
// once per process.
std::filesystem::path GuideFile(const benchmark::State& state, int64_t* plain_bytes) {
  const int channels = static_cast<int>(state.range(0));
  const bool gzip = state.range(1) != 0;
  const std::filesystem::path path = Folder() / ("guide-" + std::to_string(channels) + (gzip ? ".xml.gz" : ".xml"));
  static std::map<std::string, int64_t> written;
  auto found = written.find(path.string());
  if (found == written.end()) {
    found = written.emplace(path.string(), morvanta::testing::WriteGeneratedGuide(path, channels, 300, gzip)).first;
  }
  *plain_bytes = found->second;
  return path;
}

void BM_ImportGuide(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  int64_t plain_bytes = 0;
  const std::filesystem::path path = GuideFile(state, &plain_bytes);
  int64_t stored = 0;
  double peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto database = std::make_unique<morvanta::testing::GuideDatabase>();
    FileSource source(path);
    EpgImporter importer(database->db(), source);
    const double before = ResidentMiB();
    ResetPeakMemory();
    state.ResumeTiming();

    stored = importer.Import("file://guide", {});

    state.PauseTiming();
    peak_growth = std::max(peak_growth, PeakMemoryMiB() - before);
    database.reset();
    state.ResumeTiming();
  }
  if (stored != int64_t{channels} * 300) state.SkipWithError("not every programme was stored");
  state.SetItemsProcessed(state.iterations() * stored);
  state.SetBytesProcessed(state.iterations() * plain_bytes);
  state.counters["programmes"] = static_cast<double>(stored);
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = peak_growth;
}

BENCHMARK(BM_ImportGuide)
    ->ArgNames({"channels", "gzip"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The reader alone, without the store: how far ahead of the store the parse thread can run.
void BM_ParseGuide(benchmark::State& state) {
  int64_t plain_bytes = 0;
  const std::filesystem::path path = GuideFile(state, &plain_bytes);
  int64_t read = 0;
  for (auto _ : state) {
    morvanta::providers::EpgParser parser(EpgFile::FromPath(path));
    morvanta::providers::EpgProgramme next;
    read = 0;
    while (parser.ReadNext(next)) ++read;
  }
  if (read != state.range(0) * 300) state.SkipWithError("not every programme was read");
  state.SetItemsProcessed(state.iterations() * read);
  state.SetBytesProcessed(state.iterations() * plain_bytes);
}

BENCHMARK(BM_ParseGuide)
    ->ArgNames({"channels", "gzip"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_StoreFloor(benchmark::State& state) {
  int64_t plain_bytes = 0;
  const std::filesystem::path path = GuideFile(state, &plain_bytes);
  std::vector<morvanta::providers::EpgProgramme> programmes;
  {
    morvanta::providers::EpgParser parser(EpgFile::FromPath(path));
    morvanta::providers::EpgProgramme next;
    while (parser.ReadNext(next)) programmes.push_back(next);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto database = std::make_unique<morvanta::testing::GuideDatabase>();
    sqlite3* db = nullptr;
    sqlite3_open(database->db().path().c_str(), &db);
    state.ResumeTiming();

    std::jthread beside;
    if (state.range(2) != 0) {
      beside = std::jthread([&path] {
        morvanta::providers::EpgParser parser(EpgFile::FromPath(path));
        morvanta::providers::EpgProgramme next;
        while (parser.ReadNext(next)) {
        }
      });
    }
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO epg_programmes\n  (channel_id, start_time, end_time, title, description, category)\n"
                       "VALUES(@channel_id,@start_time,@end_time,@title,@description,@category)",
                       -1, &insert, nullptr);
    for (const auto& programme : programmes) {
      sqlite3_bind_text(insert, 1, programme.channel_id.data(), static_cast<int>(programme.channel_id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, programme.start_time);
      sqlite3_bind_int64(insert, 3, programme.end_time);
      sqlite3_bind_text(insert, 4, programme.title.data(), static_cast<int>(programme.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, programme.description.data(), static_cast<int>(programme.description.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, programme.category.data(), static_cast<int>(programme.category.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    if (beside.joinable()) beside.join();

    state.PauseTiming();
    sqlite3_close(db);
    database.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(programmes.size()));
}

BENCHMARK(BM_StoreFloor)
    ->ArgNames({"channels", "gzip", "beside"})
    ->Args({1000, 0, 0})
    ->Args({1000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
