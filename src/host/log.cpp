/*
 * Blanks control characters in a text and writes it as one line to standard output or to the test
 * sink. TraceLine adds its prefix and goes through LogLine, which converts the text before it
 * takes the lock. The lock covers both the choice of sink and the write, so lines from several
 * threads do not mix.
 */
#include "host/log.h"

#include <cstdio>
#include <mutex>

#include "host/http_client_text.h"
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
bool IsPlainPrintable(std::string_view text) {
  // Bytes from 0x80 up fail too, so non-ASCII text takes the path through ToValidUtf8.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return true;
}

}  // namespace

std::string OneLogLine(std::string_view text) {
  if (IsPlainPrintable(text)) return std::string(text);
  std::string valid = ToValidUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const auto next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    const auto third = i + 2 < valid.size() ? static_cast<unsigned char>(valid[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080–U+009F
      out.push_back(' ');
      // Skips the continuation byte as well: C2 85 (U+0085) becomes one blank, with no stray 85
      // left behind.
      i += 1;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void LogLine(std::string_view raw) {
  const std::string line = OneLogLine(raw);
  std::lock_guard lock(LogMutex());
  // The sink runs with the mutex held, so it must not call LogLine or SetLogSinkForTests:
  // std::mutex is not recursive.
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
