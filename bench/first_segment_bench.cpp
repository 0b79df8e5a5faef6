// The first second of playback: how long after a session's start request its first segment is on
// disk and listed in its playlist, and how long that segment is. Each path is started afresh
// several times: a film (twelve seconds of H.264 and AAC with a key frame every second, served
// with byte ranges by a loopback file server) copied and transcoded, a live HLS channel of a
// loopback provider (bench/session_rig.h; a window of one-second segments moving in real time)
// copied and transcoded, and a live MPEG-TS stream sent in real time, copied.
//
//   first_segment_bench [--runs N]
//
// For each path it prints, median and range over N starts (default 8): the time until the session
// start returns, until the first segment is complete on disk (the muxer writes a segment file
// whole when it closes the segment), until the playlist lists it, and the first segment's length.
// A watcher thread looks at the HLS folder every 5 ms from the start request on. Wall times on a
// shared machine: the load average is printed beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "host/log.h"
#include "session_rig.h"
#include "support/hls_checks.h"
#include "support/loopback_file_server.h"

namespace morvanta::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// When the first session folder under `hls` shows each step, seen from `began`.
struct Sighting {
  std::optional<double> complete, listed, extinf;
};

Sighting Watch(const fs::path& hls, Clock::time_point began, const std::atomic<bool>& stop) {
  Sighting seen;
  while (!stop.load() && (!seen.complete || !seen.listed)) {
    std::error_code error;
    for (fs::directory_iterator it(hls, error), end; !error && it != end; it.increment(error)) {
      const fs::path folder = it->path();
      // The muxer writes a segment file whole when it closes the segment.
      if (!seen.complete && (fs::exists(folder / "seg00000.ts", error) || fs::exists(folder / "seg00000.m4s", error)))
        seen.complete = Seconds(Clock::now() - began);
      if (!seen.listed && fs::exists(folder / "stream.m3u8", error)) {
        const auto segments = testing::PlaylistSegments(folder / "stream.m3u8");
        if (!segments.empty()) {
          seen.listed = Seconds(Clock::now() - began);
          seen.extinf = segments.front().extinf;
        }
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return seen;
}

struct Path {
  const char* name;
  std::string url;
  bool live;
  bool transcode;
};

void Measure(SessionRig& rig, const Path& path, int runs) {
  std::vector<double> started, complete, listed, length;
  int failures = 0;
  for (int run = 0; run < runs; ++run) {
    live::RemuxRequest request;
    request.candidate_urls = {path.url};
    request.server_id = 1;
    request.stream_id = 40 + run;
    request.live = path.live;
    request.transcode = path.transcode;
    std::atomic<bool> stop{false}, done{false};
    const auto began = Clock::now();
    Sighting seen;
    std::thread watcher([&] {
      seen = Watch(rig.paths.hls_dir, began, stop);
      done = true;
    });
    const auto answer = rig.sessions.Start(request, {});
    const double returned = Seconds(Clock::now() - began);
    if (answer.session_id)
      for (int i = 0; i < 3000 && !done.load(); ++i) std::this_thread::sleep_for(10ms);
    stop = true;
    watcher.join();
    if (answer.session_id) rig.sessions.Stop(*answer.session_id);
    if (!answer.session_id || !seen.complete || !seen.listed) {
      ++failures;
      continue;
    }
    started.push_back(returned);
    complete.push_back(*seen.complete);
    listed.push_back(*seen.listed);
    length.push_back(seen.extinf.value_or(0));
  }
  auto figure = [](std::vector<double> values) {
    if (values.empty()) return std::string("-");
    std::sort(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s (%.2f-%.2f)", Percentile(values, 0.5), values.front(), values.back());
    return std::string(text);
  };
  std::printf("%-17s started %s | first segment on disk %s | listed %s | first segment %s | %zu runs, %d failed | %s\n",
              path.name, figure(started).c_str(), figure(complete).c_str(), figure(listed).c_str(),
              figure(length).c_str(), started.size(), failures, LoadAverage().c_str());
}

}  // namespace
}  // namespace morvanta::bench

int main(int argc, char** argv) {
  using namespace morvanta;
  int runs = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: first_segment_bench [--runs N]\n");
      return 2;
    }
  }
  host::SetLogSinkForTests([](std::string_view) {});  // the sessions' diagnostics are not the figures
  const std::filesystem::path film = testing::MediaFixtures::SubtitledFilmMkv();
  testing::LoopbackFileServer files(film.parent_path());
  bench::RealTimeChannels channels(bench::RealTimeChannels::Kind::kHls, false);
  bench::RealTimeChannels stream(bench::RealTimeChannels::Kind::kTs, false);
  bench::SessionRig rig;
  const std::string film_url = files.Url("/movie/viewer/secret/" + film.filename().string());
  const bench::Path paths[] = {
      {"film copy", film_url, false, false},
      {"film transcode", film_url, false, true},
      {"live copy", channels.Url(7), true, false},
      {"live transcode", channels.Url(8), true, true},
      {"live TS copy", stream.Url(9), true, false},
  };
  for (const auto& path : paths) bench::Measure(rig, path, runs);
  host::SetLogSinkForTests({});
  return 0;
}
