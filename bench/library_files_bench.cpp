// The library's file routes on the running back end.
//
//   library_files_bench [--posters 2000] [--clients 8] [--requests 2000] [--mib 1024] [--rounds 3]
//
// Starts the back-end executable with a fresh data folder (in the system's temporary folder),
// then:
//  1. places --posters cached pictures of 20 KB on disk and has --clients threads, each with its
//     own kept-alive connection, ask "GET /api/images" for --requests random ones of them; reports
//     the latency of one request to its last byte (p50, p90, p99) and the requests per second;
//  2. places one file of --mib MiB as a finished download and the same file (a hard link) under
//     "/hls", and times `curl -o /dev/null` of "/api/downloads/{id}/file" against "/hls/…",
//     alternating, --rounds times; reports the median rates.
// The server's resident memory is read from /proc. The load average is printed with the figures.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "data/database.h"
#include "host/http_client.h"
#include "host/http_client_factory.h"
#include "host/url.h"
#include "library/image_cache.h"
#include "support/running_backend.h"

namespace {

using namespace morvanta;
using bench::LoadAverage;
using bench::ResidentKib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Poster(int i) { return "https://image.tmdb.org/t/p/w342/poster-" + std::to_string(i) + ".jpg"; }

// `curl -s -o /dev/null -w %{speed_download} <url>` with an optional header: bytes per second.
std::optional<double> CurlRate(const std::string& url, const std::string& header) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execlp("curl", "curl", "-s", "-f", "-o", "/dev/null", "-w", "%{speed_download}", "-H", header.c_str(), url.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t count;
  while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(count));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::stod(out);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int posters = 2000, clients = 8, requests = 2000, rounds = 3;
  std::size_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--posters") posters = std::stoi(argv[i + 1]);
    else if (flag == "--clients") clients = std::stoi(argv[i + 1]);
    else if (flag == "--requests") requests = std::stoi(argv[i + 1]);
    else if (flag == "--mib") mib = std::stoul(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::stoi(argv[i + 1]);
  }

  testing::TempFolder downloads_folder;
  testing::RunningBackend backend({{"RADO_DOWNLOADS_DIR", downloads_folder.Path().string()}});
  if (backend.token().empty()) return 1;
  const int pid = backend.process().Pid();
  const std::string base = "http://127.0.0.1:" + std::to_string(backend.port());

  // 1. Cached posters.
  const fs::path cache = backend.DataDir() / "image-cache";
  const std::string picture(20'000, 'j');
  for (int i = 0; i < posters; ++i) {
    const auto file = library::ImageCache::PathFor(cache, library::ImageCache::Key(Poster(i)), ".jpg");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << picture;
  }
  std::cout << "posters: " << posters << " on disk; server resident " << ResidentKib(pid) << " KiB; " << LoadAverage()
            << "\n";
  host::HttpClientFactory factory;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&, c] {
      auto client = factory.CreateClient("bench");
      std::mt19937 random(static_cast<unsigned>(c) + 7);
      std::uniform_int_distribution<int> pick(0, posters - 1);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (int i = 0; i < requests; ++i) {
        const std::string url = base + "/api/images?u=" + host::PercentEncode(Poster(pick(random)));
        const auto begin = Clock::now();
        try {
          auto response = client.Send(host::HttpRequest(url));
          const auto body = response.ReadAll();
          if (response.status() != 200 || body.size() != picture.size()) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto all = bench::SortedTogether(latencies);
  auto at = [&](double q) { return bench::Percentile(all, q); };
  std::printf("images: %d clients × %d: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms; %.0f requests/s; %d failures "
              "(target p50 ≤ 2 ms); server resident %ld KiB; %s\n",
              clients, requests, at(0.5), at(0.9), at(0.99), static_cast<double>(all.size()) / seconds, failures.load(),
              ResidentKib(pid), LoadAverage().c_str());

  // 2. One large offline file against the same file under "/hls".
  const fs::path film = downloads_folder / "Film [1].mkv";
  bench::WritePseudoRandomFile(film, mib << 20, 0x2545f4914f6cdd1dull);
  fs::path hls_dir;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path() / "morvanta-hls"))
    if (entry.path().filename() == std::to_string(pid)) hls_dir = entry.path();
  if (hls_dir.empty()) {
    std::cerr << "the server's HLS folder was not found\n";
    return 1;
  }
  fs::create_directories(hls_dir / "bench");
  fs::create_hard_link(film, hls_dir / "bench" / "film.ts");
  data::Database db(backend.DatabasePath());
  const auto row = db.QuerySingle(
      "INSERT INTO downloads(profile_id, server_id, content_type, content_id, title, state, file_path, size_bytes, "
      "total_bytes, created_at) VALUES(1, 1, 'movie', 1, 'Film', 'completed', @p0, @p1, @p1, 1) RETURNING id",
      {film.string(), static_cast<int64_t>(mib << 20)});
  const std::string offline = base + "/api/downloads/" + std::to_string((*row)["id"].get<int64_t>()) + "/file";
  const std::string hls = base + "/hls/bench/film.ts";
  const std::string token = "X-RADO-Token: " + backend.token();
  std::vector<double> file_rates, hls_rates;
  long peak = ResidentKib(pid);
  for (int round = 1; round <= rounds; ++round) {
    const auto a = CurlRate(offline, token);
    peak = std::max(peak, ResidentKib(pid));
    const auto b = CurlRate(hls, token);
    if (!a || !b) {
      std::cerr << "a transfer failed\n";
      return 1;
    }
    file_rates.push_back(*a / (1 << 20));
    hls_rates.push_back(*b / (1 << 20));
    std::printf("round %d: download file route %.0f MiB/s, /hls %.0f MiB/s\n", round, file_rates.back(),
                hls_rates.back());
  }
  const double ours = Median(file_rates), theirs = Median(hls_rates);
  std::printf("offline file: median %.0f MiB/s against /hls %.0f MiB/s: %.0f %% (target ≥ 90 %%); server resident "
              "%ld KiB; %s\n",
              ours, theirs, 100.0 * ours / theirs, peak, LoadAverage().c_str());
  fs::remove(hls_dir / "bench" / "film.ts");
  fs::remove(film);
  return failures.load() == 0 ? 0 : 1;
}
