#include "host/direct_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace morvanta::host {
namespace {

// Keeps a write to a client that has gone from raising SIGPIPE on this thread while it lives (splice
// takes no MSG_NOSIGNAL): the signal is blocked, and one it raised is taken back before the block ends.
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    if (!pending_before_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool pending_before_ = false;
};

}  // namespace

DirectSocket::~DirectSocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void DirectSocket::Cut() noexcept {
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

bool DirectSocket::WriteAll(std::span<const std::span<const char>> parts, std::chrono::milliseconds stall) {
  constexpr std::size_t kMaxParts = 8;
  std::array<iovec, kMaxParts> vectors{};
  std::size_t first = 0, count = 0;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (count == kMaxParts) return false;
    vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  const int wait_ms = static_cast<int>(std::clamp<long long>(stall.count(), 1, 1 << 30));
  while (first < count) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = count - first;
    // Never blocks (the server's own I/O may have made the socket non-blocking, and a full socket
    // is waited for below); a client gone is an error, not a signal.
    const ssize_t sent = ::sendmsg(descriptor_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd ready{descriptor_, POLLOUT, 0};
      const int polled = ::poll(&ready, 1, wait_ms);
      if (polled == 0) return false;  // stalled
      if (polled < 0 && errno != EINTR) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < count && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
      vectors[first].iov_len -= left;
    }
  }
  return true;
}

bool DirectSocket::MoveFrom(int source, int64_t count, std::chrono::milliseconds stall) {
  // The pipe holds what has left the source and not yet reached the client: at most this much.
  constexpr int kPipeBytes = 1 << 20;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct Close {
    int* ends;
    ~Close() {
      ::close(ends[0]);
      ::close(ends[1]);
    }
  } close_pipe{pipe};
  const int grown = ::fcntl(pipe[1], F_SETPIPE_SZ, kPipeBytes);
  const int64_t capacity = grown > 0 ? grown : 65536;
  const int wait_ms = static_cast<int>(std::clamp<long long>(stall.count(), 1, 1 << 30));
  const NoPipeSignal quiet;
  int64_t in_pipe = 0;
  while (count > 0 || in_pipe > 0) {
    bool want_source = false, want_client = false, moved = false;
    if (count > 0 && in_pipe < capacity) {
      const auto room = static_cast<std::size_t>(std::min(count, capacity - in_pipe));
      const ssize_t got = ::splice(source, nullptr, pipe[1], nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (got > 0) {
        count -= got;
        in_pipe += got;
        moved = true;
      } else if (got == 0) {
        return false;  // the source ended early
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want_source = true;
      } else if (errno != EINTR) {
        return false;
      }
    }
    if (in_pipe > 0) {
      const ssize_t put = ::splice(pipe[0], nullptr, descriptor_, nullptr, static_cast<std::size_t>(in_pipe),
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (put > 0) {
        in_pipe -= put;
        moved = true;
      } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        want_client = true;
      } else if (put == 0 || errno != EINTR) {
        return false;
      }
    }
    if (moved) continue;
    // This socket is always watched, so that a cut or a client gone ends the wait at once.
    std::array<pollfd, 2> ready{pollfd{descriptor_, static_cast<short>(want_client ? POLLOUT : 0), 0},
                                pollfd{source, static_cast<short>(want_source ? POLLIN : 0), 0}};
    const int polled = ::poll(ready.data(), want_source ? 2 : 1, wait_ms);
    if (polled == 0) return false;  // stalled
    if (polled < 0 && errno != EINTR) return false;
    if (ready[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
  }
  return true;
}

}  // namespace morvanta::host
