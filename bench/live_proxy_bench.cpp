// The live proxy on loopback. This process runs a fake provider that serves a playlist of eight
// 3 MB segments and the clients; the proxy being measured runs in a process of its own, so its
// memory and CPU figures are its own:
//
//   live_proxy_bench [--shared | [--provider-cpus 6,7] [--proxy-cpus 0-5] [--client-cpus 0-5]]
//       starts this program again as the proxy ("--serve": the proxy's services on the real server
//       adapter, with a playlist route and a segment route) and measures it. The provider stands
//       for a server on another machine: unless told otherwise it runs on a quarter of the CPUs
//       (the last ones, at least one) and the clients and the proxy share the rest, so the
//       direct fetches, too, cross from one CPU to another, as the proxied ones do. --shared puts
//       all three on every CPU; the --*-cpus options place each (an option left out: every CPU,
//       or for the provider the clients' CPUs);
//   live_proxy_bench --real [same placement options]
//       starts the back-end executable with a fresh data folder and an Xtream account on the fake
//       provider, and measures its own live routes: the channel's signed live address, then the
//       segment addresses of the playlist it answers;
//   live_proxy_bench --proxy <playlist url> [--pid <server pid>] [--provider-port <port>]
//       measures a server that is already running: <playlist url> is a playlist address on it
//       (e.g. a channel's signed live address) whose provider address is this program's fake
//       playlist, "http://127.0.0.1:<provider port>/big/index.m3u8" (every other path ending in
//       ".m3u8" answers the same playlist). The segment addresses are taken from the playlist the
//       server answers; with --pid the server's memory and CPU are read from /proc.
//
// Reports, for one client fetching the same segments directly and through the proxy (in turn, so
// that both paths see the same load), time to first byte (p50, p99), throughput (whole fetches,
// one after the other; and, to tell the body's rate from the cost of starting a fetch, from each
// fetch's first byte to its last), the proxy's CPU per GiB and the ratio of the proxied
// throughput to the direct one; then 64 concurrent clients with
// the health route's latency meanwhile and the proxy's memory per stream; then the proxy's
// resident memory over 10,000 segment requests (--requests changes the count); and the rewrite
// time of a 1,000-line playlist. --single-only stops after the one-client figures (for profiling
// the proxy on that path alone).
// Each phase prints the machine's load average, since figures taken on a loaded machine say
// little.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/allocator.h"
#include "host/clock.h"
#include "live/playlist_rewriter.h"
#include "live/stream_token_signer.h"
#include "support/catalogue_backend.h"
#include "support/fake_live_hls.h"
#include "support/live_proxy_harness.h"
#include "support/loopback_http_client.h"
#include "support/playback_backend.h"
#include "support/streamed_reply_reader.h"

namespace {

using namespace morvanta;
namespace mt = morvanta::testing;
using Clock = std::chrono::steady_clock;
constexpr int kSegments = 8;
constexpr std::size_t kSegmentBytes = 3u << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return "load " + one + " " + five;
}

