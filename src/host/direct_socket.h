#pragma once
// A client connection's socket lent to one thread, which writes a reply body straight to it
// instead of handing every piece to the server's I/O threads. The lender keeps the connection
// and reads from it meanwhile; it writes nothing to it until the borrower is done.
//
// The socket is held by a descriptor of its own (a duplicate made by the lender), so it stays the
// same socket even when the connection is closed meanwhile: writes then fail, they never reach
// another file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morvanta::host {

class DirectSocket {
 public:
  // Takes over `descriptor` (closed on destruction). The socket may be in non-blocking mode.
  explicit DirectSocket(int descriptor) noexcept : descriptor_(descriptor) {}
  ~DirectSocket();
  DirectSocket(const DirectSocket&) = delete;
  DirectSocket& operator=(const DirectSocket&) = delete;

  // Writes every byte of `parts`, in order, waiting while the client's side is full. False when
  // the client is gone, the socket was cut, or not a byte could be written for `stall`.
  bool WriteAll(std::span<const std::span<const char>> parts, std::chrono::milliseconds stall);
  // Moves `count` bytes from the socket `source` to this one inside the kernel (through a pipe),
  // never faster than the client takes them. False when the source ended or failed first, the
  // client is gone, the socket was cut, or not a byte moved for `stall`.
  bool MoveFrom(int source, int64_t count, std::chrono::milliseconds stall);
  // Shuts the socket down both ways: a write in progress on another thread fails at once.
  void Cut() noexcept;

 private:
  int descriptor_;
};

}  // namespace morvanta::host
