/*
 * Serves HTTP over plain sockets: one thread accepts connections, and each connection gets a
 * worker that reads a request head, lets Answer choose a reply by path and lets Send write it in
 * the reply's mode. Canned replies are built in the constructor and shared by pointer, while the
 * live playlist is computed from the time since the start. One mutex guards the routes, counters,
 * client list and release flag. Shutdown has to wake the acceptor, the held bodies and the blocked
 * reads before it joins their threads.
 */
#include "support/fake_live_hls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/media_fixtures.h"

namespace morvanta::testing {
namespace {

// The constructor reads seg0.ts to seg11.ts, and a missing one makes it throw.
constexpr int kSegmentFiles = 12;
constexpr int kWindow = 4;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fake live HLS: cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// False when the client went away.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
}

LiveReply Playlist(std::string body) {
  LiveReply reply;
  reply.content_type = "application/vnd.apple.mpegurl";
  reply.body = std::move(body);
  return reply;
}

LiveReply WithMode(LiveReply reply, LiveReply::Mode mode) {
  reply.mode = mode;
  return reply;
}

}  // namespace

FakeLiveHls::FakeLiveHls(int port) : started_(std::chrono::steady_clock::now()) {
  const auto folder = MediaFixtures::LiveSegmentsFolder();
  // Segments are held in memory, so serving one never touches the disk.
  for (int i = 0; i < kSegmentFiles; ++i) segments_.push_back(ReadFile(folder / ("seg" + std::to_string(i) + ".ts")));

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Lets a fixed port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 256) != 0)
    throw std::runtime_error("bind/listen on loopback failed");
  // With port 0 the system picks the port at bind, so it has to be read back before the master
  // playlist below can name it.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);

  // The absolute variant has an upper-case scheme and a "./" step, yet names the same playlist as
  // the rooted one.
  routes_["/tv/master.m3u8"] = std::make_shared<const LiveReply>(Playlist(
      "#EXTM3U\n"
      "#EXT-X-VERSION:6\n"
      "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"session.key\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",URI=\"audio/en.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"aud\"\n"
      "low/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1600000\n"
      "/live/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2400000\n"
      "../alt/index.m3u8?quality=hd\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=3200000\n"
      "HTTP://127.0.0.1:" + std::to_string(port_) + "/live/./index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=4000000\n"
      "legacy/list.M3U\n"
      "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=100000,URI=\"iframes.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "file:///etc/passwd\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2\n"
      "ftp://127.0.0.1/x.m3u8\n"));
  // HLS tags are case-sensitive, so the lower-case key line counts as a comment.
  routes_["/tv/keyed.m3u8"] = std::make_shared<const LiveReply>(Playlist(
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:1\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k1.bin\",IV=0x0123\n"
      "#EXTINF:1.0,\n"
      "seg7.m4s\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/open\n"
      "#ext-x-key:METHOD=AES-128,URI=\"lower.bin\"\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:1.0,\n"
      "seg8.m4s\n"));
  routes_["/tv/crlf.m3u8"] = std::make_shared<const LiveReply>(Playlist("#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXTINF:1.0,\r\nseg1.ts\r\n"));
  routes_["/tv/bom.m3u8"] = std::make_shared<const LiveReply>(Playlist("\xEF\xBB\xBF\n\n#EXTM3U\n#EXTINF:1.0,\n  seg1.ts  \n"));
  // The target lies under "/moved/live/", so the relative segment names of its playlist resolve
  // there as well, and Answer serves that prefix like "/live/".
  routes_["/redirect/index.m3u8"] = std::make_shared<const LiveReply>(LiveReply{302, "", {{"Location", "/moved/live/index.m3u8"}}, "", LiveReply::Mode::kWhole});
  routes_["/html.m3u8"] = std::make_shared<const LiveReply>(LiveReply{
      200, "text/html; charset=utf-8", {},
      "<!DOCTYPE html>\n<html><head><title>Panel</title></head>\n<body><h1>Service   unavailable</h1>\n"
      "<p>Try again later.</p></body></html>\n",
      LiveReply::Mode::kWhole});
  routes_["/missing.m3u8"] = std::make_shared<const LiveReply>(LiveReply{404, "text/plain", {}, "not here", LiveReply::Mode::kWhole});
  routes_["/forbidden.ts"] = std::make_shared<const LiveReply>(LiveReply{403, "text/plain", {}, "no", LiveReply::Mode::kWhole});
  // The body is never used: Send returns in this mode before it writes anything.
  routes_["/stalled.m3u8"] = std::make_shared<const LiveReply>(WithMode(Playlist(""), LiveReply::Mode::kStallHeaders));
  // The padding makes the announced length far greater than the 16 bytes that are sent.
  routes_["/stalled-body.m3u8"] = std::make_shared<const LiveReply>(WithMode(Playlist("#EXTM3U\n#EXTINF:1.0,\nseg1.ts\n" + std::string(4096, '#')),
                                           LiveReply::Mode::kStallBody));
  LiveReply segment{200, "video/mp2t", {}, segments_[0], LiveReply::Mode::kWhole};
  routes_["/trickle.ts"] = std::make_shared<const LiveReply>(WithMode(segment, LiveReply::Mode::kTrickle));
  routes_["/endless.ts"] = std::make_shared<const LiveReply>(WithMode(segment, LiveReply::Mode::kEndless));
  segment.body = segments_[0] + segments_[1];
  routes_["/held.ts"] = std::make_shared<const LiveReply>(WithMode(segment, LiveReply::Mode::kHeld));
  // Whole entries of 41 bytes are added until the limit is reached, so the body is at least
  // kHugeBytes and at most 40 bytes more.
  std::string huge = "#EXTM3U\n";
  while (huge.size() < kHugeBytes) huge += "#EXTINF:1.0,\nsegment-with-a-long-name.ts\n";
  routes_["/huge.m3u8"] = std::make_shared<const LiveReply>(Playlist(std::move(huge)));

  // Started last, so that the routes above can be filled without the lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Stops in a fixed order: flags, acceptor, connections, workers. Once the acceptor has been joined
