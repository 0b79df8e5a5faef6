#pragma once
// Small helpers shared by the library benchmarks: the machine's load, a process's resident
// memory, large files of bytes that do not repeat, and percentiles.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvanta::bench {

// "load 1.00 0.80 0.70": the load average over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

// Resident memory of process `pid` (this one by default) in KiB; 0 when unknown.
inline long ResidentKib(pid_t pid = ::getpid()) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Writes `bytes` pseudo-random bytes (a xorshift generator seeded with `seed`) to `path`.
inline void WritePseudoRandomFile(const std::filesystem::path& path, std::size_t bytes,
                                  uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint64_t state = seed;
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(block.data() + i, &state, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

// Every thread's figures in one ascending list.
inline std::vector<double> SortedTogether(const std::vector<std::vector<double>>& parts) {
  std::vector<double> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

// The value at quantile `q` (0 to 1) of `sorted` (ascending, not empty).
inline double Percentile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace morvanta::bench
