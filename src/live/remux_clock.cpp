/*
 * Implements the waiting of opening and recording loops. The base class sleeps on a condition
 * variable that nothing but the stop token can wake early. RemuxClock instead blocks in poll on
 * two descriptors: an inotify watch on the folder and an eventfd that a stop callback writes to.
 * When the watch cannot be set up, or poll fails, it falls back to the plain wait.
 */
#include "live/remux_clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "host/cancellation.h"
#include "host/file_descriptor.h"

namespace morvanta::live {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

milliseconds Since(Steady::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Steady::now() - start);
}

// Reads the waiting events of an inotify descriptor; true when one of them tells of a file
// written whole or renamed into the folder.
bool DrainEvents(int fd) {
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool written = false;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // The descriptor must be non-blocking: an empty queue then ends the loop with an error, where
    // a blocking read would hang.
    if (got <= 0) return written;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      if ((event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) written = true;
      // Events vary in length, as each header is followed by `len` bytes of file name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

void IRemuxClock::Wait(std::chrono::milliseconds duration, std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up does not end the wait; only the timeout
  // or `stop` does.
  woken.wait_for(lock, stop, duration, [] { return false; });
  host::ThrowIfStopped(stop);
}

std::chrono::milliseconds IRemuxClock::WaitForFiles(const std::filesystem::path&, std::chrono::milliseconds most,
                                                    std::stop_token stop) const {
  Wait(most, stop);
  return most;
}

ElapsedFunction RemuxClock::StartBudget() const {
  const auto started = std::chrono::steady_clock::now();
  return [started] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
}

std::chrono::milliseconds RemuxClock::WaitForFiles(const std::filesystem::path& folder, std::chrono::milliseconds most,
                                                   std::stop_token stop) const {
  host::ThrowIfStopped(stop);
  const auto start = Steady::now();
  // The watch lives for this call only. A file finished between two calls wakes nobody, so callers
  // must look at the folder themselves after each wait.
  host::FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  host::FileDescriptor stopped(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (watch.get() < 0 || stopped.get() < 0 ||
      ::inotify_add_watch(watch.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    Wait(most, stop);
    return most;
  }
  // Declared after `stopped` and so destroyed before it; the destructor waits for a callback
  // running on another thread, so the descriptor is never written after it is closed.
  const std::stop_callback on_stop(stop, [fd = stopped.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
  });
  while (true) {
    const milliseconds waited = Since(start);
    if (waited >= most) return most;
    std::array<pollfd, 2> fds{pollfd{watch.get(), POLLIN, 0}, pollfd{stopped.get(), POLLIN, 0}};
    // The timeout is what remains: with `most` at 300 ms and 120 ms gone, poll gets 180 ms.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(1, (most - waited).count())));
    host::ThrowIfStopped(stop);
    // An interrupting signal just goes round again with the time recomputed.
    if (ready < 0 && errno != EINTR) {
      Wait(std::max(milliseconds(0), most - Since(start)), stop);
      return most;
    }
    // Draining also discards events that tell of no finished file, such as the removal of the
    // watch, and waiting then goes on.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0 && DrainEvents(watch.get())) return std::min(most, Since(start));
  }
}

}  // namespace morvanta::live
