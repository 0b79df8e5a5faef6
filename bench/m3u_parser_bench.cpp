// Parses a generated playlist of 1,000,000 entries from a file: entries per second on one core,
// and how far the resident memory grows while parsing (it must not grow with the playlist).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "providers/m3u_parser.h"

namespace {

constexpr int kEntries = 1'000'000;

// Resident memory of this process in KiB, from /proc/self/statm.
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::filesystem::path PlaylistPath() {
  return std::filesystem::temp_directory_path() / ("m3u_bench_" + std::to_string(getpid()) + ".m3u");
}

// A playlist shaped like a provider's "get.php" output, written once per run.
const std::filesystem::path& Playlist() {
  static const std::filesystem::path path = [] {
    auto file = PlaylistPath();
    std::ofstream out(file, std::ios::binary);
    out << "#EXTM3U x-tvg-url=\"http://epg.example.com/guide.xml.gz\"\r\n";
    for (int i = 0; i < kEntries; ++i) {
      const std::string id = std::to_string(i);
      out << "#EXTINF:-1 tvg-id=\"channel" << id << ".us\" tvg-name=\"US: Channel " << id
          << " FHD\" tvg-logo=\"http://logos.example.com/picons/" << id << ".png\" group-title=\"USA | Group "
          << i % 97 << "\",US: Channel " << id << " FHD\r\n"
          << "http://provider.example.com:8080/live/someuser/somepass/" << id << ".ts\r\n";
    }
    return file;
  }();
  return path;
}

void BM_ParsePlaylistFile(benchmark::State& state) {
  const auto& path = Playlist();
  long growth = 0;
  std::size_t names = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    const long before = ResidentKiB();
    long count = 0;
    for (const auto& entry : morvanta::providers::M3uParser::Parse(in)) {
      names += entry.name.size();
      if ((++count & 0xFFFF) == 0) growth = std::max(growth, ResidentKiB() - before);
    }
    growth = std::max(growth, ResidentKiB() - before);
    if (count != kEntries) state.SkipWithError("wrong number of entries");
  }
  benchmark::DoNotOptimize(names);
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(path)));
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_ParsePlaylistFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(PlaylistPath());
  return 0;
}
