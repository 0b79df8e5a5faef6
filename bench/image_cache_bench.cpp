// Image-cache hits on a warm cache.
//
//   image_cache_bench [--pictures 10000] [--threads 8] [--lookups 20000]
//
// Fills a cache in a temporary folder with --pictures pictures (about 20 KB each, the size of a
// poster thumbnail) through a fetcher that needs no network, then --threads threads each look up
// --lookups random addresses of those pictures and read each body to its end. Reported: the
// latency of one lookup with its read (p50, p90, p99, max) and the lookups per second. The load
// average is printed with the figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "host/clock.h"
#include "library/image_cache.h"
#include "library/image_sources.h"
#include "support/temp_folder.h"

namespace {

using namespace morvanta;
using bench::LoadAverage;
using Clock = std::chrono::steady_clock;

// A picture of 20,000 bytes for any address, without any network.
class MadeUpPictures final : public library::IImageFetcher {
 public:
  library::ImageFetch Get(const std::string& address, std::stop_token) override {
    std::string bytes(20'000, 'p');
    std::copy(address.begin(), address.end(), bytes.begin());
    return {library::FetchOutcome::kFetched, library::FetchedImage{std::move(bytes), "image/jpeg"}};
  }
};

std::string Address(int i) { return "https://image.tmdb.org/t/p/w342/poster-" + std::to_string(i) + ".jpg"; }

}  // namespace

int main(int argc, char** argv) {
  int pictures = 10'000, threads = 8, lookups = 20'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--pictures") pictures = std::stoi(argv[i + 1]);
    else if (flag == "--threads") threads = std::stoi(argv[i + 1]);
    else if (flag == "--lookups") lookups = std::stoi(argv[i + 1]);
  }

  testing::TempFolder folder;
  MadeUpPictures fetcher;
  library::ImageSources sources(library::ImageSourceList::Default());
  host::SystemClock clock;
  library::ImageCache cache(folder / "image-cache", fetcher, sources, library::ImageCacheLimits{}, clock);

  const auto fill_start = Clock::now();
  for (int i = 0; i < pictures; ++i) {
    if (cache.Get(Address(i), {}).outcome != library::ImageOutcome::kReady) {
      std::cerr << "picture " << i << " was not stored\n";
      return 1;
    }
  }
  const auto stats = cache.Stats();
  std::printf("warm cache: %d files, %lld bytes, filled in %.1f s\n", stats.file_count,
              static_cast<long long>(stats.total_bytes),
              std::chrono::duration<double>(Clock::now() - fill_start).count());
  std::cout << "before: " << LoadAverage() << "\n";

  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      std::uniform_int_distribution<int> pick(0, pictures - 1);
      auto& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(lookups));
      std::vector<char> buffer(65'536);
      for (int i = 0; i < lookups; ++i) {
        const std::string address = Address(pick(random));
        const auto begin = Clock::now();
        auto lookup = cache.Get(address, {});
        std::size_t read = 0;
        if (lookup.body)
          while (const std::size_t count = lookup.body->Read(buffer, {})) read += count;
        lookup.body.reset();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        if (lookup.outcome != library::ImageOutcome::kReady || read != 20'000) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const auto all = bench::SortedTogether(latencies);
  auto at = [&](double q) { return bench::Percentile(all, q); };
  std::printf("%d threads × %d hits: p50 %.1f µs, p90 %.1f µs, p99 %.1f µs, max %.1f µs; %.0f hits/s; %d failures "
              "(target p50 < 1 ms)\n",
              threads, lookups, at(0.5), at(0.9), at(0.99), all.back(), static_cast<double>(all.size()) / seconds,
              failures.load());
  std::cout << "after: " << LoadAverage() << "\n";
  return failures.load() == 0 ? 0 : 1;
}
