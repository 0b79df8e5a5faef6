#pragma once
// What the session benchmarks share: a provider on loopback that sends live channels as endless
// MPEG-TS streams in real time, with or without a one-connection rule, and the playback-session
// manager built over the back end's own media runner and probe, as start-up builds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "host/app_paths.h"
#include "host/clock.h"
#include "live/edge_memory.h"
#include "live/provider_capabilities.h"
#include "live/provider_line.h"
#include "live/remux_clock.h"
#include "live/remux_sessions.h"
#include "media/encode_pipeline.h"
#include "media/encoder_catalogue.h"
#include "media/media_inspector.h"
#include "media/media_runner.h"
#include "media/remux_pipeline.h"
#include "media/source_probe.h"
#include "support/media_fixtures.h"
#include "support/temp_folder.h"

namespace morvanta::bench {

using SteadyClock = std::chrono::steady_clock;

// The provider's live channels on loopback, each from the sixty one-second segments of the media
// fixtures (a key frame at the start of each), looping, in real time:
//   kHls: "/live/<user>/<password>/<id>.m3u8" is a sliding window of the four newest one-second
//         segments, moving on every second ("/seg/<id>/<n>.ts"), as a provider's live HLS is;
//   kTs:  "/live/<user>/<password>/<id>.ts" is an endless MPEG-TS stream that starts at a key frame
//         and sends one second of picture per second, in ten slices (no burst).
// With the one-connection rule the account has one line: an HLS request for another channel within
// 1 s of the last request of the channel that holds the line, or a TS stream asked for while
// another is still being sent, is refused with 403.
class RealTimeChannels {
 public:
  enum class Kind { kHls, kTs };
  static constexpr std::chrono::milliseconds kLineHeld{1000};

  RealTimeChannels(Kind kind, bool one_connection) : kind_(kind), one_connection_(one_connection) {
    const auto folder = testing::MediaFixtures::LongLiveSegmentsFolder();
    for (int i = 0; i < 60; ++i) {
      std::ifstream in(folder / ("seg" + std::to_string(i) + ".ts"), std::ios::binary);
      segments_.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (segments_.back().empty()) throw std::runtime_error("missing live segment fixture");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RealTimeChannels() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      const std::lock_guard lock(mutex_);
      for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (const int client : clients_) ::close(client);
  }
  RealTimeChannels(const RealTimeChannels&) = delete;
  RealTimeChannels& operator=(const RealTimeChannels&) = delete;

  std::string Url(int channel) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/live/viewer/secret/" + std::to_string(channel) +
           (kind_ == Kind::kHls ? ".m3u8" : ".ts");
  }
  int Refusals() const { return refusals_.load(); }

