#pragma once
// Figures of /proc/<pid>/status for memory checks in tests and benchmarks.
#include <string_view>

namespace morvanta::testing {

// The figure `key` ("VmRSS", "VmHWM", ...) of process `pid` (0: this process) in KiB; 0 when
// there is none.
long ProcessStatusKib(std::string_view key, int pid = 0);

// Resets this process's peak resident size ("VmHWM") to what is resident now.
void ResetPeakResident();

}  // namespace morvanta::testing
