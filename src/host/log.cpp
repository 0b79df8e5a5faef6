#include "host/log.h"

#include <cstdio>
#include <mutex>

#include "host/trace.h"

namespace morvanta::host {
namespace {
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}
}  // namespace

void LogLine(std::string_view line) {
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void TraceLine(std::string_view line) {
  if (!Trace::On()) return;
  std::string whole = "[trace] ";
  whole.append(line);
  LogLine(whole);
}

void SetLogSinkForTests(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace morvanta::host
