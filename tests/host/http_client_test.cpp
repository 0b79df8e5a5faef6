#include "host/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_provider.h"
#include "host/cancellation.h"
#include "host/http_client_factory.h"

namespace morvanta::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeRequest;

HttpClient Client(HttpClientFactory& factory, HttpClientOptions options = {}) {
  factory.Configure("test", std::move(options));
  return factory.CreateClient("test");
}

// Runs `send` and returns the kind of HttpError it throws; fails the test when it throws nothing.
template <typename Send>
std::optional<HttpFailure> FailureOf(Send&& send) {
  try {
    send();
  } catch (const HttpError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no HttpError";
  return std::nullopt;
}

TEST(HttpClient, SendsDefaultAndRequestHeadersRangeAndEncodingsAsConfigured) {
  FakeProvider provider;
  provider.Route("/a", FakeReply::Text("ok"));
  HttpClientFactory factory;

  HttpClientOptions options;
  options.decompress = true;
  options.default_headers = {{"User-Agent", "Default/1"}, {"X-Kept", "yes"}};
  auto client = Client(factory, options);
  HttpRequest request{provider.Url("/a?x=1")};
  request.headers = {{"User-Agent", "Mine/2"}};
  request.range = ByteRange{0, 0};
  EXPECT_EQ(client.Send(request).ReadText(), "ok");
  auto seen = provider.LastRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/a");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.Header("User-Agent"), "Mine/2");
  EXPECT_EQ(seen.Header("X-Kept"), "yes");
  EXPECT_EQ(seen.Header("Range"), "bytes=0-0");
  EXPECT_EQ(seen.Header("Accept-Encoding"), "gzip, deflate, br");

  // An unconfigured name: no User-Agent, no Accept-Encoding, open-ended range.
  HttpRequest plain{provider.Url("/a")};
  plain.range = ByteRange{100, std::nullopt};
  factory.CreateClient("nobody").Send(plain).ReadAll();
  seen = provider.LastRequest();
  EXPECT_EQ(seen.Header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen.Header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(seen.Header("Range"), "bytes=100-");
}

TEST(HttpClient, UnconfiguredClientsGetTheDefaultsAndConfiguratorsRun) {
  HttpClientFactory factory;
  auto plain = factory.CreateClient(HttpClientNames::kEpg);
  EXPECT_EQ(plain.options().timeout, std::chrono::milliseconds(100s));
  EXPECT_TRUE(plain.options().follow_redirects);
  EXPECT_FALSE(plain.options().decompress);
  EXPECT_TRUE(plain.options().default_headers.empty());

  HttpClientOptions options;
  options.timeout = std::nullopt;
  factory.Configure(HttpClientNames::kLiveUpstream, options,
                    [](HttpClient& client) { client.default_headers().emplace_back("User-Agent", "X/1"); });
  auto live = factory.CreateClient(HttpClientNames::kLiveUpstream);
  EXPECT_EQ(live.options().timeout, std::nullopt);
  ASSERT_EQ(live.default_headers().size(), 1u);
  // Each client is a new object: changing one does not change the next.
  live.SetTimeout(10s);
  EXPECT_EQ(factory.CreateClient(HttpClientNames::kLiveUpstream).options().timeout, std::nullopt);
}

TEST(HttpClient, DecodesCompressedBodiesOnlyWhenAskedTo) {
  FakeProvider provider;
  const std::string text = std::string(5000, 'a') + " and the end";
  HttpClientFactory factory;
  HttpClientOptions decoding;
  decoding.decompress = true;
  auto client = Client(factory, decoding);
  auto plain = factory.CreateClient("plain");
  for (std::string encoding : {"gzip", "deflate", "br"}) {
    SCOPED_TRACE(encoding);
    FakeReply reply = FakeReply::Text(text);
    reply.encoding = encoding;
    provider.Route("/z", reply);
    EXPECT_EQ(client.Send({provider.Url("/z")}).ReadText(), text);
    // A plain client hands the bytes over as they came.
    auto raw = plain.Send({provider.Url("/z")});
    EXPECT_EQ(raw.Header("Content-Encoding"), encoding);
    EXPECT_NE(raw.ReadAll(), text);
  }
}

TEST(HttpClient, FollowsRedirectsUnlessToldNotTo) {
  FakeProvider provider;
  provider.Route("/from", FakeReply::Redirect("/to?y=2"));
  provider.Route("/to", FakeReply::Text("arrived"));
  HttpClientFactory factory;

  auto following = Client(factory);
  auto response = following.Send({provider.Url("/from")});
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.final_url(), provider.Url("/to?y=2"));
  EXPECT_EQ(response.ReadText(), "arrived");

  HttpClientOptions options;
  options.follow_redirects = false;
  auto resolver = Client(factory, options);
  auto unfollowed = resolver.Send({provider.Url("/from")});
  EXPECT_EQ(unfollowed.status(), 302);
  EXPECT_EQ(unfollowed.Header("Location"), "/to?y=2");
  EXPECT_EQ(unfollowed.final_url(), provider.Url("/from"));
  EXPECT_EQ(provider.RequestCount("/to"), 1u);
}

TEST(HttpClient, FetchesOnlyHttpAndHttpsRedirectsIncluded) {
  FakeProvider provider;
  HttpClientFactory factory;
  auto client = Client(factory);
  for (std::string address : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "smb://127.0.0.1/share",
                              "dict://127.0.0.1/d"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(FailureOf([&] { client.Send({address}); }), HttpFailure::UnsupportedScheme);
  }
  EXPECT_EQ(FailureOf([&] { client.Send({"not an address"}); }), HttpFailure::BadAddress);
  EXPECT_EQ(FailureOf([&] { client.Send({"/relative/path"}); }), HttpFailure::BadAddress);

  provider.Route("/sneaky", FakeReply::Redirect("file:///etc/passwd"));
  EXPECT_EQ(FailureOf([&] { client.Send({provider.Url("/sneaky")}); }), HttpFailure::UnsupportedScheme);
  EXPECT_EQ(provider.RequestCount(), 1u);
}

TEST(HttpClient, TellsTimeOutBudgetCancellationAndNetworkFailuresApart) {
  FakeProvider provider;
  provider.Route("/silent", FakeReply::Silent());
  HttpClientFactory factory;

  HttpClientOptions short_timeout;
  short_timeout.timeout = 200ms;
  auto impatient = Client(factory, short_timeout);
  EXPECT_EQ(FailureOf([&] { impatient.Send({provider.Url("/silent")}); }), HttpFailure::TimedOut);

  auto patient = factory.CreateClient("patient");
  HttpRequest budgeted{provider.Url("/silent")};
  budgeted.budget = 200ms;
  try {
    patient.Send(budgeted);
    ADD_FAILURE() << "no failure";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.kind(), HttpFailure::TimedOut);
    EXPECT_NE(std::string(error.what()).find("budget"), std::string::npos) << error.what();
  }

  // The caller's cancellation, fired while the provider holds the request.
  std::stop_source source;
  provider.Route("/hold", [&](const FakeRequest&) {
    source.request_stop();
    return FakeReply::Silent();
  });
  EXPECT_THROW(patient.Send({provider.Url("/hold")}, source.get_token()), OperationCancelled);

  const std::string closed = "http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort());
  EXPECT_EQ(FailureOf([&] { patient.Send({closed + "/x"}); }), HttpFailure::Network);

  FakeReply dropped = FakeReply::Text("never sent");
  dropped.cut = FakeReply::Cut::Drop;
  provider.Route("/drop", dropped);
  EXPECT_EQ(FailureOf([&] { patient.Send({provider.Url("/drop")}); }), HttpFailure::Network);

  // A body cut short: the headers arrive, reading the body fails.
  FakeReply truncated = FakeReply::Text(std::string(10000, 'x'));
  truncated.cut = FakeReply::Cut::Truncate;
  provider.Route("/cut", truncated);
  auto response = patient.Send({provider.Url("/cut")});
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(FailureOf([&] { response.ReadAll(); }), HttpFailure::Network);
}

