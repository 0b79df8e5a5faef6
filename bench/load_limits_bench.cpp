// The back-end executable under hostile providers and busy or idle clients. It starts the binary
// with a fresh data folder, runs each scenario against it, and prints per scenario the growth of
// the process's peak resident memory, its thread and descriptor counts at their peak, the worst
// time of GET /health (asked every 25 ms meanwhile by a process of its own), and whether the
// process survived:
//
//   load_limits_bench [--bomb-mib N]
//
// Scenarios: the idle server (what the machine gives by itself); an API reply and a playlist
// that decode to N MiB (default 1024) from about N KiB; a playlist that grows about 20 times when
// rewritten; 2,000 unsigned segment requests; 400 signed segment requests to a provider that
// never answers them; 40 requests waiting on a provider that never answers; 1,000 connections
// that send nothing (and the count 12 s later); 50 request heads of 1 MiB. Under each line, what
// the scenario's requests were answered. MORVANTA_BENCH_BINARY names another build of the back
// end to measure (for figures before a change).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_figures.h"
#include "support/fake_live_hls.h"
#include "support/fake_provider.h"
#include "support/playback_backend.h"
#include "support/loopback_http_client.h"
#include "support/process_status.h"
#include "support/running_backend.h"

namespace {

using namespace morvanta;
using namespace morvanta::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// `mib` MiB of zeros, gzip-compressed piece by piece.
std::string GzipZeros(std::size_t mib) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '0');
  std::string out;
  std::vector<unsigned char> piece(1 << 16);
  for (std::size_t i = 0; i < mib; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    const int flush = i + 1 == mib ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<uInt>(piece.size());
      deflate(&stream, flush);
      out.append(reinterpret_cast<char*>(piece.data()), piece.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

FakeReply Bomb(const std::string& compressed, std::string type) {
  FakeReply reply = FakeReply::Text(compressed, std::move(type));
  reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

long Descriptors(int pid) {
  long count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

bool Alive(int pid) { return ::kill(pid, 0) == 0 && ProcessStatusKib("VmRSS", pid) > 0; }

// "200 x3, 503 x2": how often each status came (0: no reply).
std::string Tally(const std::vector<int>& statuses) {
  std::map<int, int> counts;
  for (int status : statuses) ++counts[status];
  std::string text;
  for (const auto& [status, count] : counts)
    text += (text.empty() ? "" : ", ") + std::to_string(status) + " x" + std::to_string(count);
  return text;
}

// Asks GET /health on `port` every 25 ms and prints each answer as "<start> <status> <took>"
// (the steady clock's nanoseconds when it was asked, microseconds taken) until its output closes.
// It runs as a process of its own: this program's own threads (its fake providers start one per
// connection) would otherwise delay the probes as much as the server does.
int Probe(int port) {
  std::signal(SIGPIPE, SIG_DFL);
  for (;;) {
    const auto start = Clock::now();
    const int status = SendHttp(port, {.target = "/health", .timeout = 30s}).status;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::printf("%lld %d %lld\n", static_cast<long long>(start.time_since_epoch().count()), status,
                static_cast<long long>(took));
    if (std::fflush(stdout) != 0) return 0;
    std::this_thread::sleep_for(25ms);
  }
}

// The probing process (this program started again with --probe) and its answers: the worst time
// and the failures of the probes asked between Open and Close.
class HealthProbe {
 public:
  explicit HealthProbe(int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const char* arguments[] = {"load_limits_bench", "--probe", port_text.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(arguments));
      ::_exit(127);
    }
    ::close(out[1]);
    input_ = ::fdopen(out[0], "r");
    reader_ = std::thread([this] { Read(); });
  }
  ~HealthProbe() {
    ::kill(pid_, SIGKILL);
    reader_.join();
    std::fclose(input_);
    ::waitpid(pid_, nullptr, 0);
  }
  void Open() {
    std::lock_guard lock(mutex_);
    from_ = Clock::now();
    worst_us_ = 0;
    worst_at_ = 0;
    failed_ = 0;
  }
  struct Figures {
    double worst_ms = 0;
    double worst_at = 0;  // when the worst probe was asked, in seconds after Open
    int failed = 0;
  };
  // Once every probe asked before now has answered.
  Figures Close() {
    const auto until = Clock::now();
    std::unique_lock lock(mutex_);
    answered_.wait_for(lock, 60s, [&] { return ended_ || last_start_ > until; });
    from_ = Clock::time_point::max();
    return {worst_us_ / 1000.0, worst_at_, failed_};
  }

 private:
  void Read() {
    long long start = 0, took = 0;
    int status = 0;
    while (std::fscanf(input_, "%lld %d %lld", &start, &status, &took) == 3) {
      std::lock_guard lock(mutex_);
      last_start_ = Clock::time_point(Clock::duration(start));
      if (last_start_ >= from_) {
        if (took > worst_us_) worst_at_ = std::chrono::duration<double>(last_start_ - from_).count();
        worst_us_ = std::max(worst_us_, took);
        if (status != 200) ++failed_;
      }
      answered_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    answered_.notify_all();
  }
  int pid_ = -1;
  FILE* input_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable answered_;
  Clock::time_point from_ = Clock::time_point::max();
  Clock::time_point last_start_;
  long long worst_us_ = 0;
  double worst_at_ = 0;  // seconds after Open
  int failed_ = 0;
  bool ended_ = false;
};

// Runs `scenario` while /health is timed and the process is watched; prints one line, and the
// scenario's own note (what its requests were answered) under it.
void Measure(const std::string& name, RunningBackend& backend, HealthProbe& health,
             const std::function<std::string()>& scenario) {
  const int pid = backend.process().Pid();
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // the peak starts again from now
  const long resident = ProcessStatusKib("VmRSS", pid);
  std::atomic<bool> done{false};
  std::atomic<long> threads{0}, descriptors{0};
  std::thread watcher([&] {
    while (!done) {
      threads = std::max(threads.load(), ProcessStatusKib("Threads", pid));
      descriptors = std::max(descriptors.load(), Descriptors(pid));
      std::this_thread::sleep_for(10ms);
    }
  });
  health.Open();
  const auto start = Clock::now();
  const std::string note = scenario();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto probes = health.Close();
  done = true;
  watcher.join();
  const long peak = ProcessStatusKib("VmHWM", pid);
  std::printf(
      "%-38s peak growth %6ld MiB  threads %4ld  descriptors %5ld  /health worst %8.1f ms (at %.1f s)%s  %s  (%.1f s)\n",
      name.c_str(), std::max(0L, peak - resident) / 1024, threads.load(), descriptors.load(), probes.worst_ms,
      probes.worst_at, probes.failed ? (" (" + std::to_string(probes.failed) + " failed)").c_str() : "",
      Alive(pid) ? "alive" : "DEAD", seconds);
  if (!note.empty()) std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
}

// Runs `count` calls of `call` on `clients` threads.
void Concurrently(int count, int clients, const std::function<void(int)>& call) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) call(i);
    });
  for (auto& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--probe") return Probe(std::stoi(argv[2]));
  std::size_t bomb_mib = 1024;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--bomb-mib") bomb_mib = std::stoul(argv[i + 1]);
  std::printf("%s; binary %s\n", bench::LoadAverage().c_str(),
              std::getenv("MORVANTA_BENCH_BINARY") ? std::getenv("MORVANTA_BENCH_BINARY") : "(this build)");

  FakeProvider provider;
  PlaybackBackend playback;
  FakeLiveHls& live = playback.provider();
  RunningBackend& backend = playback.backend();
  const int port = backend.port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto player_get = [&](const std::string& target, std::chrono::milliseconds timeout = 60s) {
    return SendHttp(port, {.target = target, .timeout = timeout, .host = host});
  };
  auto token_get = [&](const std::string& target) {
    return SendHttp(port, {.target = target, .headers = {{"X-RADO-Token", backend.token()}}, .timeout = 60s,
                           .host = host});
  };
  HealthProbe health(port);
  auto status_note = [](const HttpResult& reply) {
    return "answered " + std::to_string(reply.status) + " (" + std::to_string(reply.body.size()) + " bytes)";
  };

  // The figures of an idle server first: on a loaded machine /health is slow by itself.
  Measure("idle (for comparison)", backend, health, [] {
    std::this_thread::sleep_for(2s);
    return std::string();
  });

  const std::string bomb = GzipZeros(bomb_mib);
  std::printf("bomb: %zu MiB from %zu KiB\n", bomb_mib, bomb.size() >> 10);
  provider.Route("/player_api.php", Bomb(bomb, "application/json"));
  provider.Route("/get.php", Bomb(bomb, "audio/x-mpegurl"));
  Measure("API reply bomb", backend, health, [&] {
    return status_note(backend.Post(
        "/api/sources/detect", Json{{"address", provider.BaseUrl()}, {"username", "u"}, {"password", "p"}}.dump()));
  });
  if (!Alive(backend.process().Pid())) return 1;
  Measure("playlist bomb", backend, health, [&] {
    return status_note(
        backend.Post("/api/m3u/import-url", Json{{"url", provider.Url("/get.php?username=u&password=p")}}.dump()));
  });
  if (!Alive(backend.process().Pid())) return 1;

  // Channels of a playlist account on the live provider.
  const auto playlist_account = playback.AddPlaylistAccount();
  playback.StoreChannelAddress(playlist_account, 1, live.Url("/tv/many.m3u8"));
  playback.StoreChannelAddress(playlist_account, 2, live.Url("/tv/held.m3u8"));
  auto entry_of = [&](int channel) {
    const auto url = Json::parse(token_get("/api/streams/signed/live/" + std::to_string(channel) +
                                           "?server_id=" + std::to_string(playlist_account))
                                     .body)
                         .value("url", "");
    return playback.Target(url);
  };

  std::string many = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  while (many.size() < (7u << 20)) many += "#EXTINF:1,\ns.ts\n";
  live.Route("/tv/many.m3u8", {200, "application/vnd.apple.mpegurl", {}, many});
  const std::string many_entry = entry_of(1);
  Measure("playlist growing when rewritten", backend, health, [&] { return status_note(player_get(many_entry)); });

  Measure("2000 unsigned segment requests", backend, health, [&] {
    std::vector<int> statuses(2000);
    Concurrently(2000, 64, [&](int i) {
      statuses[static_cast<std::size_t>(i)] =
          player_get("/api/streams/segment?u=aHR0cDovL3g&e=" + std::to_string(i) + "&t=00").status;
    });
    return "answered " + Tally(statuses);
  });

  live.Route("/tv/held.m3u8", {200, "application/vnd.apple.mpegurl", {}, "#EXTM3U\n#EXTINF:1,\nheld.ts\n"});
  live.Route("/tv/held.ts", {200, "video/mp2t", {}, "", LiveReply::Mode::kStallHeaders});
  std::string segment;  // the last address in the held channel's playlist
  std::istringstream held_playlist(player_get(entry_of(2)).body);
  for (std::string line; std::getline(held_playlist, line);)
    if (!line.empty() && line[0] != '#') segment = line;
  if (segment.empty()) {
    std::printf("the held channel's playlist names no segment\n");
    return 1;
  }
  const std::string segment_target = playback.Target(segment);
  Measure("400 signed segments, provider silent", backend, health, [&] {
    std::vector<int> open(400, -1);
    Concurrently(400, 32, [&](int i) {
      open[static_cast<std::size_t>(i)] = SendAndKeepOpen(port, {.target = segment_target, .host = host});
    });
    std::this_thread::sleep_for(2s);
    std::vector<int> statuses;
    for (int fd : open) {
      pollfd answered{fd, POLLIN, 0};
      statuses.push_back(fd < 0 ? -1 : ::poll(&answered, 1, 0) == 1 ? ReadReply(fd, 1s).status : 0);
      if (fd >= 0) ::close(fd);
    }
    return "after 2 s: " + Tally(statuses) + " (-1: not connected, 0: still waiting); the provider was asked " +
           std::to_string(live.RequestCount("/tv/held.ts")) + " times";
  });

  // An Xtream account whose provider never answers.
  const auto silent_id = playback.AddXtreamAccount();
  live.Route("/player_api.php", {200, "application/json", {}, "", LiveReply::Mode::kStallHeaders});
  Measure("40 requests on a silent provider", backend, health, [&] {
    std::vector<int> waiting;
    for (int i = 0; i < 40; ++i)
      waiting.push_back(SendAndKeepOpen(port, {.target = "/api/streams/line-status?server_id=" + std::to_string(silent_id),
                                               .headers = {{"X-RADO-Token", backend.token()}},
                                               .host = host}));
    std::this_thread::sleep_for(3s);
    const auto start = Clock::now();
    const int status = token_get("/api/profiles").status;
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    for (int fd : waiting) ::close(fd);
    char note[96];
    std::snprintf(note, sizeof note, "GET /api/profiles meanwhile: %d in %.1f ms", status, took);
    return std::string(note);
  });

  Measure("1000 connections sending nothing", backend, health, [&] {
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(ConnectLoopback(port));
    std::this_thread::sleep_for(2s);
    const long held = Descriptors(backend.process().Pid());
    std::this_thread::sleep_for(10s);
    const long later = Descriptors(backend.process().Pid());
    for (int fd : idle)
      if (fd >= 0) ::close(fd);
    return "descriptors after 2 s: " + std::to_string(held) + ", after 12 s: " + std::to_string(later);
  });

  Measure("50 request heads of 1 MiB", backend, health, [&] {
    std::vector<int> statuses(50);
    Concurrently(50, 50, [&](int i) {
      statuses[static_cast<std::size_t>(i)] =
          SendHttp(port, {.target = "/health", .headers = {{"X-Padding", std::string(1 << 20, 'a')}}, .timeout = 30s,
                          .host = host})
              .status;
    });
    return "answered " + Tally(statuses);
  });
  return Alive(backend.process().Pid()) ? 0 : 1;
}