// Memory and CPU of another process, read from /proc.
class ProcessFigures {
 public:
  explicit ProcessFigures(int pid) : pid_(pid) {}
  bool Known() const { return pid_ > 0; }
  // Resident memory in KiB, 0 when unknown.
  long ResidentKiB() const {
    if (!Known()) return 0;
    std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
  }
  // User and system CPU seconds so far.
  double CpuSeconds() const {
    if (!Known()) return 0;
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; fields >> field; ++i) {  // field 3 is the state
      if (i == 14) user = std::stol(field);
      if (i == 15) {
        system = std::stol(field);
        break;
      }
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  int pid_;
};

// "1,3" or "2-5" into a CPU set; false when the list does not read.
bool ParseCpus(std::string_view list, cpu_set_t& set) {
  CPU_ZERO(&set);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    int first = 0, last = 0;
    const auto dash = item.find('-');
    auto number = [](std::string_view text, int& value) {
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      return error == std::errc() && end == text.data() + text.size() && value >= 0 && value < CPU_SETSIZE;
    };
    if (!number(item.substr(0, dash), first)) return false;
    last = first;
    if (dash != std::string_view::npos && !number(item.substr(dash + 1), last)) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// Moves every thread of the process `pid` (0: this one) to `cpus`; threads made later inherit
// their maker's set. Passes are repeated until one finds every thread already there, so that a
// thread made during a pass by a thread not yet moved is moved too.
void PinThreads(const cpu_set_t& cpus, int pid = 0) {
  const std::string tasks = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : std::string("/proc/self/task");
  for (bool moved = true; moved;) {
    moved = false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const int tid = std::atoi(task.path().filename().c_str());
      cpu_set_t now;
      if (::sched_getaffinity(tid, sizeof now, &now) == 0 && CPU_EQUAL(&now, &cpus)) continue;
      if (::sched_setaffinity(tid, sizeof cpus, &cpus) == 0) moved = true;
    }
  }
}

std::string CpuList(const cpu_set_t& cpus) {
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

// This program started again as the proxy under measurement; it prints the signed playlist
// address of the provider's playlist and serves until its standard input closes.
class ProxyProcess {
 public:
  ProxyProcess(const std::string& provider_playlist, const std::optional<cpu_set_t>& cpus) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      if (cpus) ::sched_setaffinity(0, sizeof *cpus, &*cpus);
      const char* arguments[] = {"live_proxy_bench", "--serve", provider_playlist.c_str(), nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(arguments));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(from_child[0]);
    if (!line.starts_with("playlist ")) throw std::runtime_error("the proxy process did not start");
    playlist_ = line.substr(9);
  }
  ~ProxyProcess() {
    ::close(input_);
    ::waitpid(pid_, nullptr, 0);
  }
  int Pid() const { return pid_; }
  const std::string& Playlist() const { return playlist_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  std::string playlist_;
};

int Serve(const std::string& provider_playlist) {
  mt::LiveProxyHarness harness;
  std::printf("playlist %s\n", harness.PlaylistUrl(provider_playlist).c_str());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

// "http://127.0.0.1:<port><target>".
struct LocalAddress {
  int port = 0;
  std::string target;
};

std::optional<LocalAddress> Local(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  LocalAddress address;
  auto [end, error] = std::from_chars(url.data(), url.data() + url.size(), address.port);
  if (error != std::errc()) return std::nullopt;
  address.target = std::string(url.substr(static_cast<std::size_t>(end - url.data())));
  if (address.target.empty()) address.target = "/";
  return address;
}

struct Fetch {
  bool ok = false;
  double first_byte_ms = 0;
  double rest_ms = 0;  // from the first byte to the last
  std::size_t bytes = 0;
};

Fetch Get(int port, const std::string& target) {
  Fetch fetch;
  const auto start = Clock::now();
  try {
    mt::StreamedReplyReader reader(port, target, /*keep_body=*/false);
    if (!reader.ReadBodyAtLeast(1, std::chrono::seconds(30))) return fetch;
    fetch.first_byte_ms = Ms(Clock::now() - start);
    reader.ReadToEnd(std::chrono::seconds(60));
    fetch.rest_ms = Ms(Clock::now() - start) - fetch.first_byte_ms;
    fetch.ok = reader.Status() == 200 && reader.Complete() && reader.BodySize() == kSegmentBytes;
    fetch.bytes = reader.BodySize();
  } catch (const std::exception&) {
  }
  return fetch;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

struct Run {
  std::vector<double> first_byte;
  double seconds = 0, proxy_cpu = 0;
  double rest_ms = 0;  // the fetches' time from their first byte to their last
  std::size_t bytes = 0;
  int errors = 0;
};

// Fetches `count` segments on each path, one after the other and alternating (the first path's
// fetch i, then the second's), so that both see the same load on a machine whose load changes
// from second to second. A path's time is the sum of its own fetches' times; the proxy's CPU is
// counted over the whole run and charged to the second path (the proxy is idle during the first).
std::pair<Run, Run> Interleaved(int count, const ProcessFigures& proxy, const std::function<LocalAddress(int)>& first,
                                const std::function<LocalAddress(int)>& second) {
  std::pair<Run, Run> runs;
  const double cpu = proxy.CpuSeconds();
  auto fetch_into = [](Run& run, const LocalAddress& address) {
    const Fetch fetch = Get(address.port, address.target);
    if (!fetch.ok) ++run.errors;
    run.first_byte.push_back(fetch.first_byte_ms);
    run.bytes += fetch.bytes;
    run.rest_ms += fetch.rest_ms;
    run.seconds += (fetch.first_byte_ms + fetch.rest_ms) / 1000.0;
  };
  for (int i = 0; i < count; ++i) {
    fetch_into(runs.first, first(i));
    fetch_into(runs.second, second(i));
  }
  runs.second.proxy_cpu = proxy.CpuSeconds() - cpu;
  return runs;
}

double Throughput(const Run& run) { return run.bytes / 1048576.0 / run.seconds; }

void Report(const char* name, const Run& run, bool with_cpu) {
  std::printf("%-8s first byte p50 %6.2f ms  p99 %6.2f ms  throughput %7.1f MiB/s (after the first byte %7.1f MiB/s)",
              name, Percentile(run.first_byte, 0.5), Percentile(run.first_byte, 0.99), Throughput(run),
              run.bytes / 1048576.0 / (run.rest_ms / 1000.0));
  if (with_cpu) std::printf("  proxy CPU %5.2f s per GiB", run.proxy_cpu / (run.bytes / 1073741824.0));
  std::printf("  errors %d  (%s)\n", run.errors, LoadAverage().c_str());
  std::fflush(stdout);
}

void RewriteTime() {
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
    size += live::PlaylistRewriter::Rewrite(playlist, "http://tv.example:8080/live/u/p/1.m3u8", mapper)->size();
  std::printf("rewrite of a 1,000-line playlist: %.3f ms (%zu bytes out)  (%s)\n", Ms(Clock::now() - start) / kRounds,
              size / kRounds, LoadAverage().c_str());
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: live_proxy_bench [--real] [--single-only] [--shared | [--provider-cpus LIST] [--proxy-cpus LIST]"
               " [--client-cpus LIST]] [--requests N]\n"
               "       live_proxy_bench --proxy PLAYLIST_URL [--pid PID] [--provider-port PORT] [--client-cpus LIST]"
               " [--requests N] [--single-only]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The proxy process is set up as the back end sets itself up.
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    host::LimitAllocatorArenas();
    return Serve(argv[2]);
  }
  std::optional<std::string> proxy_url;
  int proxy_pid = 0, provider_port = 0, requests = 10'000;
  bool real = false, single_only = false, shared = false;
  std::optional<cpu_set_t> proxy_cpus, client_cpus, provider_cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--real") {
      real = true;
      continue;
    }
    if (option == "--single-only") {
      single_only = true;
      continue;
    }
    if (option == "--shared") {
      shared = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    cpu_set_t set;
    if (option == "--proxy") {
      proxy_url = value;
    } else if (option == "--pid") {
      proxy_pid = std::atoi(value.c_str());
    } else if (option == "--provider-port") {
      provider_port = std::atoi(value.c_str());
    } else if (option == "--requests" && std::atoi(value.c_str()) > 500) {
      requests = std::atoi(value.c_str());
    } else if (option == "--proxy-cpus" && ParseCpus(value, set)) {
      proxy_cpus = set;
    } else if (option == "--client-cpus" && ParseCpus(value, set)) {
      client_cpus = set;
    } else if (option == "--provider-cpus" && ParseCpus(value, set)) {
      provider_cpus = set;
    } else {
      return Usage();
    }
  }
  if (real && proxy_url) return Usage();
  if (shared && (proxy_cpus || client_cpus || provider_cpus)) return Usage();
  cpu_set_t every_cpu;
  ::sched_getaffinity(0, sizeof every_cpu, &every_cpu);
  // The provider stands for a server on another machine, whose work takes none of this machine's
  // CPUs: unless told otherwise it gets a quarter of them (at least one), and the clients and the
  // proxy share the rest. Sharing every CPU with them, a provider on loopback is woken on the CPU
  // of the thread that wrote to it and sends its whole segment there before that thread runs
  // again, which a real provider never does (--shared measures that placement all the same).
  if (!shared && !proxy_url && !proxy_cpus && !client_cpus && !provider_cpus && CPU_COUNT(&every_cpu) >= 2) {
    cpu_set_t provider_set, rest = every_cpu;
    CPU_ZERO(&provider_set);
    for (int cpu = CPU_SETSIZE - 1, left = std::max(1, CPU_COUNT(&every_cpu) / 4); cpu >= 0 && left > 0; --cpu)
      if (CPU_ISSET(cpu, &every_cpu)) {
        CPU_SET(cpu, &provider_set);
        CPU_CLR(cpu, &rest);
        --left;
      }
    provider_cpus = provider_set;
    client_cpus = proxy_cpus = rest;
  }
  if (provider_cpus)
    std::printf("placement: provider on CPUs %s, clients on %s, proxy on %s\n", CpuList(*provider_cpus).c_str(),
                CpuList(client_cpus ? *client_cpus : every_cpu).c_str(),
                CpuList(proxy_cpus ? *proxy_cpus : every_cpu).c_str());
  else
    std::printf("placement: provider, clients and proxy all on CPUs %s\n", CpuList(every_cpu).c_str());

  RewriteTime();

  // The back end started here inherits this process's CPUs: the proxy's first (it is moved to
  // them below when the provider has CPUs of its own).
  if (real && proxy_cpus) ::sched_setaffinity(0, sizeof *proxy_cpus, &*proxy_cpus);
  // The provider's threads (its acceptor and the threads the acceptor makes) are made on its own
  // CPUs when it has any.
  if (provider_cpus) ::sched_setaffinity(0, sizeof *provider_cpus, &*provider_cpus);
  std::optional<mt::PlaybackBackend> backend;
  std::optional<mt::FakeLiveHls> own_provider;
  if (real)
    backend.emplace();
  else
    own_provider.emplace(provider_port);
  if (real && provider_cpus) PinThreads(proxy_cpus ? *proxy_cpus : every_cpu, backend->backend().process().Pid());
  // This thread (and the clients it makes) moves to the clients' CPUs; when the provider has no
  // CPUs of its own, every thread of this process does, the provider's included.
  if (provider_cpus)
    ::sched_setaffinity(0, sizeof(cpu_set_t), client_cpus ? &*client_cpus : &every_cpu);
  else if (client_cpus)
    PinThreads(*client_cpus);
  mt::FakeLiveHls& provider = real ? backend->provider() : *own_provider;
  std::mt19937_64 random(7);
  std::vector<LocalAddress> direct;
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; i < kSegments; ++i) {
    std::string bytes(kSegmentBytes, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    const std::string path = "/big/seg-" + std::to_string(i) + ".ts";
    provider.Route(path, mt::LiveReply{200, "video/mp2t", {}, std::move(bytes), mt::LiveReply::Mode::kWhole});
    direct.push_back({provider.Port(), path});
    playlist += "#EXTINF:4.000,\n" + provider.Url(path) + "\n";
  }
  provider.RoutePrefix("/", [playlist](const std::string& path) {
    if (!path.ends_with(".m3u8")) return mt::LiveReply{404, "text/plain", {}, "not found"};
    return mt::LiveReply{200, "application/vnd.apple.mpegurl", {}, playlist};
  });
  std::printf("provider playlist: %s\n", provider.Url("/big/index.m3u8").c_str());

  std::optional<ProxyProcess> child;
  if (real) {
    const auto account = backend->AddXtreamAccount();
    provider.Route(backend->ChannelPath(account, 1), mt::LiveReply{200, "application/vnd.apple.mpegurl", {}, playlist});
    const auto reply = backend->Get("/api/streams/signed/live/1?server_id=" + std::to_string(account));
    proxy_url = mt::JsonBody(reply).value("url", "");
    proxy_pid = backend->backend().process().Pid();
  } else if (!proxy_url) {
    child.emplace(provider.Url("/big/index.m3u8"), proxy_cpus);
    proxy_url = child->Playlist();
    proxy_pid = child->Pid();
  }
  const ProcessFigures proxy(proxy_pid);
  const auto entry = Local(*proxy_url);
  if (!entry) {
    std::fprintf(stderr, "the proxy's playlist address must begin with http://127.0.0.1:<port>\n");
    return 2;
  }
  const int proxy_port = entry->port;

  // The proxied segment addresses, as the proxy's own playlist names them.
  std::vector<LocalAddress> proxied;
  {
    const auto reply = mt::SendHttp(proxy_port, {.target = entry->target, .host = "127.0.0.1:" + std::to_string(proxy_port)});
    std::istringstream lines(reply.body);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.front() != '#')
        if (auto address = Local(line)) proxied.push_back(std::move(*address));
    if (reply.status != 200 || proxied.size() != kSegments) {
      std::fprintf(stderr, "the proxy answered %d to the playlist with %zu local segment lines (want %d):\n%s\n",
                   reply.status, proxied.size(), kSegments, reply.body.c_str());
      return 1;
    }
  }

  // Warm both paths, then one client, directly and through the proxy in turn.
  auto direct_at = [&](int i) { return direct[i % kSegments]; };
  auto proxied_at = [&](int i) { return proxied[i % kSegments]; };
  Interleaved(16, proxy, direct_at, proxied_at);
  const auto [direct_run, proxied_run] = Interleaved(200, proxy, direct_at, proxied_at);
  Report("direct", direct_run, false);
  Report("proxied", proxied_run, proxy.Known());
  std::printf("proxied/direct whole-fetch throughput %.2f\n", Throughput(proxied_run) / Throughput(direct_run));
  std::fflush(stdout);
  if (single_only) return 0;

  // 64 concurrent clients through the proxy, the health route asked meanwhile.
  {
    constexpr int kClients = 64, kEach = 8;
    std::atomic<int> errors{0};
    std::atomic<bool> done{false};
    std::vector<double> health_ms;
    long peak = 0;
    const long idle = proxy.ResidentKiB();
    std::thread health([&] {
      while (!done) {
        const auto start = Clock::now();
        const auto reply = mt::SendHttp(proxy_port, {.target = "/health"});
        if (reply.status != 200) ++errors;
        health_ms.push_back(Ms(Clock::now() - start));
        peak = std::max(peak, proxy.ResidentKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = Clock::now();
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
          // The clients share their CPUs with the health check's own thread, whose latency is
          // measured: they yield to it, as a player's process would not hold its CPU.
          ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
          for (int i = 0; i < kEach; ++i)
            if (!Get(proxied[(c + i) % kSegments].port, proxied[(c + i) % kSegments].target).ok) ++errors;
        });
    }
    done = true;
    health.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("64 clients: %d segments in %.1f s (%.1f MiB/s), errors %d, /health p50 %.1f ms worst %.1f ms",
                kClients * kEach, seconds, kClients * kEach * (kSegmentBytes / 1048576.0) / seconds, errors.load(),
                Percentile(health_ms, 0.5), Percentile(health_ms, 1.0));
    if (proxy.Known())
      std::printf(", proxy resident %.1f MiB idle, peak %.1f MiB: %.2f MiB per stream", idle / 1024.0, peak / 1024.0,
                  (peak - idle) / 1024.0 / kClients);
    std::printf("  (%s)\n", LoadAverage().c_str());
    std::fflush(stdout);
  }

  // The proxy's resident memory over `requests` segment requests, 16 clients at a time.
  {
    std::atomic<int> next{0}, errors{0};
    long after_500 = 0;
    std::mutex mutex;
    auto worker = [&] {
      for (int i; (i = next++) < requests;) {
        if (!Get(proxied[i % kSegments].port, proxied[i % kSegments].target).ok) ++errors;
        if (i == 500) {
          std::lock_guard lock(mutex);
          after_500 = proxy.ResidentKiB();
        }
      }
    };
    const auto start = Clock::now();
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 16; ++c) clients.emplace_back(worker);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d segments in %.1f s, errors %d", requests, seconds, errors.load());
    if (proxy.Known())
      std::printf(": proxy resident %.1f MiB after 500, %.1f MiB after %d (growth %.1f MiB)", after_500 / 1024.0,
                  proxy.ResidentKiB() / 1024.0, requests, (proxy.ResidentKiB() - after_500) / 1024.0);
    std::printf("  (%s)\n", LoadAverage().c_str());
  }
  return 0;
}