// no client can be added, so the loop over clients_ reaches every open connection.
FakeLiveHls::~FakeLiveHls() {
  {
    // Both flags change under the mutex, so a worker about to wait for the release of its held
    // body cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  held_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above makes the blocked accept return. The listener is closed only after the
  // join, so its number cannot be reused while the acceptor still uses it.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    // Only shut down, which ends a blocked recv or send; closing is left to the worker that owns
    // the descriptor.
    for (int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  // Joined without the mutex, because each worker takes it once more on its way out.
  for (auto& worker : workers_) worker.join();
}

std::string FakeLiveHls::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeLiveHls::Route(std::string path, LiveReply reply) {
  auto shared = std::make_shared<const LiveReply>(std::move(reply));
  std::lock_guard lock(mutex_);
  // A reply being sent at this moment keeps the old one alive through its own pointer.
  routes_[std::move(path)] = std::move(shared);
}

void FakeLiveHls::RoutePrefix(std::string prefix, std::function<LiveReply(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

std::size_t FakeLiveHls::RequestCount(std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (path.empty()) return total_;
  // Answer counts every path it is asked for, so paths that ended in 404 have a count too.
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void FakeLiveHls::ReleaseHeld() {
  {
    std::lock_guard lock(mutex_);
    // Never reset: held bodies requested later are sent through without a pause.
    released_ = true;
  }
  held_.notify_all();
}

// Numbers wrap around: segment 14 has the bytes of file 2.
std::string FakeLiveHls::SegmentBytes(int n) const { return segments_[static_cast<std::size_t>(n % kSegmentFiles)]; }

void FakeLiveHls::AcceptLoop() {
  while (!Stopping()) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An interrupted call is tried again; any other error ends the loop, and with it the
      // accepting of connections.
      if (Stopping() || errno != EINTR) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    workers_.emplace_back([this, client] {
      Serve(client);
      std::lock_guard done(mutex_);
      // Erased and closed under one lock, so the destructor never shuts down a number that the
      // system has already given to another descriptor.
      std::erase(clients_, client);
      ::close(client);
    });
  }
}

// Looks for an exact route first, then for the prefix registered last, then for the built-in live
// paths, and ends with 404. Tests can therefore replace the live playlist itself.
std::shared_ptr<const LiveReply> FakeLiveHls::Answer(const std::string& path) {
  std::function<LiveReply(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    ++total_;
    ++counts_[path];
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it)
      if (path.starts_with(it->first)) {
        handler = it->second;
        break;
      }
  }
  // Called without the mutex, so a handler may use Route or RequestCount without a deadlock.
  if (handler) return std::make_shared<const LiveReply>(handler(path));
  for (std::string_view live : {"/live/", "/moved/live/"}) {
    if (!path.starts_with(live)) continue;
    const std::string_view name = std::string_view(path).substr(live.size());
    if (name == "index.m3u8") {
      const auto elapsed = std::chrono::steady_clock::now() - started_;
      // Whole seconds since the start are the media sequence number: after 7.4 seconds the
      // playlist starts at 7 and lists seg-7.ts to seg-10.ts.
      const int64_t first = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      std::string body = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                         std::to_string(first) + "\n";
      for (int64_t n = first; n < first + kWindow; ++n)
        body += "#EXTINF:1.000000,\nseg-" + std::to_string(n) + ".ts\n";
      return std::make_shared<const LiveReply>(Playlist(std::move(body)));
    }
    if (name.starts_with("seg-") && name.ends_with(".ts")) {
      // Cuts off "seg-" (4) and ".ts" (3): "seg-14.ts" has 9 characters, which leaves the 2 of
      // "14". An empty or non-numeric middle falls through to 404.
      const std::string number(name.substr(4, name.size() - 7));
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
        return std::make_shared<const LiveReply>(
            LiveReply{200, "video/mp2t", {}, SegmentBytes(std::stoi(number)), LiveReply::Mode::kWhole});
    }
  }
  return std::make_shared<const LiveReply>(LiveReply{404, "text/plain", {}, "not found", LiveReply::Mode::kWhole});
}

// Handles the requests of one connection in turn until the client leaves, a reply ends keep-alive
// or the server stops. Request bodies are not read, so requests must not carry one.
void FakeLiveHls::Serve(int client) {
  std::string buffer;
  char chunk[8192];
  bool keep_alive = true;
  while (keep_alive && !Stopping()) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(got));
      // Caps what a client can send without ever ending its request head.
      if (buffer.size() > 65536) return;
    }
    const std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in the buffer as the start of the next request.
    buffer.erase(0, end + 4);
    std::istringstream first_line(head.substr(0, head.find("\r\n")));
    std::string method, target;
    first_line >> method >> target;
    // The query is dropped before routing and counting, so "/live/index.m3u8?a=1" counts as
    // "/live/index.m3u8".
    const std::string path = target.substr(0, target.find('?'));
    Send(client, *Answer(path), keep_alive);
  }
}

