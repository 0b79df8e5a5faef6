/*
 * Exercises an on-disk image cache end to end, from the address check through an HTTP fetch to the
 * stored file. A test sets replies on a provider at loopback, asks the cache for an address, then
 * compares the outcome with the provider's request count, which tells a fetch from an answer
 * already held. The fixture wires the provider to a client, the client to a fetcher and the
 * fetcher to the cache, all sharing one source list and a clock that is moved by hand. Some tests
 * build further caches with another fetcher or client, each in its own subfolder.
 */
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/clock.h"
#include "host/http_client_factory.h"
#include "library/image_cache.h"
#include "providers/provider_identity.h"
#include "support/fake_provider.h"
#include "support/temp_folder.h"

namespace morvanta::library {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;

// Host names of the tests' own, all answered by the fake provider on loopback.
const ImageSourceList kSources{"posters.test", {"art.test"}};

// Reads until a call returns zero bytes. Appending by count keeps zero bytes inside the data and
// needs no terminator in the buffer.
std::string ReadBody(host::IReplyStream& body) {
  std::string out;
  char buffer[4096];
  while (const std::size_t count = body.Read(buffer, {})) out.append(buffer, count);
  return out;
}

// Members are destroyed in reverse order of declaration, so the cache goes before the fetcher,
// clock and source list it was built with, and the temporary folder goes last. Keep that order
// when adding members.
class ImageCacheTest : public ::testing::Test {
 protected:
  ImageCacheTest() : sources_(kSources) {
    host::HttpClientOptions options;
    options.timeout = 15s;
    // With the client not following redirects, a redirect reply comes back to the fetcher, which
    // can then check the target against the source list before asking for it.
    options.follow_redirects = false;
    // The test policy: the origins here are loopback servers, which the product's policy refuses.
    options.peers = host::PeerPolicy::kAnyPeer;
    // Every host and port goes to the fake provider: no name is ever looked up.
    options.connect_to.push_back("::127.0.0.1:" + std::to_string(provider_.port()));
    clients_.Configure("images", options);
    // Assigns a new list instead of appending, so "nowhere" differs from "images" only in sending
    // every connection to a port where nothing listens.
    options.connect_to = {"::127.0.0.1:" + std::to_string(testing::FakeProvider::UnusedPort())};
    clients_.Configure("nowhere", options);
    fetcher_ = std::make_unique<HttpImageFetcher>(clients_.CreateClient("images"), sources_);
    cache_ = std::make_unique<ImageCache>(folder_ / "image-cache", *fetcher_, sources_, ImageCacheLimits{}, clock_);
  }

  // Passes an empty stop token, so lookups made through this helper cannot be cancelled.
  ImageLookup Get(const std::string& url, bool catalogued = false) { return cache_->Get(url, catalogued, {}); }

