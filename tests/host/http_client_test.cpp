#include "host/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "support/build_kind.h"
#include "support/fake_provider.h"
#include "host/cancellation.h"
#include "host/http_client_factory.h"

namespace morvanta::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::FakeRequest;
using testing::kThreadChecked;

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

// A body that decodes past the request's limit stops being read (and decoded) there, whatever
// its encoding and however it is read; one within it comes whole.
TEST(HttpClient, DecodedBodiesStopAtTheRequestsLimit) {
  FakeProvider provider;
  constexpr std::size_t kLimit = 64 << 10;
  HttpClientFactory factory;
  HttpClientOptions decoding;
  decoding.decompress = true;
  auto client = Client(factory, decoding);
  auto limited = [&](std::string path) {
    HttpRequest request{provider.Url(path)};
    request.max_body = kLimit;
    return request;
  };
  for (std::string encoding : {"", "gzip", "deflate", "br"}) {
    SCOPED_TRACE(encoding);
    FakeReply bomb = FakeReply::Text(std::string(4 << 20, '0'));
    bomb.encoding = encoding;
    provider.Route("/bomb", bomb);
    FakeReply fits = FakeReply::Text(std::string(kLimit, '1'));
    fits.encoding = encoding;
    provider.Route("/fits", fits);

    EXPECT_EQ(client.Send(limited("/fits")).ReadAll().size(), kLimit);
    try {
      client.Send(limited("/bomb")).ReadAll();
      ADD_FAILURE() << "a body past its limit was read whole";
    } catch (const HttpError& error) {
      EXPECT_EQ(error.kind(), HttpFailure::Network);
      EXPECT_NE(std::string(error.what()).find("longer than 65536 bytes"), std::string::npos) << error.what();
    }
    EXPECT_EQ(FailureOf([&] {
                auto response = client.Send(limited("/bomb"));
                std::array<char, 4096> buffer;
                while (response.Read(buffer) > 0) {
                }
              }),
              HttpFailure::Network);
  }
  // ReadUpTo stops at its own limit, one network read past it at most.
  provider.Route("/long", FakeReply::Text(std::string(4 << 20, '0')));
  const std::string start = client.Send({provider.Url("/long")}).ReadUpTo(kLimit);
  EXPECT_GT(start.size(), kLimit);
  EXPECT_LE(start.size(), kLimit + (256 << 10));
  // A compressed body read in pieces is decoded only as far as its reader asks: each read
  // gives at most the reader's buffer, and a dense body without a limit comes whole that way.
  FakeReply dense = FakeReply::Text(std::string(64 << 20, '0'));
  dense.encoding = "gzip";
  provider.Route("/dense", dense);
  auto response = client.Send({provider.Url("/dense")});
  std::array<char, 4096> buffer;
  std::size_t total = 0, zeros = 0;
  for (std::size_t got; (got = response.Read(buffer)) > 0; total += got) {
    ASSERT_LE(got, buffer.size());
    zeros += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got), '0'));
  }
  EXPECT_EQ(total, std::size_t{64} << 20);
  EXPECT_EQ(zeros, total);
}

