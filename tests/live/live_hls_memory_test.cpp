#include "live/live_hls_memory.h"

#include <gtest/gtest.h>

#include <map>

#include "host/cancellation.h"
#include "host/http_client.h"

namespace morvanta::live {
namespace {

// Answers from a table without a network: "hls" addresses serve a playlist, "down" ones fail in
// transport, "refused" ones answer 403 until `refusals` of theirs have been given, everything
// else serves something else. Counts the questions per address.
class TableUpstream final : public ILiveUpstream {
 public:
  std::unique_ptr<IUpstreamResponse> Get(std::string_view address, std::chrono::milliseconds, std::stop_token stop) override {
    ++asked[std::string(address)];
    host::ThrowIfStopped(stop);
    if (address.starts_with("down")) throw host::HttpError(host::HttpFailure::TimedOut, "no answer");
    if (address.starts_with("refused") && asked[std::string(address)] <= refusals)
      return std::make_unique<Response>("<html>Forbidden</html>", 403);
    return std::make_unique<Response>(address.starts_with("hls") || address.starts_with("refused") ? "#EXTM3U\n"
                                                                                                   : "<html></html>");
  }
  std::map<std::string, int> asked;
  int refusals = 1;

 private:
  class Response final : public IUpstreamResponse {
   public:
    explicit Response(std::string body, int status = 200) : body_(std::move(body)), status_(status) {}
    int StatusCode() const override { return status_; }
    const std::string& FinalUrl() const override { return url_; }
    std::optional<std::string> ContentType() const override { return std::nullopt; }
    UpstreamText ReadText(std::size_t, std::stop_token) override { return {body_, false, body_.size()}; }
    std::unique_ptr<IBodyStream> OpenBody(std::stop_token) override { return nullptr; }

   private:
    std::string body_, url_ = "http://h/x";
    int status_;
  };
};

TEST(LiveHlsMemory, RemembersAnswersButNotFailures) {
  TableUpstream upstream;
  LiveHlsMemory memory;
  EXPECT_TRUE(memory.ServesHls(upstream, "hls-a", {}));
  EXPECT_TRUE(memory.ServesHls(upstream, "hls-a", {}));
  EXPECT_FALSE(memory.ServesHls(upstream, "web-b", {}));
  EXPECT_FALSE(memory.ServesHls(upstream, "web-b", {}));
  EXPECT_FALSE(memory.ServesHls(upstream, "down-c", {}));
  EXPECT_FALSE(memory.ServesHls(upstream, "down-c", {}));
  EXPECT_EQ(memory.Warm(upstream, "down-c", {}), (LiveWarmOutcome{false, false}));
  EXPECT_EQ(upstream.asked, (std::map<std::string, int>{{"hls-a", 1}, {"web-b", 1}, {"down-c", 3}}));
  memory.Forget();
  EXPECT_TRUE(memory.ServesHls(upstream, "hls-a", {}));
  EXPECT_EQ(upstream.asked["hls-a"], 2);

  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_THROW(memory.ServesHls(upstream, "hls-new", cancelled.get_token()), host::OperationCancelled);
}

// A refusal (a line still held, 429, a 5xx) answers false for that call only: the next question
// asks again and remembers what the 200 answer showed.
TEST(LiveHlsMemory, ARefusalIsNotRemembered) {
  TableUpstream upstream;
  LiveHlsMemory memory;
  EXPECT_FALSE(memory.ServesHls(upstream, "refused-a", {}));
  EXPECT_TRUE(memory.ServesHls(upstream, "refused-a", {}));
  EXPECT_TRUE(memory.ServesHls(upstream, "refused-a", {}));
  EXPECT_EQ(memory.Warm(upstream, "refused-b", {}), (LiveWarmOutcome{false, false}));
  EXPECT_EQ(memory.Warm(upstream, "refused-b", {}), (LiveWarmOutcome{true, true}));
  EXPECT_TRUE(memory.ServesHls(upstream, "refused-b", {}));
  EXPECT_EQ(upstream.asked, (std::map<std::string, int>{{"refused-a", 2}, {"refused-b", 2}}));
}

TEST(LiveHlsMemory, KeepsTwoHundredAnswersLeastRecentlyRememberedFirstOut) {
  TableUpstream upstream;
  LiveHlsMemory memory;
  for (int i = 0; i < 200; ++i) memory.ServesHls(upstream, "hls-" + std::to_string(i), {});
  memory.Forget();  // start over: the order of remembering is what is tested below
  upstream.asked.clear();
  for (int i = 0; i < 200; ++i) memory.ServesHls(upstream, "hls-" + std::to_string(i), {});
  memory.ServesHls(upstream, "hls-200", {});  // the 201st pushes out the first
  memory.ServesHls(upstream, "hls-1", {});    // still remembered
  memory.ServesHls(upstream, "hls-0", {});    // asked again
  EXPECT_EQ(upstream.asked["hls-0"], 2);
  EXPECT_EQ(upstream.asked["hls-1"], 1);
}

TEST(LiveHlsMemory, KeepsOnlyTheTwoNewestWarmedAnswers) {
  TableUpstream upstream;
  LiveHlsMemory memory;
  EXPECT_TRUE(memory.ServesHls(upstream, "hls-known", {}));
  EXPECT_EQ(memory.Warm(upstream, "hls-known", {}), (LiveWarmOutcome{true, true}));  // not marked warmed
  EXPECT_EQ(memory.Warm(upstream, "hls-1", {}), (LiveWarmOutcome{true, true}));
  EXPECT_EQ(memory.Warm(upstream, "web-2", {}), (LiveWarmOutcome{true, false}));
  EXPECT_EQ(memory.Warm(upstream, "hls-3", {}), (LiveWarmOutcome{true, true}));
  memory.ServesHls(upstream, "hls-1", {});  // fell out of the two newest: asked again
  memory.ServesHls(upstream, "web-2", {});
  memory.ServesHls(upstream, "hls-3", {});
  memory.ServesHls(upstream, "hls-known", {});
  EXPECT_EQ(upstream.asked, (std::map<std::string, int>{{"hls-known", 1}, {"hls-1", 2}, {"web-2", 1}, {"hls-3", 1}}));
}

}  // namespace
}  // namespace morvanta::live
