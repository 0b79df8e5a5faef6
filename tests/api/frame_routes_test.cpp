// The still-frame routes against the running back end: storing against history rows, serving by
// key, and malformed keys that never reach the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "data/database.h"
#include "running_backend.h"
#include "security/base64.h"

namespace morvanta {
namespace {

using testing::RunningBackend;

// Uploads tiny made-up pictures over HTTP and compares the replies with what the SQLite file and
// the frames folder then hold. Jpeg makes a four-byte JPEG header followed by filler, and
// FrameBody wraps its base64 in the JSON the upload route takes. Each test starts its own back
// end; the storing test also opens the same database to plant the history row a frame needs before
// it is kept.
std::string Jpeg(char fill, std::size_t size = 64) {
  std::string bytes("\xFF\xD8\xFF\xE0", 4);
  // size must be at least 4: a smaller value wraps the unsigned subtraction and append throws.
  bytes.append(size - 4, fill);
  return bytes;
}

// Profile, type and server are fixed to the row the storing test inserts, so content_id alone
// decides whether history matches.
std::string FrameBody(std::int64_t content_id, std::string_view picture_base64) {
  return nlohmann::json{{"profile_id", 1},
                        {"content_type", "movie"},
                        {"content_id", content_id},
                        {"server_id", 3},
                        {"image_base64", picture_base64}}
      .dump();
}

TEST(FrameRoutes, StoresAgainstTheHistoryRowAndServesByKey) {
  RunningBackend backend;
  data::Database db(backend.DatabasePath());
  // OR IGNORE lets this pass whether or not profile 1 already exists.
  db.Execute("INSERT OR IGNORE INTO profiles(id, name) VALUES(1, 'Dod')");
  db.Execute("INSERT INTO watch_history(profile_id, content_type, content_id, server_id) VALUES(1, 'movie', 42, 3)");

  const auto first_picture = Jpeg('a');
  auto first = backend.Post("/api/frames", FrameBody(42, security::Base64::Encode(first_picture)));
  ASSERT_EQ(first.status, 200) << first.body;
  const auto first_key = nlohmann::json::parse(first.body).at("frame_key").get<std::string>();
  EXPECT_EQ(db.QuerySingle("SELECT frame_key FROM watch_history WHERE content_id = 42")->at("frame_key"), first_key);

  // Served without the token, cached for ever.
  auto served = testing::SendHttp(backend.port(), {.target = "/api/frames/" + first_key});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, first_picture);
  EXPECT_EQ(served.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(served.Header("Cache-Control"), "public, max-age=31536000, immutable");

  // A second frame gets a new key; the first one is gone.
  auto second = backend.Post("/api/frames", FrameBody(42, security::Base64::Encode(Jpeg('b'))));
  const auto second_key = nlohmann::json::parse(second.body).at("frame_key").get<std::string>();
  EXPECT_NE(second_key, first_key);
  auto gone = testing::SendHttp(backend.port(), {.target = "/api/frames/" + first_key});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(gone.body.empty());

  // No history row: {} and no file left behind.
  auto unknown = backend.Post("/api/frames", FrameBody(7, security::Base64::Encode(Jpeg('c'))));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{}");
  std::size_t files = 0;
  // The one file is the second picture: the first went when it was replaced, and the third was not
  // kept.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(backend.DataDir() / "frames")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(FrameRoutes, RefusesBadPicturesAndMalformedKeys) {
  RunningBackend backend;
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string code;
  } cases[] = {
      {std::nullopt, 400, "frame.none_taken"},
      {FrameBody(1, ""), 400, "frame.none_taken"},
      {FrameBody(1, "   "), 400, "frame.none_taken"},
      {FrameBody(1, std::string(409'601, '!')), 400, "frame.too_large"},
      {FrameBody(1, "not base64!"), 400, "frame.unreadable"},
      {FrameBody(1, security::Base64::Encode(std::string("\x89PNG\r\n\x1a\n", 8))), 400, "frame.unreadable"},
      {FrameBody(1, security::Base64::Encode(Jpeg('x', 204'801))), 400, "frame.too_large"},
  };
  // The 409,601 exclamation marks are not base64 yet come back as too large, so length is judged
  // before decoding. The 204,801-byte picture encodes to 273,068 characters, under that length,
  // and is caught by its decoded size. No history row exists here, so a 400 instead of {} also
  // shows that the picture is judged before the row is looked up.
  for (const auto& c : cases) {
    auto reply = backend.Send("POST", "/api/frames", c.body);
    EXPECT_EQ(reply.status, c.status) << c.code;
    const auto expected = nlohmann::json{{"code", c.code}}.dump();
    EXPECT_EQ(reply.body, expected) << c.code;
  }

  const std::string hex(32, 'a');
  // In turn: upper-case hex, 31 and 33 digits where 32 are due, a 19-digit id, a file suffix and
  // an encoded path.
  for (const std::string& key : std::vector<std::string>{"1-" + std::string(32, 'A'), "1-" + std::string(31, 'a'), "1-" + std::string(33, 'a'),
                                std::string(19, '1') + "-" + hex, "1-" + hex + ".jpg", "..%2F..%2Frado.db"}) {
    auto reply = testing::SendHttp(backend.port(), {.target = "/api/frames/" + key});
    EXPECT_EQ(reply.status, 404) << key;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << key;
  }
  // Neither a refused upload nor a key lookup may create the folder.
  EXPECT_FALSE(std::filesystem::exists(backend.DataDir() / "frames"));
}

}  // namespace
}  // namespace morvanta
