#pragma once
// Figures of /proc/<pid>/status for memory checks in tests and benchmarks.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace morvanta::testing {

// The figure `key` ("VmRSS", "VmHWM", ...) of process `pid` (0: this process) in KiB; 0 when
// there is none.
long ProcessStatusKib(std::string_view key, int pid = 0);

// Resets this process's peak resident size ("VmHWM") to what is resident now.
void ResetPeakResident();

// `environment` plus what makes a sanitized child's resident size its own, for children whose peak
// memory a test checks: AddressSanitizer keeps freed blocks in a quarantine (up to 256 MiB), which
// the peak would count as if the program still held them.
std::map<std::string, std::string> MeasuredMemoryEnvironment(std::map<std::string, std::string> environment = {});

// The most memory this process has taken, above what it held when the meter was made. In a normal
// build that is the growth of the peak resident size. Under a sanitizer the resident size also
// counts the sanitizer's shadow of every byte touched (twice the byte under the thread checker),
// so there the meter counts the peak of heap bytes in use, looked at after every allocation.
// One meter at a time.
class MemoryPeakMeter {
 public:
  MemoryPeakMeter();
  ~MemoryPeakMeter();
  MemoryPeakMeter(const MemoryPeakMeter&) = delete;
  MemoryPeakMeter& operator=(const MemoryPeakMeter&) = delete;
  // The growth so far, in KiB.
  long GrowthKib() const;

 private:
  long start_kib_ = 0;
  std::size_t start_bytes_ = 0;
};

}  // namespace morvanta::testing