  testing::TempFolder folder_;
  testing::FakeProvider provider_;
  host::ManualClock clock_;
  ImageSources sources_;
  host::HttpClientFactory clients_;
  std::unique_ptr<HttpImageFetcher> fetcher_;
  std::unique_ptr<ImageCache> cache_;
};

// Each row is looked up twice, first as an ordinary address and then with the catalogued flag. The
// flag widens the accepted hosts and ports but does not lift the ban on credentials, other
// schemes, IP literals, overlong addresses or text that is no address.
TEST_F(ImageCacheTest, AcceptsOnlySafeAddressesAndNeverFetchesTheOthers) {
  struct Case {
    std::string url;
    bool listed, catalogued;  // accepted by the first Get, and by the second with the flag
  };
  const Case cases[] = {
      {"http://posters.test/a.jpg", true, true},
      {"https://POSTERS.TEST./a.jpg", true, true},
      {"http://cdn.art.test/a.jpg", true, true},
      {"http://art.test/a.jpg", true, true},
      {"http://x.posters.test/a.jpg", false, true},
      {"http://notart.test/a.jpg", false, true},
      {"http://posters.test:8080/a.jpg", false, true},
      {"http://elsewhere.example/a.jpg", false, true},
      {"http://user:pw@posters.test/a.jpg", false, false},
      {"ftp://posters.test/a.jpg", false, false},
      {"file:///etc/passwd", false, false},
      {"http://127.0.0.1/a.jpg", false, false},
      {"http://127.1/a.jpg", false, false},
      {"http://0x7f.1/a.jpg", false, false},
      {"http://2130706433/a.jpg", false, false},
      {"http://0177.0.0.1/a.jpg", false, false},
      {"http://169.254.169.254./latest", false, false},
      {"http://[::1]/a.jpg", false, false},
      {"http://[fe80::1]/a.jpg", false, false},
      {"http://posters.test/" + std::string(2048, 'a'), false, false},
      {"   ", false, false},
      {"not an address", false, false},
  };
  for (const auto& c : cases) {
    // Rejected forms never reach the fetcher; accepted ones are fetched (and found missing).
    EXPECT_EQ(Get(c.url).outcome == ImageOutcome::kRejected, !c.listed) << c.url;
    EXPECT_EQ(Get(c.url, true).outcome == ImageOutcome::kRejected, !c.catalogued) << c.url;
  }
  // Rows with another path, such as /latest or the one of 2048 letters, would show up here if they
  // had been requested.
  for (const auto& request : provider_.Requests()) EXPECT_EQ(request.path, "/a.jpg");
}

TEST_F(ImageCacheTest, AHitIsServedFromDiskWithoutAskingTheOrigin) {
  provider_.Route("/poster.png", FakeReply::Text("png bytes", "image/png"));
  const std::string url = "http://posters.test/poster.png";
  auto first = Get(url);
  ASSERT_EQ(first.outcome, ImageOutcome::kReady);
  EXPECT_EQ(first.content_type, "image/png");
  EXPECT_EQ(ReadBody(*first.body), "png bytes");
  const std::string key = ImageCache::Key(url);
  // The key is taken from a normalised address: scheme and host in lower case and the default port
  // dropped. Without that, one picture could be stored once for each spelling.
  EXPECT_EQ(key, ImageCache::Key("HTTP://Posters.Test:80/poster.png"));
  // Files are spread over subfolders named after the first two characters of the key, and the
  // extension follows the content type.
  EXPECT_TRUE(fs::exists(folder_ / "image-cache" / key.substr(0, 2) / (key + ".png")));

  auto second = Get(url);
  ASSERT_EQ(second.outcome, ImageOutcome::kReady);
  EXPECT_EQ(ReadBody(*second.body), "png bytes");
  // Still one request after two lookups, so the second body came from the stored file.
  EXPECT_EQ(provider_.RequestCount("/poster.png"), 1u);
  // Only the connection is redirected to loopback; the request still names the original host.
  EXPECT_EQ(provider_.LastRequest().Header("Host"), "posters.test");
}

// A 404 or a refused content type is remembered for six hours, a 503 for three seconds. The clock
// moves by hand, so both sides of each limit are tested without waiting.
TEST_F(ImageCacheTest, FailuresAreBelievedForTheirTime) {
  provider_.Route("/gone.jpg", FakeReply::Status(404));
  provider_.Route("/busy.jpg", FakeReply::Status(503));
  // This reply succeeds but carries a type the cache does not take, so it is remembered like a
  // missing picture.
  provider_.Route("/drawing.svg", FakeReply::Text("<svg/>", "image/svg+xml"));
  const char* missing[] = {"/gone.jpg", "/drawing.svg"};
  for (const char* path : missing) {
    const std::string url = std::string("http://posters.test") + path;
    EXPECT_EQ(Get(url).outcome, ImageOutcome::kUnavailable) << path;
    clock_.Advance(5h);
    EXPECT_EQ(Get(url).outcome, ImageOutcome::kUnavailable) << path;
    EXPECT_EQ(provider_.RequestCount(path), 1u) << path;
    // 5 h + 1 h reaches exactly six hours, and the origin is asked again: the memory ends at the
    // limit, not after it.
    clock_.Advance(1h);
    EXPECT_EQ(Get(url).outcome, ImageOutcome::kUnavailable) << path;
    EXPECT_EQ(provider_.RequestCount(path), 2u) << path;
  }
  const std::string busy = "http://posters.test/busy.jpg";
  EXPECT_EQ(Get(busy).outcome, ImageOutcome::kUnavailable);
  clock_.Advance(2s);
  EXPECT_EQ(Get(busy).outcome, ImageOutcome::kUnavailable);
  EXPECT_EQ(provider_.RequestCount("/busy.jpg"), 1u);
  // 2 s + 1 s makes three, the exact end of the shorter memory.
  clock_.Advance(1s);
  EXPECT_EQ(Get(busy).outcome, ImageOutcome::kUnavailable);
  EXPECT_EQ(provider_.RequestCount("/busy.jpg"), 2u);

  // Nothing listens: unreachable, believed for 3 s only.
  HttpImageFetcher nowhere(clients_.CreateClient("nowhere"), sources_);
  ImageCache cache(folder_ / "other", nowhere, sources_, ImageCacheLimits{}, clock_);
  EXPECT_EQ(cache.Get("http://posters.test/x.jpg", {}).outcome, ImageOutcome::kUnavailable);
  // The cache reports every failed fetch here as unavailable, so the fetcher is asked directly to
  // see that the cause was an unreachable host.
  EXPECT_EQ(nowhere.Get("http://posters.test/x.jpg", {}).outcome, FetchOutcome::kUnreachable);
}

TEST_F(ImageCacheTest, ContentTypesAndTheSizeLimit) {
  // The type is matched without regard to case, its parameter is dropped and "jpg" becomes the
  // standard "image/jpeg", while the stored extension is ".jpg".
  provider_.Route("/a", FakeReply::Text("jpeg", "Image/JPG; q=1"));
  provider_.Route("/exact", FakeReply::Text(std::string(HttpImageFetcher::kMaxBytes, 'x'), "image/webp"));
  // One byte past the limit is refused, while a body of exactly the limit is kept.
  provider_.Route("/over", FakeReply::Text(std::string(HttpImageFetcher::kMaxBytes + 1, 'x'), "image/webp"));
  auto jpeg = Get("http://posters.test/a");
  ASSERT_EQ(jpeg.outcome, ImageOutcome::kReady);
  EXPECT_EQ(jpeg.content_type, "image/jpeg");
  const std::string key = ImageCache::Key("http://posters.test/a");
  EXPECT_TRUE(fs::exists(folder_ / "image-cache" / key.substr(0, 2) / (key + ".jpg")));
  EXPECT_EQ(Get("http://posters.test/exact").outcome, ImageOutcome::kReady);
  EXPECT_EQ(Get("http://posters.test/over").outcome, ImageOutcome::kUnavailable);
}

TEST_F(ImageCacheTest, RedirectsAreFollowedOnlyToAllowedSources) {
  provider_.Route("/hop", FakeReply::Redirect("http://cdn.art.test/real.gif"));
  provider_.Route("/real.gif", FakeReply::Text("gif", "image/gif"));
  provider_.Route("/off-list", FakeReply::Redirect("http://evil.test/real.gif"));
  provider_.Route("/to-loopback",
                  FakeReply::Redirect("http://127.0.0.1:" + std::to_string(provider_.port()) + "/real.gif"));
  provider_.Route("/to-file", FakeReply::Redirect("file:///etc/passwd"));
  provider_.Route("/catalogued", FakeReply::Redirect("http://elsewhere.test/real.gif"));

  auto hop = Get("http://posters.test/hop");
  ASSERT_EQ(hop.outcome, ImageOutcome::kReady);
  EXPECT_EQ(ReadBody(*hop.body), "gif");
  EXPECT_EQ(provider_.RequestCount("/real.gif"), 1u);
  for (const char* path : {"/off-list", "/to-loopback", "/to-file"})
    EXPECT_EQ(Get(std::string("http://posters.test") + path).outcome, ImageOutcome::kUnavailable) << path;
  // A catalogued address may be anywhere, but its redirects still must be allowed sources.
  EXPECT_EQ(Get("http://posters.test/catalogued", true).outcome, ImageOutcome::kUnavailable);
  // Every name leads to the same provider, so following one of the refused http redirects would
  // have raised this count above the one made by the allowed hop.
  EXPECT_EQ(provider_.RequestCount("/real.gif"), 1u);
}

TEST_F(ImageCacheTest, TheProductsImageClientNeverContactsThisMachine) {
  provider_.Route("/poster.png", FakeReply::Text("png", "image/png"));
  host::HttpClientFactory product;
  providers::ProviderIdentity::ConfigureClients(product);
  // The product's own configuration, only pointed at the fake provider as the tests' names need.
  auto options = product.CreateClient(host::HttpClientNames::kImageFetcher).options();
  // Takes a copy of the product's options and adds the loopback route, leaving its peer policy in
  // force. Each address below would reach the provider if that policy let the connection through.
  options.connect_to.push_back("::127.0.0.1:" + std::to_string(provider_.port()));
  HttpImageFetcher fetcher(host::HttpClient(host::NewHttpConnectionPool(), options), sources_);
  ImageCache cache(folder_ / "product", fetcher, sources_, ImageCacheLimits{}, clock_);

  const std::string port = std::to_string(provider_.port());
  for (const auto& [url, catalogued] : {std::pair<std::string, bool>{"http://posters.test/poster.png", false},
                                        {"http://localhost:" + port + "/poster.png", true},
                                        {"http://anything.example:" + port + "/poster.png", true}}) {
    // A refused peer counts as missing, not as unreachable.
    EXPECT_EQ(fetcher.Get(url, {}).outcome, FetchOutcome::kMissing) << url;
    EXPECT_EQ(cache.Get(url, catalogued, {}).outcome, ImageOutcome::kUnavailable) << url;
  }
  EXPECT_EQ(provider_.RequestCount(), 0u);
  EXPECT_EQ(cache.Stats().file_count, 0);
}

// Hands out pictures of a fixed size without any network.
class SizedFetcher final : public IImageFetcher {
 public:
  ImageFetch Get(const std::string&, std::stop_token) override {
    return {FetchOutcome::kFetched, FetchedImage{std::string(400, 'p'), "image/png"}};
  }
};

TEST_F(ImageCacheTest, PassingTheCapTrimsTheOldestFilesToNineTenths) {
  SizedFetcher sized;
  ImageCache cache(folder_ / "capped", sized, sources_, ImageCacheLimits{1000, std::nullopt, std::nullopt}, clock_);
  std::vector<std::string> urls;
  // Each file holds 400 bytes. The third brings the total to 1200, over the cap of 1000, and
  // trimming aims at 900: removing the oldest file leaves 800, so two remain.
  for (int i = 0; i < 3; ++i) {
    urls.push_back("http://posters.test/" + std::to_string(i) + ".png");
    ASSERT_EQ(cache.Get(urls.back(), {}).outcome, ImageOutcome::kReady);
    // The files are dated 10, 9 and 8 minutes back, since files written moments apart could share
    // a time and leave the oldest undecided.
    const std::string key = ImageCache::Key(urls.back());
    // Distinct write times, oldest first.
    fs::last_write_time(ImageCache::PathFor(folder_ / "capped", key, ".png"),
                        fs::file_time_type::clock::now() - std::chrono::minutes(10 - i));
  }
  auto stats = cache.Stats();
  EXPECT_EQ(stats.file_count, 2);
  EXPECT_EQ(stats.total_bytes, 800);
  EXPECT_EQ(stats.cap_bytes, 1000);
  EXPECT_FALSE(fs::exists(ImageCache::PathFor(folder_ / "capped", ImageCache::Key(urls[0]), ".png")));

  EXPECT_EQ(cache.Clear(), 2);
  EXPECT_EQ(cache.Stats().file_count, 0);
  // After clearing, the same address is fetched and stored again, and the total starts from zero:
  // 400, not 1200.
  ASSERT_EQ(cache.Get(urls[0], {}).outcome, ImageOutcome::kReady);
  EXPECT_EQ(cache.Stats().total_bytes, 400);
}

}  // namespace
}  // namespace morvanta::library
