#include "host/direct_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace morvanta::host {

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

}  // namespace morvanta::host
