// Imports a generated 200,000-entry playlist into a fresh database, then imports it again with
// 1 % of the entries changed, through the import behind the "/api/m3u" routes (one transaction,
// sealed channel addresses). Reports entries per second for both runs and the process's peak
// resident memory against the target of twice the playlist text plus 64 MB.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/sources/m3u_endpoints.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "host/clock.h"
#include "security/subscription_secrets.h"

namespace {

constexpr int kEntries = 200'000;

// A playlist shaped like a provider's "get.php" output; every hundredth address changes with `round`.
std::string Playlist(int round) {
  std::string text = "#EXTM3U x-tvg-url=\"http://epg.example.com/guide.xml.gz\"\n";
  text.reserve(static_cast<std::size_t>(kEntries) * 260);
  for (int i = 0; i < kEntries; ++i) {
    const std::string id = std::to_string(i);
    const std::string version = i % 100 == 0 ? "-" + std::to_string(round) : "";
    text += "#EXTINF:-1 tvg-id=\"channel" + id + ".us\" tvg-name=\"US: Channel " + id +
            " FHD\" tvg-logo=\"http://logos.example.com/picons/" + id + ".png\" group-title=\"USA | Group " +
            std::to_string(i % 97) + "\",US: Channel " + id + " FHD\n" +
            "http://provider.example.com:8080/live/someuser/somepass/" + id + version + ".ts\n";
  }
  return text;
}

// Peak resident memory of this process in KiB (VmHWM), and its reset.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Read and write calls this process has made (/proc/self/io "syscr" + "syscw").
long IoCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0, calls = 0;
  while (io >> key >> value) {
    if (key == "syscr:" || key == "syscw:") calls += value;
  }
  return calls;
}

// CPU seconds (user and system) this process has used: on a shared machine the wall time also
// counts the waits for a core.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Run(const char* label, const morvanta::data::Database& db, morvanta::host::IClock& clock,
         morvanta::security::ISubscriptionSecrets& secrets, const std::string& text) {
  ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  const long io_start = IoCalls();
  const auto reply = morvanta::api::sources::M3uEndpoints::Import(db, clock, "Bench", "http://provider.example.com/get.php",
                                                                 text, {}, &secrets);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  const long io_calls = IoCalls() - io_start;
  const double text_mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  const double peak_mib = static_cast<double>(PeakKiB()) / 1024.0;
  std::printf("%-9s status %d  %s\n", label, reply.status, reply.body.c_str());
  std::printf("%-9s wall %.2f s: %.0f entries/s; CPU %.2f s: %.0f entries/s (target 50000); peak %.1f MiB, "
              "limit %.1f MiB (text %.1f MiB); %ld read and write calls\n",
              label, seconds, kEntries / seconds, cpu, kEntries / cpu, peak_mib, 2 * text_mib + 64, text_mib, io_calls);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("m3u_import_bench_" + std::to_string(getpid()));
  fs::create_directories(folder);
  {
    morvanta::data::Database db(folder / "bench.db");
    morvanta::security::SubscriptionSecrets secrets(folder / "secret.key");
    morvanta::data::Schema::Apply(db);
    morvanta::data::Migrations::Apply(db, &secrets);
    morvanta::host::SystemClock clock;
    Run("first", db, clock, secrets, Playlist(0));
    Run("changed", db, clock, secrets, Playlist(1));
  }
  if (!std::getenv("KEEP_BENCH_DB")) fs::remove_all(folder); else std::printf("kept %s\n", folder.c_str());
  return 0;
}