// `text` compressed whole with zlib's `window_bits` (negative: raw deflate, 16 + MAX_WBITS: gzip).
std::string Deflated(const std::string& text, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish";
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

// Bodies that are not what their coding says fail as network failures; deflate bodies sent
// without their zlib header, as some servers do, are read all the same.
TEST(HttpClient, BrokenCodingsFailAndRawDeflateIsRead) {
  FakeProvider provider;
  HttpClientFactory factory;
  HttpClientOptions decoding;
  decoding.decompress = true;
  auto client = Client(factory, decoding);
  auto coded = [](std::string body, std::string coding) {
    FakeReply reply = FakeReply::Text(std::move(body));
    reply.headers.emplace_back("Content-Encoding", std::move(coding));
    return reply;
  };
  for (const std::string coding : {"gzip", "deflate", "br", "compress"}) {
    provider.Route("/broken", coded("these bytes are in no coding at all, whatever the header says", coding));
    EXPECT_EQ(FailureOf([&] { client.Send({provider.Url("/broken")}).ReadAll(); }), HttpFailure::Network) << coding;
  }
  // Raw deflate data of "raw deflate": no zlib header, no check sum.
  const std::string text = "raw deflate";
  const std::string raw = Deflated(text, -MAX_WBITS);
  provider.Route("/raw", coded(raw, "deflate"));
  EXPECT_EQ(client.Send({provider.Url("/raw")}).ReadAll(), text);

  // A body that ends inside its coded stream was cut short: it fails, read whole or in pieces,
  // rather than passing for the whole reply. An empty body that names a coding reads as empty.
  const std::string long_text(200000, 'y');
  for (const auto& [coding, window_bits] : {std::pair{"gzip", 16 + MAX_WBITS}, std::pair{"deflate", MAX_WBITS}}) {
    SCOPED_TRACE(coding);
    const std::string packed = Deflated(long_text, window_bits);
    provider.Route("/whole", coded(packed, coding));
    EXPECT_EQ(client.Send({provider.Url("/whole")}).ReadAll(), long_text);
    provider.Route("/short", coded(packed.substr(0, packed.size() - 6), coding));
    EXPECT_EQ(FailureOf([&] { client.Send({provider.Url("/short")}).ReadAll(); }), HttpFailure::Network);
    EXPECT_EQ(FailureOf([&] {
                auto response = client.Send({provider.Url("/short")});
                std::array<char, 4096> buffer;
                while (response.Read(buffer) > 0) {
                }
              }),
              HttpFailure::Network);
    provider.Route("/empty", coded("", coding));
    EXPECT_EQ(client.Send({provider.Url("/empty")}).ReadAll(), "");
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

HttpRequest Streamed(std::string address) {
  HttpRequest request{std::move(address)};
  request.streamed = true;
  return request;
}

// Reads a taken body to its end through an odd-sized buffer.
std::string ReadTaken(HttpBodySocket& body, std::stop_token stop = {}) {
  std::string read;
  std::array<char, 70001> buffer;
  while (auto count = body.Read(buffer, stop)) read.append(buffer.data(), count);
  return read;
}

TEST(HttpClient, BodiesTakenOverAreReadFromTheirConnectionWhichServesTheNextRequest) {
  FakeProvider provider;
  std::string big;
  for (int i = 0; big.size() < 4'000'000; ++i) big += std::to_string(i) + ",";
  provider.Route("/big", FakeReply::Text(big, "video/mp2t"));
  FakeReply zipped = FakeReply::Text(big, "video/mp2t");
  zipped.encoding = "gzip";
  provider.Route("/zipped", zipped);
  provider.Route("/small", FakeReply::Text("tiny"));
  HttpClientFactory factory;
  HttpClientOptions options;
  options.decompress = true;
  options.body_sockets = true;
  options.default_headers = {{"User-Agent", "Default/1"}};
  auto client = Client(factory, options);

  for (int round = 0; round < 2; ++round) {
    auto response = client.Send(Streamed(provider.Url("/big")));
    auto body = response.TakeBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.content_type(), "video/mp2t");
    EXPECT_THROW(response.Read(std::span<char>()), std::logic_error);
    EXPECT_EQ(ReadTaken(*body), big);
  }
  auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/big");
    EXPECT_EQ(request.Header("User-Agent"), "Default/1");
    EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(provider.port()));
  }

  // A body left half read closes its connection; the next request goes out on a new one.
  {
    auto response = client.Send(Streamed(provider.Url("/big")));
    auto body = response.TakeBody();
    ASSERT_TRUE(body);
    std::array<char, 1000> buffer;
    EXPECT_GT(body->Read(buffer), 0u);
  }
  {
    auto response = client.Send(Streamed(provider.Url("/big")));
    auto body = response.TakeBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(ReadTaken(*body), big);
  }
  requests = provider.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].connection_id, requests[1].connection_id);
  EXPECT_NE(requests[3].connection_id, requests[2].connection_id);

  // Compressed bodies, bodies already read whole with the headers, and clients without the option
  // read through the transfer as before.
  auto compressed = client.Send(Streamed(provider.Url("/zipped")));
  EXPECT_FALSE(compressed.TakeBody());
  EXPECT_EQ(compressed.ReadAll(), big);
  auto small = client.Send(Streamed(provider.Url("/small")));
  EXPECT_FALSE(small.TakeBody());
  EXPECT_EQ(small.ReadText(), "tiny");
  auto plain = factory.CreateClient("plain").Send(Streamed(provider.Url("/big")));
  EXPECT_FALSE(plain.TakeBody());
  EXPECT_EQ(plain.ReadAll(), big);
  auto whole = client.Send({provider.Url("/big")});
  EXPECT_FALSE(whole.TakeBody());
  EXPECT_EQ(whole.ReadAll(), big);
}

