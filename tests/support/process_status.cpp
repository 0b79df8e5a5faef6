#include "process_status.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvanta::testing {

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
  environment["ASAN_OPTIONS"] = options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  return environment;
}

}  // namespace morvanta::testing
