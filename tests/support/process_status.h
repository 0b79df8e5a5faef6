#pragma once
// Figures of /proc/<pid>/status for memory checks in tests and benchmarks.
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

}  // namespace morvanta::testing
