/*
 * Routes lines libav logs to whatever the logging thread has registered: a capture buffer, an HTTP
 * status watch, or both. Install registers Receive once; Receive filters by level, formats and
 * trims the message, then passes it to Record. Registration lives in two thread-local pointers
 * whose holders remember the previous value, so captures and watches must end in reverse order on
 * the thread that began them.
 */
#include "media/ffmpeg_log.h"

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>

#include "host/trace.h"
#include "media/libav.h"

namespace morvanta::media {
namespace {

thread_local FFmpegLogBuffer* t_current = nullptr;
thread_local FFmpegLog::HttpErrorWatch* t_watch = nullptr;

// The status of a libav line "... HTTP error 429 Too Many Requests"; 0 for other lines.
int HttpErrorStatus(std::string_view line) {
  constexpr std::string_view kMarker = "HTTP error ";
  const std::size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = line.substr(at + kMarker.size(), 3);
  int status = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  // The whole slice must parse: "429" gives 429, while "4x9" stops after the 4 and gives 0.
  return error == std::errc() && end == digits.data() + digits.size() ? status : 0;
}

std::mutex& InstallMutex() {
  static std::mutex mutex;
  return mutex;
}
bool g_installed = false;
std::atomic<decltype(&::av_log_format_line2)> g_formatter{nullptr};
std::atomic<int> g_threshold{AV_LOG_INFO};

}  // namespace

FFmpegLog::Scope::Scope(Scope&& other) noexcept : previous_(other.previous_), disposed_(other.disposed_) {
  // The moved-from scope must restore nothing, or its destructor would end the capture that the
  // new scope now owns.
  other.disposed_ = true;
}

void FFmpegLog::Scope::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  t_current = previous_;
}

void FFmpegLog::Install(const LibAv& av) {
  std::lock_guard lock(InstallMutex());
  if (g_installed) return;
  const int threshold = host::Trace::On() ? AV_LOG_VERBOSE : AV_LOG_INFO;
  // Both values are in place before the callback is registered, because Receive drops lines while
  // the formatter is null.
  g_threshold.store(threshold);
  g_formatter.store(av.av_log_format_line2);
  av.av_log_set_level(threshold);
  av.av_log_set_callback(&FFmpegLog::Receive);
  g_installed = true;
}

FFmpegLog::HttpErrorWatch::HttpErrorWatch() : previous_(t_watch) { t_watch = this; }

FFmpegLog::HttpErrorWatch::~HttpErrorWatch() { t_watch = previous_; }

FFmpegLog::Scope FFmpegLog::Capture(FFmpegLogBuffer& buffer) {
  Scope scope(t_current);
  t_current = &buffer;
  return scope;
}

void FFmpegLog::Record(std::string_view line) {
  if (t_watch != nullptr) {
    if (const int status = HttpErrorStatus(line); status != 0) t_watch->status_ = status;
  }
  if (t_current != nullptr) t_current->Add(line);
}

int FFmpegLog::Threshold() { return g_threshold.load(std::memory_order_relaxed); }

void FFmpegLog::Receive(void* context, int level, const char* format, va_list arguments) {
  try {
    if (level > Threshold()) return;
    if (t_current == nullptr && t_watch == nullptr) return;
    auto formatter = g_formatter.load(std::memory_order_relaxed);
    if (formatter == nullptr) return;
    std::array<char, 1024> buffer{};
    int print_prefix = 1;
    va_list copy;
    // Formatting consumes a va_list, so it works on a copy.
    va_copy(copy, arguments);
    const int written = formatter(context, level, format, copy, buffer.data(), static_cast<int>(buffer.size()),
                                  &print_prefix);
    va_end(copy);
    // Only a negative result counts as a formatting failure; a message too long for the buffer is
    // kept, cut to 1023 characters.
    if (written < 0) return;
    buffer.back() = '\0';
    std::string_view line(buffer.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || !FFmpegLogBuffer::Keep(line)) return;
    Record(line);
  } catch (...) {
    // A log line must never disturb libav.
  }
}

}  // namespace morvanta::media
