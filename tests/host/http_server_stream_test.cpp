// Streamed replies through the server adapter: chunked, pulled only as fast as the client
// drains, released when the client goes, aborted on a late failure, and never holding a worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "host/http_server.h"
#include "support/loopback_http_client.h"
#include "support/streamed_reply_reader.h"

namespace morvanta::host {
namespace {

using namespace std::chrono_literals;
using testing::StreamedReplyReader;

// Gives `pieces` pieces of `piece` bytes (endless when pieces < 0), then fails when `fail_at_end`.
class PatternStream final : public IReplyStream {
 public:
  PatternStream(int pieces, std::size_t piece, bool fail_at_end, std::atomic<std::size_t>& pulled,
                std::atomic<bool>& released, char first = 'a')
      : pieces_(pieces), piece_(piece), fail_at_end_(fail_at_end), pulled_(pulled), released_(released), first_(first) {}
  ~PatternStream() override { released_ = true; }
  std::size_t Read(std::span<char> buffer, std::stop_token stop) override {
    if (stop.stop_requested()) throw std::runtime_error("stopped");
    if (pieces_ == 0) {
      if (fail_at_end_) throw std::runtime_error("the provider broke off");
      return 0;
    }
    if (pieces_ > 0) --pieces_;
    const std::size_t count = std::min(piece_, buffer.size());
    for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>(first_ + (given_ + i) % 26);
    given_ += count;
    pulled_ += count;
    return count;
  }