 private:
  void Accept() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const std::lock_guard lock(mutex_);
      clients_.push_back(client);
      workers_.emplace_back([this, client] { Serve(client); });
    }
  }

  static bool SendAll(int client, std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  static void Answer(int client, std::string_view status, std::string_view type, std::string_view body) {
    SendAll(client, "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    SendAll(client, body);
  }

  // The channel a path names: the number before its last "." after its last "/", or after
  // "/seg/"; -1 when none.
  static int ChannelOf(const std::string& path) {
    const auto seg = path.rfind("/seg/", 0) == 0 ? 5 : path.rfind('/') + 1;
    const auto end = path.find_first_of("/.", seg);
    try {
      return std::stoi(path.substr(seg, end - seg));
    } catch (...) {
      return -1;
    }
  }

  // Takes the line for `channel` (HLS rule); false when another channel holds it.
  bool TakeLine(int channel) {
    const std::lock_guard lock(line_mutex_);
    const auto now = SteadyClock::now();
    if (line_owner_ >= 0 && line_owner_ != channel && now - line_seen_ < kLineHeld) return false;
    line_owner_ = channel;
    line_seen_ = now;
    return true;
  }

  void Serve(int client) {
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto space = request.find(' ');
    std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    path = path.substr(0, path.find('?'));
    const int channel = ChannelOf(path);
    if (channel < 0) return Answer(client, "404 Not Found", "text/plain", "");
    if (kind_ == Kind::kHls) {
      if (one_connection_ && !TakeLine(channel)) {
        refusals_.fetch_add(1);
        return Answer(client, "403 Forbidden", "text/plain", "max connections reached\n");
      }
      if (path.ends_with(".m3u8")) return Answer(client, "200 OK", "application/vnd.apple.mpegurl", Playlist(channel));
      const auto slash = path.rfind('/');
      const int number = std::atoi(path.c_str() + slash + 1);
      Answer(client, "200 OK", "video/mp2t", segments_[static_cast<std::size_t>(number) % segments_.size()]);
      if (one_connection_) TakeLine(channel);  // the line counts from the end of the transfer
      return;
    }
    if (one_connection_ && streams_.fetch_add(1) > 0) {
      streams_.fetch_sub(1);
      refusals_.fetch_add(1);
      return Answer(client, "403 Forbidden", "text/plain", "max connections reached\n");
    }
    if (!one_connection_) streams_.fetch_add(1);
    Stream(client);
    streams_.fetch_sub(1);
  }

  // The window of the four newest segments; the newest is the one the clock is in, minus one.
  std::string Playlist(int channel) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started_).count();
    const long long newest = 4 + elapsed + channel * 7;
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(newest - 3) + "\n";
    for (long long n = newest - 3; n <= newest; ++n)
      text += "#EXTINF:1.000,\n/seg/" + std::to_string(channel) + "/" + std::to_string(n) + ".ts\n";
    return text;
  }

  // One second of picture per second: each segment in ten slices, 100 ms apart, on a fixed beat.
  void Stream(int client) {
    if (!SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n")) return;
    const auto begun = SteadyClock::now();
    std::size_t segment = static_cast<std::size_t>(next_start_.fetch_add(7)) % segments_.size();
    for (int tick = 0; !stopping_; ++segment) {
      const std::string& bytes = segments_[segment % segments_.size()];
      const std::size_t slice = (bytes.size() + 9) / 10;
      for (std::size_t at = 0; at < bytes.size(); at += slice, ++tick) {
        if (!SendAll(client, std::string_view(bytes).substr(at, slice))) return;
        std::this_thread::sleep_until(begun + std::chrono::milliseconds(100) * (tick + 1));
        if (stopping_) return;
      }
    }
  }

  const Kind kind_;
  const bool one_connection_;
  const SteadyClock::time_point started_ = SteadyClock::now();
  std::vector<std::string> segments_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};
  std::atomic<int> refusals_{0};
  std::atomic<int> next_start_{0};
  std::mutex line_mutex_;
  int line_owner_ = -1;
  SteadyClock::time_point line_seen_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::list<std::thread> workers_;
  std::thread acceptor_;
};

class PassThroughEdges final : public live::IEdgeMemory {
 public:
  std::string Reachable(int64_t, const std::string& address, std::stop_token, bool) override { return address; }
  void Forget(const std::string&) override {}
  void ForgetAll() override {}
};

class NoCapabilities final : public live::IProviderCapabilities {
 public:
  live::Capability Known(int64_t, std::string_view, std::stop_token) override { return live::Capability::Unknown; }
  void Remember(int64_t, std::string_view, live::Capability, std::string_view, std::stop_token) override {}
};

// The playback-session manager over a temp HLS folder, with the real runs and probe.
struct SessionRig {
  testing::TempFolder temp;
  host::AppPaths paths{temp / "data", temp / "data" / "rado.db", temp / "hls" / "1"};
  media::RemuxPipeline copies;
  media::EncodePipeline transcodes;
  media::MediaRunner runner{copies, transcodes};
  media::MediaInspector inspector;
  media::SourceProbe probe{inspector};
  live::RemuxClock remux_clock;
  host::SystemClock clock;
  PassThroughEdges edges;
  NoCapabilities capabilities;
  media::EncoderCatalogue encoders;
  live::ProviderLine line{clock};
  live::RemuxSessions sessions{paths, runner, edges, capabilities, probe, remux_clock, clock, encoders,
                               nullptr, nullptr, &line};

  SessionRig() { std::filesystem::create_directories(paths.hls_dir); }
  std::filesystem::path Folder(const std::string& session_id) const { return paths.hls_dir / session_id; }
};

}  // namespace morvanta::bench
