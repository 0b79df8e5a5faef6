#pragma once
// A tiny HTTP/1.1 server on an ephemeral 127.0.0.1 port for media tests. It serves the files of
// one flat folder by the last segment of the request path (so "/live/user/pass/index.m3u8" and
// "/index.m3u8" are the same file), with byte ranges, one request per connection. Other modes
// answer 404 to everything, or accept connections and never answer (for time-outs).
#include <atomic>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvanta::testing {

class LoopbackFileServer {
 public:
  enum class Mode {
    kServe,     // files of the folder; 404 for a missing one
    kNotFound,  // 404 for every request
    kTooManyRequests,  // 429 for every request
    kTeapot,           // 418 for every request: a client error libav has no name for
    kSilent,    // accept, read nothing, answer nothing
    kBreaking,  // the first request gets the whole length declared and half the file; later ones 404
  };

  explicit LoopbackFileServer(std::filesystem::path folder, Mode mode = Mode::kServe);
  explicit LoopbackFileServer(Mode mode) : LoopbackFileServer({}, mode) {}
  ~LoopbackFileServer();
  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which should begin with "/").
  std::string Url(std::string_view path) const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int client, int number) const;

  std::filesystem::path folder_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> open_clients_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace morvanta::testing
