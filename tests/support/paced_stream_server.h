#pragma once
// A live channel for tests: an HTTP/1.1 server on an ephemeral 127.0.0.1 port that answers every
// request with one MPEG-TS body sent at its own pace (its size spread over its length in seconds,
// a slice every 100 ms, no Content-Length), as a provider sends a live stream, then closes.
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvanta::testing {

class PacedStreamServer {
 public:
  PacedStreamServer(std::string body, std::chrono::milliseconds length);
  ~PacedStreamServer();
  PacedStreamServer(const PacedStreamServer&) = delete;
  PacedStreamServer& operator=(const PacedStreamServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;
  // The most of the body's length handed to one client so far (it goes out in slices, each a
  // tenth of a second long).
  std::chrono::milliseconds Sent() const;

  // The twelve one-second live segments of the media fixtures, joined: 12 s of 128x72 H.264 and
  // AAC stereo on one continuous clock.
  static std::string TwelveSecondsOfTs();

 private:
  void AcceptLoop();
  void Serve(int client) const;

  std::string body_;
  std::chrono::milliseconds length_;
  std::size_t slice_;
  mutable std::atomic<std::size_t> most_sent_{0};  // bytes of the body
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> clients_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace morvanta::testing