TEST(HttpClient, ErrorTextsNeverCarryTheFullAddress) {
  HttpClientFactory factory;
  auto client = Client(factory);
  const std::string closed = "http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort());
  for (std::string address : {closed + "/player_api.php?username=bob&password=s3cr3t", std::string("file:///s3cr3t"),
                              std::string("http://bob:s3cr3t@[::1")}) {
    try {
      client.Send({address});
      ADD_FAILURE() << "no failure";
    } catch (const HttpError& error) {
      EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
    }
  }
}

TEST(HttpClient, ErrorStatusesAreResponsesAndBodiesStreamInPieces) {
  FakeProvider provider;
  provider.Route("/missing", FakeReply::Text("nope", "text/plain", 404));
  std::string big;
  for (int i = 0; big.size() < 3'500'000; ++i) big += std::to_string(i) + ",";
  provider.Route("/big", FakeReply::Text(big));
  HttpClientFactory factory;
  auto client = Client(factory);

  auto missing = client.Send({provider.Url("/missing")});
  EXPECT_EQ(missing.status(), 404);
  EXPECT_FALSE(missing.IsSuccess());
  EXPECT_EQ(missing.ReadText(), "nope");

  auto response = client.Send({provider.Url("/big")});
  EXPECT_EQ(response.content_length(), static_cast<int64_t>(big.size()));
  EXPECT_EQ(response.content_type(), "text/plain; charset=utf-8");
  std::string read;
  std::array<char, 7000> buffer;
  while (auto count = response.Read(buffer)) read.append(buffer.data(), count);
  EXPECT_EQ(read, big);
}

TEST(HttpClient, ReusesKeptAliveConnectionsAcrossClientsAndThreads) {
  FakeProvider provider;
  provider.Route("/k", FakeReply::Text("k"));
  HttpClientFactory factory;
  std::thread([&] { factory.CreateClient("one").Send({provider.Url("/k")}).ReadAll(); }).join();
  std::thread([&] { factory.CreateClient("two").Send({provider.Url("/k")}).ReadAll(); }).join();
  auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
}

TEST(HttpClient, ManyRequestsAtOnceOnOneClient) {
  FakeProvider provider;
  provider.Route("/n/*", [](const FakeRequest& request) { return FakeReply::Text(request.path); });
  HttpClientFactory factory;
  const auto client = Client(factory);
  std::vector<std::jthread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string path = "/n/" + std::to_string(t) + "/" + std::to_string(i);
        if (client.Send({provider.Url(path)}).ReadText() == path) ++right;
      }
    });
  threads.clear();
  EXPECT_EQ(right.load(), 60);
}

}  // namespace
}  // namespace morvanta::host
