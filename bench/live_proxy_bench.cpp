// The live proxy on loopback: a fake provider serves 3 MB segments; one client fetches the same
// segments directly and through the proxy (the real server adapter with the proxy's services).
// Reports time to first byte (p50, p99), throughput, CPU per gigabyte, 64 concurrent clients with
// the health route's latency meanwhile, memory per stream, resident memory over 10,000 segment
// requests, and the rewrite time of a 1,000-line playlist.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "live/playlist_rewriter.h"
#include "live/stream_token_signer.h"
#include "support/fake_live_hls.h"
#include "support/live_proxy_harness.h"
#include "support/loopback_http_client.h"
#include "support/streamed_reply_reader.h"

namespace {

using namespace morvanta;
using Clock = std::chrono::steady_clock;
constexpr int kSegments = 8;
constexpr std::size_t kSegmentBytes = 3u << 20;

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Fetch {
  bool ok = false;
  double first_byte_ms = 0;
  std::size_t bytes = 0;
};

Fetch Get(int port, const std::string& target) {
  Fetch fetch;
  const auto start = Clock::now();
  testing::StreamedReplyReader reader(port, target);
  if (!reader.ReadBodyAtLeast(1, std::chrono::seconds(30))) return fetch;
  fetch.first_byte_ms = Ms(Clock::now() - start);
  reader.ReadToEnd(std::chrono::seconds(60));
  fetch.ok = reader.Status() == 200 && reader.Complete() && reader.Body().size() == kSegmentBytes;
  fetch.bytes = reader.Body().size();
  return fetch;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

struct Run {
  std::vector<double> first_byte;
  double seconds = 0, cpu = 0;
  std::size_t bytes = 0;
  int errors = 0;
};

Run Sequential(int count, const std::function<std::pair<int, std::string>(int)>& target) {
  Run run;
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto [port, path] = target(i);
    const Fetch fetch = Get(port, path);
    if (!fetch.ok) ++run.errors;
    run.first_byte.push_back(fetch.first_byte_ms);
    run.bytes += fetch.bytes;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu = CpuSeconds() - cpu;
  return run;
}

void Report(const char* name, const Run& run) {
  std::printf("%-8s first byte p50 %6.2f ms  p99 %6.2f ms  throughput %7.1f MiB/s  CPU %5.2f s per GiB  errors %d\n",
              name, Percentile(run.first_byte, 0.5), Percentile(run.first_byte, 0.99),
              run.bytes / 1048576.0 / run.seconds, run.cpu / (run.bytes / 1073741824.0), run.errors);
}

}  // namespace

int main() {
  testing::FakeLiveHls provider;
  std::mt19937_64 random(7);
  for (int i = 0; i < kSegments; ++i) {
    std::string bytes(kSegmentBytes, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    provider.Route("/big/seg-" + std::to_string(i) + ".ts",
                   testing::LiveReply{200, "video/mp2t", {}, std::move(bytes), testing::LiveReply::Mode::kWhole});
  }
  testing::LiveProxyHarness harness;
  std::vector<std::string> proxied, direct;
  for (int i = 0; i < kSegments; ++i) {
    const std::string address = provider.Url("/big/seg-" + std::to_string(i) + ".ts");
    direct.push_back("/big/seg-" + std::to_string(i) + ".ts");
    proxied.push_back(harness.Target(harness.SegmentUrl(address)));
  }

  // Rewrite time of a 1,000-line playlist with signed proxy addresses.
  {
    host::SystemClock clock;
    live::StreamTokenSigner signer{std::string(64, 'a'), clock};
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:1\n";
    for (int i = 0; i < 499; ++i) playlist += "#EXTINF:2.000,\nseg-" + std::to_string(i) + ".ts?token=abcdef\n";
    const live::AddressMapper mapper = [&](const std::string& a) {
      return live::ProxyAddress::ForAddress(signer, "http://127.0.0.1:8765", a);
    };
    constexpr int kRounds = 200;
    const auto start = Clock::now();
    std::size_t size = 0;
    for (int i = 0; i < kRounds; ++i)
      size += live::PlaylistRewriter::Rewrite(playlist, "http://tv.example:8080/live/u/p/1.m3u8", mapper).size();
    std::printf("rewrite of a 1,000-line playlist: %.3f ms (%zu bytes out)\n", Ms(Clock::now() - start) / kRounds,
                size / kRounds);
  }

  // Warm both paths, then one client, directly and through the proxy.
  Sequential(16, [&](int i) { return std::pair{provider.Port(), direct[i % kSegments]}; });
  Sequential(16, [&](int i) { return std::pair{harness.Port(), proxied[i % kSegments]}; });
  Report("direct", Sequential(200, [&](int i) { return std::pair{provider.Port(), direct[i % kSegments]}; }));
  Report("proxied", Sequential(200, [&](int i) { return std::pair{harness.Port(), proxied[i % kSegments]}; }));

  // 64 concurrent clients through the proxy, the health route asked meanwhile.
  {
    constexpr int kClients = 64, kEach = 8;
    std::atomic<int> errors{0};
    std::atomic<bool> done{false};
    double worst_health = 0;
    long peak = 0;
    const long before = ResidentKiB();
    std::thread health([&] {
      while (!done) {
        const auto start = Clock::now();
        const auto reply = testing::SendHttp(harness.Port(), {.target = "/health"});
        if (reply.status != 200) ++errors;
        worst_health = std::max(worst_health, Ms(Clock::now() - start));
        peak = std::max(peak, ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = Clock::now();
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
          for (int i = 0; i < kEach; ++i)
            if (!Get(harness.Port(), proxied[(c + i) % kSegments]).ok) ++errors;
        });
    }
    done = true;
    health.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("64 clients: %d segments in %.1f s (%.1f MiB/s), errors %d, worst /health %.1f ms, "
                "memory %.2f MiB per stream above the idle level\n",
                kClients * kEach, seconds, kClients * kEach * (kSegmentBytes / 1048576.0) / seconds, errors.load(),
                worst_health, (peak - before) / 1024.0 / kClients);
  }

  // Resident memory over 10,000 segment requests, 16 clients at a time.
  {
    std::atomic<int> next{0}, errors{0};
    long after_500 = 0;
    std::mutex mutex;
    auto worker = [&] {
      for (int i; (i = next++) < 10'000;) {
        if (!Get(harness.Port(), proxied[i % kSegments]).ok) ++errors;
        if (i == 500) {
          std::lock_guard lock(mutex);
          after_500 = ResidentKiB();
        }
      }
    };
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 16; ++c) clients.emplace_back(worker);
    }
    std::printf("10,000 segments: resident %.1f MiB after 500, %.1f MiB after 10,000 (growth %.1f MiB), errors %d\n",
                after_500 / 1024.0, ResidentKiB() / 1024.0, (ResidentKiB() - after_500) / 1024.0, errors.load());
  }
  return 0;
}