TEST(HttpClient, StreamedRequestsToAPlaceThatRedirectsGoThroughTheLibraryOnceItIsKnown) {
  FakeProvider provider;
  const std::string big(4'000'000, 'b');
  provider.Route("/big", FakeReply::Text(big, "video/mp2t"));
  provider.Route("/moved", FakeReply::Redirect(provider.Url("/big")));
  HttpClientFactory factory;
  HttpClientOptions options;
  options.body_sockets = true;
  auto client = Client(factory, options);
  auto read = [&](const std::string& path, bool taken) {
    auto response = client.Send(Streamed(provider.Url(path)));
    auto body = response.TakeBody();
    EXPECT_EQ(static_cast<bool>(body), taken) << path;
    return body ? ReadTaken(*body) : response.ReadAll();
  };
  EXPECT_EQ(read("/big", true), big);  // its connection is kept
  // On the kept connection the redirect is not followed: asked again through the library, once.
  EXPECT_EQ(read("/moved", false), big);
  EXPECT_EQ(provider.RequestCount("/moved"), 2u);
  EXPECT_EQ(read("/moved", false), big);
  EXPECT_EQ(read("/big", false), big);
  EXPECT_EQ(provider.RequestCount("/moved"), 3u);
}

TEST(HttpClient, TakenBodiesFailAsTransfersDo) {
  FakeProvider provider;
  const std::string body(4'000'000, 'x');
  FakeReply truncated = FakeReply::Text(body, "video/mp2t");
  truncated.cut = FakeReply::Cut::Truncate;
  provider.Route("/cut", truncated);
  FakeReply stalled = FakeReply::Text(body, "video/mp2t");
  stalled.cut = FakeReply::Cut::Stall;
  provider.Route("/stall", stalled);
  HttpClientFactory factory;
  HttpClientOptions options;
  options.body_sockets = true;
  // The wait for the head counts towards a stall too: under the thread checker the fake
  // provider's copies of the body take it past a second on a busy machine.
  options.stall_limit = kThreadChecked ? 10s : 1s;
  auto client = Client(factory, options);
  // Only the stalled read needs the short stall limit; a busy machine can take longer than that
  // to answer at all, so every other transfer goes through a patient client.
  HttpClientOptions patient = options;
  patient.stall_limit = 60s;
  factory.Configure("patient", patient);
  auto patient_client = factory.CreateClient("patient");

  auto cut = patient_client.Send(Streamed(provider.Url("/cut")));
  auto cut_body = cut.TakeBody();
  ASSERT_TRUE(cut_body);
  EXPECT_EQ(FailureOf([&] { ReadTaken(*cut_body); }), HttpFailure::Network);

  // A provider that stops sending times out, whether it stalls before or after its headers arrive.
  EXPECT_EQ(FailureOf([&] {
              auto stall = client.Send(Streamed(provider.Url("/stall")));
              auto stall_body = stall.TakeBody();
              ASSERT_TRUE(stall_body);
              ReadTaken(*stall_body);
            }),
            HttpFailure::TimedOut);

  // The caller's cancellation ends a read waiting on the provider at once, long before the
  // stall limit of this client would.
  auto held = patient_client.Send(Streamed(provider.Url("/stall")));
  auto held_body = held.TakeBody();
  ASSERT_TRUE(held_body);
  std::stop_source source;
  std::atomic<std::chrono::steady_clock::rep> stopped_at{0};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
    source.request_stop();
  });
  EXPECT_THROW(ReadTaken(*held_body, source.get_token()), OperationCancelled);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  const std::chrono::steady_clock::time_point stop_time{std::chrono::steady_clock::duration{stopped_at.load()}};
  EXPECT_LT(ended - stop_time, 10s);
  // None of these connections is kept: the next request opens its own and succeeds.
  provider.Route("/after", FakeReply::Text(body, "video/mp2t"));
  auto after = client.Send(Streamed(provider.Url("/after")));
  auto after_body = after.TakeBody();
  ASSERT_TRUE(after_body);
  EXPECT_EQ(ReadTaken(*after_body), body);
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
