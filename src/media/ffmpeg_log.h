#pragma once
// Capture of libav's own log output. libav's lines are never printed: each run makes its buffer
// current on its own thread (Capture), and lines libav logs on that thread land in that buffer.
// Lines logged where no buffer is current (libav's internal threads, code outside a run) are
// dropped.
#include <cstdarg>
#include <string_view>

#include "media/ffmpeg_log_buffer.h"

namespace morvanta::media {

struct LibAv;

class FFmpegLog {
 public:
  // Restores the buffer that was current before Capture, once, when disposed or destroyed.
  class Scope {
   public:
    Scope(Scope&& other) noexcept;
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope() { Dispose(); }
    void Dispose();

   private:
    friend class FFmpegLog;
    explicit Scope(FFmpegLogBuffer* previous) : previous_(previous) {}
    FFmpegLogBuffer* previous_;
    bool disposed_ = false;
  };

  // While it lives, notes the status of libav's "HTTP error <status> ..." lines logged on the
  // calling thread (libav 5.1 returns one code for several statuses; its line still names the
  // status). Watches nest: the one before is current again when this one ends.
  class HttpErrorWatch {
   public:
    HttpErrorWatch();
    ~HttpErrorWatch();
    HttpErrorWatch(const HttpErrorWatch&) = delete;
    HttpErrorWatch& operator=(const HttpErrorWatch&) = delete;
    // The status of the last such line; 0 when there was none.
    int LastStatus() const { return status_; }

   private:
    friend class FFmpegLog;
    HttpErrorWatch* previous_;
    int status_ = 0;
  };

  // Installs the log hook once per process (later calls do nothing): level 40 (verbose) while
  // tracing, else 32 (info), and Receive as libav's callback.
  static void Install(const LibAv& av);
  // Makes `buffer` the current capture buffer of the calling thread.
  [[nodiscard]] static Scope Capture(FFmpegLogBuffer& buffer);
  // Hands one line to the calling thread's current buffer (dropped when there is none) and shows
  // it to the thread's HTTP error watch.
  static void Record(std::string_view line);
  // The callback libav calls; formats with libav's component prefix and records the line.
  // Never throws into libav.
  static void Receive(void* context, int level, const char* format, va_list arguments);
  // The level above which lines are ignored without being formatted.
  static int Threshold();
};

}  // namespace morvanta::media