 private:
  int pieces_;
  std::size_t piece_;
  bool fail_at_end_;
  std::atomic<std::size_t>& pulled_;
  std::atomic<bool>& released_;
  char first_;
  std::size_t given_ = 0;
};

std::string Pattern(std::size_t size, char first = 'a') {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

// Takes one chunked reply off the front of `raw`: its body, none when it is not whole.
std::optional<std::string> TakeChunkedReply(std::string& raw) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 200")) return std::nullopt;
  std::string body;
  std::size_t at = head_end + 4;
  for (;;) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(raw.data() + at, raw.data() + line_end, size, 16);
    if (error != std::errc() || end != raw.data() + line_end) return std::nullopt;
    at = line_end + 2;
    if (raw.size() < at + size + 2) return std::nullopt;
    body.append(raw, at, size);
    at += size + 2;
    if (size == 0) break;
  }
  raw.erase(0, at);
  return body;
}

class StreamedReplyTest : public ::testing::Test {
 protected:
  void Serve(int pieces, std::size_t piece, bool fail_at_end, std::size_t workers = 32) {
    HttpServerOptions options;
    options.port = 0;
    options.worker_threads = workers;
    // "/opened/..." requests open their streams off the workers; "/opened/held" waits for the
    // test before it answers, as a request waiting on a provider does.
    options.streamed = [](const Request& request) { return request.path.starts_with("/opened/"); };
    server_ = std::make_unique<HttpServer>(options, [=, this](const Request& request) {
      if (request.path == "/health") return Reply::Text(200, "ok", "text/plain");
      if (request.path == "/opened/held") {
        std::unique_lock lock(hold_mutex_);
        ++holding_;
        hold_changed_.notify_all();
        hold_changed_.wait(lock, request.cancel, [&] { return !holding_requests_; });
        --holding_;
        return Reply::Text(200, "answered", "text/plain");
      }
      Reply reply;
      reply.content_type = "video/mp2t";
      reply.headers.emplace_back("Cache-Control", "no-store");
      // A second stream of the same length, in capitals, for pipelined requests.
      reply.stream = std::make_shared<PatternStream>(pieces, piece, fail_at_end, pulled_, released_,
                                                     request.path == "/second" ? 'A' : 'a');
      return reply;
    });
    server_->Start();
  }
  // Waits until `count` "/opened/held" requests are held.
  bool WaitForHeld(int count) {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, 5s, [&] { return holding_ >= count; });
  }
  void ReleaseHeld() {
    std::lock_guard lock(hold_mutex_);
    holding_requests_ = false;
    hold_changed_.notify_all();
  }
  std::atomic<std::size_t> pulled_{0};
  std::atomic<bool> released_{false};
  std::mutex hold_mutex_;
  std::condition_variable_any hold_changed_;
  int holding_ = 0;
  bool holding_requests_ = true;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(StreamedReplyTest, GoesOutChunkedWithoutLengthAndArrivesWhole) {
  Serve(100, 10'000, false);
  StreamedReplyReader reader(server_->Port(), "/segment");
  reader.ReadToEnd();
  EXPECT_EQ(reader.Status(), 200);
  EXPECT_EQ(reader.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reader.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(reader.Header("Content-Type"), "video/mp2t");
  EXPECT_EQ(reader.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(reader.Complete());
  EXPECT_EQ(reader.Body(), Pattern(1'000'000));
  for (int i = 0; i < 100 && !released_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released_.load());
}

TEST_F(StreamedReplyTest, PipelinedStreamsArriveWholeAndInOrder) {
  Serve(40, 65536, false);
  const int fd = testing::ConnectLoopback(server_->Port());
  ASSERT_GE(fd, 0);
  const std::string requests =
      "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  std::string raw;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    raw.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  const auto first = TakeChunkedReply(raw);
  const auto second = TakeChunkedReply(raw);
  ASSERT_TRUE(first && second) << "the replies did not arrive whole, one after the other";
  EXPECT_EQ(*first, Pattern(40 * 65536));
  EXPECT_EQ(*second, Pattern(40 * 65536, 'A'));
  EXPECT_TRUE(raw.empty());
}

TEST_F(StreamedReplyTest, PullsOnlyAsFastAsTheClientDrainsAndStopsWhenItLeaves) {
  Serve(-1, 65536, false);
  StreamedReplyReader reader(server_->Port(), "/segment");
  ASSERT_TRUE(reader.ReadBodyAtLeast(1));
  std::this_thread::sleep_for(1s);  // the client reads nothing meanwhile
  const std::size_t held = pulled_.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulled_.load(), held) << "the stream was read while nobody took the bytes";
  EXPECT_LT(held, 64u << 20);
  reader.Close();
  for (int i = 0; i < 500 && !released_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released_.load()) << "the stream was not released after the client left";
}

TEST_F(StreamedReplyTest, StoppingTheServerEndsACopyWaitingOnAClientThatDoesNotRead) {
  Serve(-1, 65536, false);
  StreamedReplyReader reader(server_->Port(), "/segment");
  ASSERT_TRUE(reader.ReadBodyAtLeast(1));
  std::this_thread::sleep_for(500ms);  // the copy fills the socket and waits for room
  const auto started = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(released_.load());
}

TEST_F(StreamedReplyTest, AFailureAfterTheFirstBytesCutsTheConnection) {
  Serve(3, 1000, true);
  StreamedReplyReader reader(server_->Port(), "/segment");
  reader.ReadToEnd();
  EXPECT_EQ(reader.Status(), 200);
  EXPECT_EQ(reader.Body(), Pattern(3000));
  EXPECT_FALSE(reader.Complete()) << "a cut body must not look whole";
  EXPECT_TRUE(reader.Closed());
}

TEST_F(StreamedReplyTest, AFailureBeforeAnyByteIsAnswered500) {
  Serve(0, 1000, true);
  const auto result = testing::SendHttp(server_->Port(), {.target = "/segment"});
  EXPECT_EQ(result.status, 500);
}

TEST_F(StreamedReplyTest, StreamsDoNotHoldTheWorkers) {
  Serve(-1, 65536, false, /*workers=*/2);
  std::vector<std::unique_ptr<StreamedReplyReader>> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::make_unique<StreamedReplyReader>(server_->Port(), "/segment"));
    ASSERT_TRUE(readers.back()->ReadBodyAtLeast(1));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto health = testing::SendHttp(server_->Port(), {.target = "/health", .timeout = 5000ms});
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  readers.clear();
  server_->Stop();  // joins the copies of the streams whose clients left
}

TEST_F(StreamedReplyTest, RequestsThatOpenStreamsWaitOffTheWorkers) {
  Serve(4, 65536, false, /*workers=*/2);
  // More requests waiting on their answers than there are workers.
  std::vector<std::jthread> waiting;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i)
    waiting.emplace_back([&] {
      const auto reply = testing::SendHttp(server_->Port(), {.target = "/opened/held", .timeout = 10'000ms});
      if (reply.status == 200 && reply.body == "answered") ++answered;
    });
  ASSERT_TRUE(WaitForHeld(6));
  const auto health = testing::SendHttp(server_->Port(), {.target = "/health", .timeout = 5000ms});
  EXPECT_EQ(health.status, 200);
  // A stream opened off the workers is copied as any other.
  StreamedReplyReader reader(server_->Port(), "/opened/segment");
  reader.ReadToEnd();
  EXPECT_TRUE(reader.Complete());
  EXPECT_EQ(reader.Body(), Pattern(4 * 65536));
  // A plain reply from such a request goes out as a plain reply.
  ReleaseHeld();
  waiting.clear();
  EXPECT_EQ(answered.load(), 6);
}

// A connected loopback TCP pair: `source` is read by the server (non-blocking, as a provider
// connection is), `feed` is written by the test.
struct SocketPair {
  int source = -1, feed = -1;
  SocketPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    feed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval patience{2, 0};  // a feed nobody reads any more gives up
    ::setsockopt(feed, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    ::connect(feed, reinterpret_cast<sockaddr*>(&address), sizeof address);
    source = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(listener);
  }
  ~SocketPair() {
    if (source >= 0) ::close(source);
    if (feed >= 0) ::close(feed);
  }
};

// Gives `first` by Read, then the next `rest` bytes as a socket to move from.
class SocketSourceStream final : public IReplyStream, public IReplySource {
 public:
  SocketSourceStream(int socket, std::string first, int64_t rest, std::atomic<int>& outcome)
      : socket_(socket), first_(std::move(first)), rest_(rest), outcome_(outcome) {}
  std::size_t Read(std::span<char> buffer, std::stop_token) override {
    if (!first_.empty()) {
      const std::size_t count = std::min(first_.size(), buffer.size());
      std::copy_n(first_.data(), count, buffer.data());
      first_.erase(0, count);
      return count;
    }
    if (rest_ > 0) throw std::runtime_error("the rest was not moved");
    return 0;
  }
  IReplySource* Source() override { return first_.empty() && rest_ > 0 && outcome_ == 0 ? this : nullptr; }
  int Descriptor() const override { return socket_; }
  int64_t Remaining() const override { return rest_; }
  void Moved(bool whole) override {
    outcome_ = whole ? 1 : 2;
    if (whole) rest_ = 0;
  }

 private:
  int socket_;
  std::string first_;
  int64_t rest_;
  std::atomic<int>& outcome_;
};

TEST(StreamedReplySource, TheRestOfABodyOnASocketIsMovedWholeOrTheConnectionIsCut) {
  constexpr std::size_t kFirst = 1000, kRest = 3'000'000;
  const std::string body = Pattern(kFirst + kRest);
  struct Case {
    std::size_t fed;     // bytes of the rest the test writes before closing its end
    bool client_leaves;  // the client hangs up after its first bytes (the rest held back meanwhile)
    int outcome;         // 1: moved whole, 2: not
  };
  // A client leaving is tried a few times: the write that finds it gone may meet a reset or a
  // broken pipe, and a broken pipe must not raise SIGPIPE.
  for (const Case& c : {Case{kRest, false, 1}, Case{kRest / 2, false, 2}, Case{kRest, true, 2}, Case{kRest, true, 2},
                        Case{kRest, true, 2}}) {
    SocketPair pair;
    std::atomic<int> outcome{0};
    std::atomic<bool> served{false};
    HttpServerOptions options;
    options.port = 0;
    HttpServer server(options, [&](const Request&) {
      Reply reply;
      reply.content_type = "video/mp2t";
      reply.stream = std::make_shared<SocketSourceStream>(pair.source, body.substr(0, kFirst), kRest, outcome);
      served = true;
      return reply;
    });
    server.Start();
    std::jthread feeder([&] {
      while (!served) std::this_thread::sleep_for(1ms);
      auto feed = [&](std::size_t from, std::size_t to) {
        while (from < to) {
          const ssize_t sent = ::send(pair.feed, body.data() + from, to - from, MSG_NOSIGNAL);
          if (sent <= 0) return;
          from += static_cast<std::size_t>(sent);
        }
      };
      if (c.client_leaves) {
        // Half now; the other half only once the move has ended, so it cannot end whole first.
        feed(kFirst, kFirst + c.fed / 2);
        for (int i = 0; i < 500 && outcome == 0; ++i) std::this_thread::sleep_for(10ms);
        feed(kFirst + c.fed / 2, kFirst + c.fed);
      } else {
        feed(kFirst, kFirst + c.fed);
      }
      ::shutdown(pair.feed, SHUT_WR);
    });
    StreamedReplyReader reader(server.Port(), "/segment");
    if (c.client_leaves) {
      ASSERT_TRUE(reader.ReadBodyAtLeast(1));
      reader.Close();
    } else {
      reader.ReadToEnd();
      EXPECT_EQ(reader.Status(), 200);
      EXPECT_EQ(reader.Complete(), c.outcome == 1);
      EXPECT_EQ(reader.Body(), body.substr(0, kFirst + c.fed));
    }
    feeder.join();
    for (int i = 0; i < 500 && outcome == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(outcome.load(), c.outcome) << "fed " << c.fed << (c.client_leaves ? ", client left" : "");
    server.Stop();
  }
}

}  // namespace
}  // namespace morvanta::host
