#pragma once
// A provider's live HLS for tests and benchmarks: a small HTTP/1.1 server on an ephemeral
// 127.0.0.1 port (keep-alive, one thread per connection) that serves a sliding-window live
// playlist of real MPEG-TS segments made with the ffmpeg command, a master playlist with every
// kind of variant address, and the faults a live proxy meets: HTML with 200, 404, redirects,
// CRLF and byte-order-mark bodies, stalled headers and bodies, trickled, endless and held
// bodies, and a body over 8 MiB. Tests add canned answers of their own with Route.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvanta::testing {

struct LiveReply {
  enum class Mode {
    kWhole,         // status, headers and the whole body with its Content-Length
    kStallHeaders,  // accepts the request and never answers
    kStallBody,     // headers and the first 16 bytes of the body, then nothing more
    kTrickle,       // the body in 1 KiB pieces every 20 ms, no Content-Length
    kEndless,       // the body repeated without end, no Content-Length
    kHeld,          // headers and the first half of the body, the rest after ReleaseHeld
  };
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::kWhole;
};

class FakeLiveHls {
 public:
  // Paths served from the start:
  //   "/live/index.m3u8"      sliding window of four one-second segments "seg-<n>.ts", moving on
  //                           every second, no end tag
  //   "/live/seg-<n>.ts"      segment n (the twelve generated ones, in turn)
  //   "/tv/master.m3u8"       master: relative, rooted, "../", absolute and ".M3U" variants,
  //                           MEDIA, I-FRAME and SESSION-KEY lines, "file:" and "ftp:" lines
  //   "/tv/keyed.m3u8"        media playlist with MAP, KEY (one without closing quote), a
  //                           lower-case key tag and an EXT-X-KEY of METHOD=NONE
  //   "/tv/crlf.m3u8"         CR LF line ends; "/tv/bom.m3u8" byte-order mark and blank lines first
  //   "/redirect/index.m3u8"  302 to "/moved/live/index.m3u8" (served like "/live/index.m3u8")
  //   "/html.m3u8"            an HTML page with 200; "/missing.m3u8" 404; "/forbidden.ts" 403
  //   "/stalled.m3u8"         never answers; "/stalled-body.m3u8" stalls after 16 bytes
  //   "/trickle.ts"           trickled body; "/endless.ts" endless body; "/held.ts" held body
  //   "/huge.m3u8"            a playlist-looking body of kHugeBytes
  // `port` 0 takes a free one.
  explicit FakeLiveHls(int port = 0);
  ~FakeLiveHls();
  FakeLiveHls(const FakeLiveHls&) = delete;
  FakeLiveHls& operator=(const FakeLiveHls&) = delete;

  static constexpr std::size_t kHugeBytes = 9u * 1024u * 1024u;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

  // Answers `path` (exact, without query) with `reply`, replacing what was there.
  void Route(std::string path, LiveReply reply);
  // Answers every request for a path beginning with `prefix` by calling `handler`.
  void RoutePrefix(std::string prefix, std::function<LiveReply(const std::string& path)> handler);

  // Requests received for `path` (exact, without query); all requests when empty.
  std::size_t RequestCount(std::string_view path = {}) const;
  // Bodies whose client went away before their end (a failed write).
  int AbortedBodies() const { return aborted_.load(); }
  // Lets held bodies send their second half.
  void ReleaseHeld();
  // The bytes of generated segment `n` (n modulo twelve).
  std::string SegmentBytes(int n) const;

 private:
  void AcceptLoop();
  void Serve(int client);
  std::shared_ptr<const LiveReply> Answer(const std::string& path);
  void Send(int client, const LiveReply& reply, bool& keep_alive);
  bool Stopping() const { return stopping_.load(); }

  int listener_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::string> segments_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> aborted_{0};
  mutable std::mutex mutex_;
  std::condition_variable held_;
  bool released_ = false;
  std::map<std::string, std::shared_ptr<const LiveReply>, std::less<>> routes_;  // shared, not copied per request
  std::vector<std::pair<std::string, std::function<LiveReply(const std::string&)>>> prefixes_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::size_t total_ = 0;
  std::vector<int> clients_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace morvanta::testing
