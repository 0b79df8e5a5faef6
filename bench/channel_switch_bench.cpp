// Live channel switching through playback sessions, as a viewer zaps: stop channel A's session,
// start channel B's, and wait until B's first segment can be fetched (the session's playlist lists
// it; the muxer writes a segment file whole when it closes it). The provider is this program's
// loopback server (bench/session_rig.h), whose channels move in real time: live HLS (a sliding
// window of one-second segments) and endless MPEG-TS streams (no burst), each with and without a
// one-connection rule (another channel asked for while the line is still counted for the one
// before is refused with 403).
//
//   channel_switch_bench [--switches N] [--profile]
//
// For each provider it prints the time until the session start returns and until the first
// segment can be fetched, median and p95 over N switches (default 15; one warm-up switch is not
// counted), and the first segment's length. --profile prints every diagnostic line of the sessions
// with its time since the switch began (set RADO_TRACE=1 as well to see the runs' own steps).
//
// The session manager, the media runner and the probe are the back end's own; the figures are wall
// times on a shared machine, so the load average is printed beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "host/log.h"
#include "session_rig.h"
#include "support/hls_checks.h"

namespace morvanta::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double At(const std::vector<double>& values, double q) { return Percentile(SortedTogether({values}), q); }

// The first segment the playlist lists, once its file is complete (the playlist names a segment
// only after the muxer has closed it).
std::optional<testing::HlsSegment> FetchableSegment(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder / "stream.m3u8", error)) return std::nullopt;
  const auto segments = testing::PlaylistSegments(folder / "stream.m3u8");
  if (segments.empty() || !fs::exists(folder / segments.front().name, error)) return std::nullopt;
  return segments.front();
}

struct Figures {
  std::vector<double> started, fetchable, first_length;
  int failures = 0;
};

Figures Zap(RealTimeChannels::Kind kind, bool one_connection, int switches, bool profile) {
  RealTimeChannels provider(kind, one_connection);
  SessionRig rig;
  auto& sessions = rig.sessions;
  std::atomic<Clock::time_point> switch_began{Clock::now()};
  std::mutex print;
  host::SetLogSinkForTests([&](std::string_view text) {
    if (!profile) return;
    const std::lock_guard lock(print);
    std::printf("    %+7.3f s  %.*s\n", Seconds(Clock::now() - switch_began.load()), static_cast<int>(text.size()),
                text.data());
  });

  auto request = [&](int channel) {
    live::RemuxRequest r;
    r.candidate_urls = {provider.Url(channel)};
    r.server_id = 1;
    r.stream_id = channel;
    r.live = true;
    r.connection_limit = one_connection ? 1 : 0;
    return r;
  };

  Figures figures;
  std::optional<std::string> current = sessions.Start(request(1), {}).session_id;
  for (int i = 0; i <= switches; ++i) {
    const int channel = 2 + i % 3;
    if (profile) std::printf("  switch %d to channel %d\n", i, channel);
    const auto began = Clock::now();
    switch_began = began;
    if (current) sessions.Stop(*current);
    const auto started = sessions.Start(request(channel), {});
    const auto returned = Clock::now();
    current = started.session_id;
    if (!started.session_id) {
      ++figures.failures;
      std::printf("  switch %d failed: %s\n", i, started.error.value_or("").c_str());
      continue;
    }
    const fs::path folder = rig.Folder(*started.session_id);
    std::optional<testing::HlsSegment> first;
    while (!(first = FetchableSegment(folder)) && Clock::now() - began < 30s) std::this_thread::sleep_for(10ms);
    const auto fetchable = Clock::now();
    if (!first) {
      ++figures.failures;
      continue;
    }
    if (i > 0) {  // the first switch warms the caches of the libraries and the machine
      figures.started.push_back(Seconds(returned - began));
      figures.fetchable.push_back(Seconds(fetchable - began));
      figures.first_length.push_back(first->extinf);
    }
    if (profile)
      std::printf("  switch %d: started %.3f s, first segment fetchable %.3f s, %.3f s long\n", i,
                  Seconds(returned - began), Seconds(fetchable - began), first->extinf);
    std::this_thread::sleep_for(1s);  // the viewer looks at the picture before zapping on
  }
  sessions.StopAll();
  host::SetLogSinkForTests({});
  if (one_connection) std::printf("  the provider refused %d request(s) while a line was held\n", provider.Refusals());
  return figures;
}

void Print(const char* name, const Figures& f) {
  if (f.fetchable.empty()) {
    std::printf("%-22s no switch succeeded (%d failed)\n", name, f.failures);
    return;
  }
  std::printf("%-22s started median %.2f s p95 %.2f s | first segment fetchable median %.2f s p95 %.2f s | "
              "first segment %.2f s | %zu switches, %d failed | %s\n",
              name, At(f.started, 0.5), At(f.started, 0.95), At(f.fetchable, 0.5),
              At(f.fetchable, 0.95), At(f.first_length, 0.5), f.fetchable.size(), f.failures,
              LoadAverage().c_str());
}

}  // namespace
}  // namespace morvanta::bench

int main(int argc, char** argv) {
  int switches = 15;
  bool profile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--switches" && i + 1 < argc) switches = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--profile") profile = true;
    else {
      std::fprintf(stderr, "usage: channel_switch_bench [--switches N] [--profile]\n");
      return 2;
    }
  }
  using morvanta::bench::Print;
  using morvanta::bench::Zap;
  using Kind = morvanta::bench::RealTimeChannels::Kind;
  Print("HLS, any streams", Zap(Kind::kHls, false, switches, profile));
  Print("HLS, one connection", Zap(Kind::kHls, true, switches, profile));
  Print("TS, any streams", Zap(Kind::kTs, false, switches, profile));
  Print("TS, one connection", Zap(Kind::kTs, true, switches, profile));
  return 0;
}