void FakeLiveHls::Send(int client, const LiveReply& reply, bool& keep_alive) {
  using Mode = LiveReply::Mode;
  auto wait_for_peer_or_stop = [&] {
    // Waits until the client closes the connection or the server stops.
    char byte;
    while (!Stopping()) {
      pollfd poll_fd{client, POLLIN, 0};
      // The 100 ms limit lets the loop notice a stop. Peeking leaves any data unread; a result of
      // 0 means the client has closed.
      if (::poll(&poll_fd, 1, 100) > 0 && ::recv(client, &byte, 1, MSG_PEEK) <= 0) return;
    }
  };
  if (reply.mode == Mode::kStallHeaders) {
    wait_for_peer_or_stop();
    keep_alive = false;
    return;
  }
  // The other modes send no length, so the client can tell the end only from the closed
  // connection.
  const bool sized = reply.mode == Mode::kWhole || reply.mode == Mode::kStallBody || reply.mode == Mode::kHeld;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(Reason(reply.status)) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (sized) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  // Only a whole body leaves the connection in a state where another reply can follow.
  keep_alive = reply.mode == Mode::kWhole;
  head += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  if (!SendAll(client, head)) {
    keep_alive = false;
    return;
  }
  const std::string_view body = reply.body;
  bool sent = true;
  switch (reply.mode) {
    case Mode::kWhole:
      sent = SendAll(client, body);
      break;
    case Mode::kStallBody:
      sent = SendAll(client, body.substr(0, 16));
      if (sent) wait_for_peer_or_stop();
      // Returns past the count at the end, so a stalled body is never counted as aborted.
      return;
    case Mode::kHeld: {
      // With an odd length the second part is the longer one: 5 bytes go as 2 and 3.
      sent = SendAll(client, body.substr(0, body.size() / 2));
      if (!sent) break;
      std::unique_lock lock(mutex_);
      // The wait releases the mutex, so other connections go on being served meanwhile.
      held_.wait(lock, [&] { return released_; });
      lock.unlock();
      // The destructor also sets released_, so the stop is checked before the rest is sent.
      sent = !Stopping() && SendAll(client, body.substr(body.size() / 2));
      break;
    }
    case Mode::kTrickle:
      for (std::size_t at = 0; sent && at < body.size() && !Stopping(); at += 1024) {
        sent = SendAll(client, body.substr(at, 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    case Mode::kEndless:
      while (sent && !Stopping()) sent = SendAll(client, body);
      break;
    case Mode::kStallHeaders:
      break;
  }
  // Failures during shutdown are the server's own doing and are not counted. A short body can fit
  // in the socket buffer and count as sent even though the client has left.
  if (!sent && !Stopping()) ++aborted_;
  if (!sent) keep_alive = false;
}

}  // namespace morvanta::testing
