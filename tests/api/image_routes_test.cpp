// The image routes against the running back end: a picture already in the cache comes back with
// the immutable header and without the token; bad addresses are a bare 400 and pictures that
// cannot be had a bare 204, both with "no-store"; the statistics count what is on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "data/database.h"
#include "fake_provider.h"
#include "library/image_cache.h"
#include "running_backend.h"
#include "streamed_reply_reader.h"

namespace morvanta {
namespace {

using testing::RunningBackend;

std::string Escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

TEST(ImageRoutes, CachedPicturesAreServedAndRefusalsAreBare) {
  RunningBackend backend;
  const std::string poster = "https://image.tmdb.org/t/p/w500/poster.png";
  const std::string png("\x89PNG\r\n\x1a\nrest of the picture", 27);
  const auto file = library::ImageCache::PathFor(backend.DataDir() / "image-cache", library::ImageCache::Key(poster), ".png");
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << png;

  testing::StreamedReplyReader served(backend.port(), "/api/images?u=" + Escaped(poster));
  ASSERT_TRUE(served.ReadHead());
  served.ReadToEnd();
  EXPECT_EQ(served.Status(), 200);
  EXPECT_TRUE(served.Complete());
  EXPECT_EQ(served.Body(), png);
  EXPECT_EQ(served.Header("Content-Type"), "image/png");
  EXPECT_EQ(served.Header("Cache-Control"), "public, max-age=31536000, immutable");

  // A catalogued address that is not a web address, an uncatalogued host, no address at all.
  data::Database db(backend.DatabasePath());
  db.Execute("INSERT INTO servers(id, name, server_url) VALUES(1, 'p', 'http://provider.example')");
  db.Execute("INSERT INTO series(series_id, server_id, name, cover) VALUES(1, 1, 's', 'ftp://covers.example/1.jpg')");
  for (const std::string& target : {std::string("/api/images"), std::string("/api/images?u="),
                                    "/api/images?u=" + Escaped("https://elsewhere.example/a.jpg"),
                                    "/api/images?u=" + Escaped("ftp://covers.example/1.jpg"),
                                    "/api/images?u=" + Escaped("https://IMAGE.tmdb.org:8443/t/p/a.jpg")}) {
    const auto refused = testing::SendHttp(backend.port(), {.target = target});
    EXPECT_EQ(refused.status, 400) << target;
    EXPECT_TRUE(refused.body.empty()) << target;
    EXPECT_FALSE(refused.Header("Content-Type").has_value()) << target;
    EXPECT_EQ(refused.Header("Cache-Control"), "no-store") << target;
  }

  const auto stats = backend.Get("/api/image-cache/stats");
  EXPECT_EQ(stats.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(stats.body, R"({"file_count":1,"total_bytes":27,"cap_bytes":536870912})");
  EXPECT_EQ(testing::SendHttp(backend.port(), {.target = "/api/image-cache/stats"}).status, 401);
}

TEST(ImageRoutes, ACataloguedAddressPointingAtThisMachineIsNeverFetched) {
  testing::FakeProvider local;  // stands for a service of this machine
  local.Route("/poster.png", testing::FakeReply::Text("\x89PNG local secret", "image/png"));
  RunningBackend backend;
  const std::string port = std::to_string(local.port());
  // "localhost" is answered by the resolver itself: no lookup leaves the machine.
  const std::string addresses[] = {"http://localhost:" + port + "/poster.png",
                                   "http://LocalHost:" + port + "/covers/poster.png?w=500"};
  data::Database db(backend.DatabasePath());
  db.Execute("INSERT INTO servers(id, name, server_url) VALUES(1, 'p', 'http://provider.example')");
  for (std::size_t i = 0; i < std::size(addresses); ++i) {
    db.Execute("INSERT INTO movies(stream_id, server_id, name, stream_icon) VALUES(@p0, 1, 'm', @p1)",
               {static_cast<int64_t>(i + 1), addresses[i]});
  }
  for (const auto& address : addresses) {
    const auto reply = testing::SendHttp(backend.port(), {.target = "/api/images?u=" + Escaped(address)});
    EXPECT_EQ(reply.status, 204) << address;
    EXPECT_TRUE(reply.body.empty()) << address;
    EXPECT_FALSE(reply.Header("Content-Type").has_value()) << address;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << address;
  }
  EXPECT_EQ(local.RequestCount(), 0u);
  EXPECT_EQ(backend.Get("/api/image-cache/stats").body, R"({"file_count":0,"total_bytes":0,"cap_bytes":536870912})");
}

}  // namespace
}  // namespace morvanta
