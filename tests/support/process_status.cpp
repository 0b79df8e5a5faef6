/*
 * Reads memory figures from /proc and measures how far this process's memory grows, in one of two
 * ways chosen at compile time. A sanitized build hooks the allocator and keeps the peak in
 * process-wide atomics; other builds reset the kernel's peak and read it again later.
 */
#include "process_status.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MORVANTA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This test is nested because a preprocessor without __has_feature could not parse it in the same
// condition as the defined check.
#define MORVANTA_TEST_SANITIZED 1
#endif
#endif
#if defined(MORVANTA_TEST_SANITIZED)
// The allocator interface of the sanitizer runtimes (GCC installs no header for it).
extern "C" {
std::size_t __sanitizer_get_current_allocated_bytes();
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace morvanta::testing {

// The colon must follow the key directly, so a key that is only the beginning of a longer name
// does not match. std::stol skips the blanks and stops at the unit: "VmHWM:   5120 kB" gives 5120.
long ProcessStatusKib(std::string_view key, int pid) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  return 0;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::map<std::string, std::string> MeasuredMemoryEnvironment(std::map<std::string, std::string> environment) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
  // These come last because the later of two settings of one option wins; inherited options
  // otherwise stay in force.
  environment["ASAN_OPTIONS"] = options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  return environment;
}

#if defined(MORVANTA_TEST_SANITIZED)
namespace {

std::atomic<bool> g_metering{false};
std::atomic<std::size_t> g_peak_bytes{0};

// Runs inside the sanitizer's allocator after each allocation: the heap in use is at a high
// point right after one. Allocates nothing.
void AfterAllocation(const volatile void*, std::size_t) {
  if (!g_metering.load(std::memory_order_relaxed)) return;
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  std::size_t seen = g_peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (now > seen && !g_peak_bytes.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
void AfterFree(const volatile void*) {}

}  // namespace

MemoryPeakMeter::MemoryPeakMeter() {
  static std::once_flag installed;
  // The hooks stay installed for the life of the process, so they go in once and g_metering
  // switches them on and off.
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(AfterAllocation, AfterFree); });
  start_bytes_ = __sanitizer_get_current_allocated_bytes();
  // The peak starts at the starting size and only rises while metering, which keeps the unsigned
  // subtraction in GrowthKib from wrapping.
  g_peak_bytes.store(start_bytes_);
  g_metering.store(true);
}

MemoryPeakMeter::~MemoryPeakMeter() { g_metering.store(false); }

long MemoryPeakMeter::GrowthKib() const {
  const std::size_t peak = std::max(g_peak_bytes.load(), __sanitizer_get_current_allocated_bytes());
  return static_cast<long>((peak - start_bytes_) / 1024);
}
#else
MemoryPeakMeter::MemoryPeakMeter() {
  start_kib_ = ProcessStatusKib("VmRSS");
  ResetPeakResident();
}

MemoryPeakMeter::~MemoryPeakMeter() = default;

long MemoryPeakMeter::GrowthKib() const { return ProcessStatusKib("VmHWM") - start_kib_; }
#endif

}  // namespace morvanta::testing
