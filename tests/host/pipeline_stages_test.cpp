// The pipeline stages on their own: cross-origin rule, token guard and the HLS files.
#include <fstream>
#include <gtest/gtest.h>

#include "host/cross_origin.h"
#include "host/hls_files.h"
#include "host/host_check.h"
#include "host/token_guard.h"
#include "temp_folder.h"

namespace morvanta::host {
namespace {
namespace fs = std::filesystem;

// Drives each pipeline stage by calling its Handle directly on a Request built in memory, with no
// server or socket involved. A stage either answers by itself or calls the continuation it was
// given, and the status that comes back shows which of the two happened. The rules sit in tables
// of cases, and a failed check prints the input that broke it. The HLS tests also need real files
// and symlinks on disk, which their fixture lays out afresh for each test.
Request Make(std::string method, std::string path, HeaderList headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// 299 stands for "passed on": it differs from the 200, 204 and 401 that the stages below answer
// themselves, so the two cannot be mixed up.
const Next kReached = [](const Request&) { return Reply::Text(299, "reached"); };

TEST(CrossOrigin, AllowedOrigins) {
  struct Case {
    std::string_view origin;
    bool normal, development;
  };
  // Normal mode takes the port 5174 origins only in this exact spelling: LOCALHOST in capitals
  // passes in development alone. Development accepts either scheme and other ports, but still only
  // on loopback hosts. The localhost.evil.example row fails a check that merely compares the start
  // of the origin, and bare "localhost" fails for want of a scheme.
  const Case cases[] = {
      {"file://", true, true},
      {"null", true, true},
      {"http://localhost:5174", true, true},
      {"http://127.0.0.1:5174", true, true},
      {"http://localhost:3000", false, true},
      {"http://LOCALHOST:5174", false, true},
      {"https://127.0.0.1:8443", false, true},
      {"http://[::1]:5174", false, true},
      {"http://192.168.1.2:5174", false, false},
      {"http://localhost.evil.example:5174", false, false},
      {"localhost", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedOrigin(c.origin, false), c.normal) << c.origin;
    EXPECT_EQ(IsAllowedOrigin(c.origin, true), c.development) << c.origin << " (development)";
  }
}

TEST(CrossOrigin, PreflightAndReplyHeaders) {
  const CrossOriginStage stage(false);
  // A 204 here instead of 299 shows that the stage answers a preflight itself and never reaches
  // the continuation.
  const Reply preflight = stage.Handle(
      Make("OPTIONS", "/api/servers", {{"Origin", "http://localhost:5174"}, {"Access-Control-Request-Method", "PUT"}}),
      kReached);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_TRUE(preflight.body.empty());
  // Gives a marker for a missing header, so that absent and present but empty stay distinct in the
  // checks.
  auto header = [](const Reply& r, std::string_view name) -> std::string {
    for (const auto& [k, v] : r.headers)
      if (EqualsIgnoreCase(k, name)) return v;
    return "(absent)";
  };
  EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), "http://localhost:5174");
  // Looks for the one method inside the list, so adding or reordering methods does not break the
  // test.
  EXPECT_NE(header(preflight, "Access-Control-Allow-Methods").find("PUT"), std::string::npos);
  EXPECT_NE(header(preflight, "Access-Control-Allow-Headers").find("X-RADO-Token"), std::string::npos);

  // A refused preflight keeps the 204; the refusal lies in the missing Allow-Origin header,
  // without which a browser does not send the real request.
  const Reply refused = stage.Handle(
      Make("OPTIONS", "/api/servers", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}}),
      kReached);
  EXPECT_EQ(refused.status, 204);
  EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), "(absent)");

  const Reply plain = stage.Handle(Make("GET", "/x", {{"Origin", "null"}}), kReached);
  EXPECT_EQ(plain.status, 299);
  EXPECT_EQ(header(plain, "Access-Control-Allow-Origin"), "null");
  const Reply other = stage.Handle(Make("GET", "/x", {{"Origin", "http://evil.example"}}), kReached);
  EXPECT_EQ(other.status, 299) << "the request itself is still handled";
  EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), "(absent)");
}

TEST(HostCheck, OnlyLoopbackNamesPass) {
  struct Case {
    std::optional<std::string_view> host;
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, true},        {"127.0.0.1", true},         {"127.0.0.1:8765", true},
      {"localhost", true},         {"LocalHost:1", true},        {"localhost.:8765", true},
      {"[::1]", true},             {"[::1]:8765", true},         {"127.0.0.1.", true},
      {"", false},                 {"evil.example", false},      {"evil.example:8765", false},
      {"localhost.evil", false},   {"127.0.0.2", false},         {"localhost:80:80", false},
      {"localhost:x", false},      {"[::2]:1", false},           {"127.0.0.1,evil.example", false},
      {"localhost..", false},      {"0x7f000001", false},        {"localhost:123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.passes) << c.host.value_or("(none)");

  HostCheckStage stage;
  Request request;
  // The lower-case name matters: a lookup that minded case would find no Host, and a request
  // without one passes, giving 200 instead of 403.
  request.headers = {{"host", "rebound.example:8765"}};
  const auto refused = stage.Handle(request, [](const Request&) { return Reply::Status(200); });
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.empty());
  request.headers = {{"Host", "localhost:8765"}};
  EXPECT_EQ(stage.Handle(request, [](const Request&) { return Reply::Status(200); }).status, 200);
}

TEST(TokenGuard, WhoPassesWithoutAToken) {
  const ApiToken token("/x/api_token", "secret-token");
  const TokenGuard guard(token);
  struct Case {
    std::string method, path;
    // `{}` in the table leaves this empty, so no token header is sent. Otherwise each element
    // becomes a header line of its own, which allows a repeated header to be tried.
    std::optional<std::vector<std::string>> header_values;
    bool passes;
  };
  // The open paths are open to GET and HEAD in either case, while the paths themselves mind case
  // and end at a segment border: /hlsx and /HLS/x need a token. A live playlist needs two integers
  // and .m3u8; signs are fine, but 99999999999999999999 does not fit in 64 bits. OPTIONS passes
  // because browsers send preflights without the custom header. The right token sent twice is
  // refused.
  const Case cases[] = {
      {"GET", "/health", {}, true},
      {"HEAD", "/health", {}, true},
      {"get", "/health", {}, true},
      {"POST", "/health", {}, false},
      {"GET", "/hls/123/seg1.ts", {}, true},
      {"HEAD", "/api/images/abc", {}, true},
      {"GET", "/api/streams/live/1/2.m3u8", {}, true},
      {"HEAD", "/api/streams/live/-1/+2.m3u8", {}, true},
      {"GET", "/api/streams/live/1/2", {}, false},
      {"GET", "/api/streams/live/1207/rewind", {}, false},
      {"POST", "/api/streams/live/warm", {}, false},
      {"GET", "/api/streams/live/x/2.m3u8", {}, false},
      {"GET", "/api/streams/live/1/2/3.m3u8", {}, false},
      {"GET", "/api/streams/live/1/99999999999999999999.m3u8", {}, false},
      {"GET", "/api/streams/livex/1/2.m3u8", {}, false},
      {"GET", "/api/streams/variant.m3u8", {}, true},
      {"GET", "/api/streams/segment", {}, true},
      {"GET", "/api/frames/7", {}, true},
      {"GET", "/api/offline/7", {}, true},
      {"GET", "/healthz", {}, false},
      {"GET", "/hlsx", {}, false},
      {"GET", "/HLS/x", {}, false},
      {"GET", "/api/servers", {}, false},
      {"OPTIONS", "/api/anything", {}, true},
      {"GET", "/api/servers", std::vector<std::string>{"secret-token"}, true},
      {"DELETE", "/api/servers/1", std::vector<std::string>{"secret-token"}, true},
      {"GET", "/api/servers", std::vector<std::string>{"secret-tokeN"}, false},
      {"GET", "/api/servers", std::vector<std::string>{"SECRET-TOKEN"}, false},
      {"GET", "/api/servers", std::vector<std::string>{""}, false},
      {"GET", "/api/servers", std::vector<std::string>{"secret-token", "secret-token"}, false},
      {"GET", "/nothing-here", {}, false},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    if (c.header_values)
      for (const auto& v : *c.header_values) headers.emplace_back("x-rado-token", v);
    const Reply reply = guard.Handle(Make(c.method, c.path, headers), kReached);
    if (c.passes) {
      EXPECT_EQ(reply.status, 299) << c.method << " " << c.path;
    } else {
      // An unknown path such as /nothing-here gets this 401 too, so the reply does not reveal
      // which routes exist.
      EXPECT_EQ(reply.status, 401) << c.method << " " << c.path;
      EXPECT_EQ(reply.body, "Missing or invalid application token");
      EXPECT_TRUE(reply.content_type.empty());
      EXPECT_TRUE(reply.headers.empty());
    }
  }
}

class HlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must come first: ofstream creates no directories and would fail without a word.
    fs::create_directories(hls_ / "42");
    for (const char* name : {"index.m3u8", "seg1.ts", "seg2.m4s", "init_%v.mp4", "sub.vtt", "seg3.ts.part",
                             ".hidden.ts", "notes.txt", "init_%25.mp4"})
      std::ofstream(hls_ / "42" / name) << "data:" << name;
    std::ofstream(outside_ / "secret.ts") << "outside";
    // Both links lead to an existing .ts file, so only its place outside the folder can be the
    // reason for turning it down, not its type or absence.
    fs::create_symlink(outside_ / "secret.ts", hls_ / "42" / "link.ts");
    fs::create_directory_symlink(outside_.Path(), hls_ / "out");
  }
  testing::TempFolder root_;
  testing::TempFolder outside_;
  // Must stay declared after root_, since members are initialised in order and this one reads its
  // path.
  fs::path hls_ = root_.Path();
};

TEST_F(HlsFilesTest, ServesOnlyKnownTypesInsideTheFolder) {
  const HlsFiles files(hls_);
  struct Case {
    std::string path;
    std::optional<std::string_view> type;  // none: falls through
  };
  // Names are decoded once: %25v becomes %v and finds init_%v.mp4, while a bare %v is no valid
  // escape and stays as it is. The ".." rows would resolve to the existing seg1.ts, yet fall
  // through, plain or encoded, and %2F does not count as a separator. Only the last extension
  // decides, so seg3.ts.part is not a .ts file.
  const Case cases[] = {
      {"/hls/42/index.m3u8", "application/vnd.apple.mpegurl"},
      {"/hls/42/seg1.ts", "video/mp2t"},
      {"/hls/42/seg2.m4s", "video/iso.segment"},
      {"/hls/42/init_%v.mp4", "video/mp4"},
      {"/hls/42/init_%25v.mp4", "video/mp4"},
      {"/hls/42/sub.vtt", "text/vtt"},
      {"/hls/42/seg3.ts.part", std::nullopt},
      {"/hls/42/.hidden.ts", std::nullopt},
      {"/hls/42/notes.txt", std::nullopt},
      {"/hls/42/missing.ts", std::nullopt},
      {"/hls/42/../42/seg1.ts", std::nullopt},
      {"/hls/42/%2E%2E/42/seg1.ts", std::nullopt},
      {"/hls/42%2Fseg1.ts", std::nullopt},
      {"/hls/42//seg1.ts", std::nullopt},
      {"/hls/42/link.ts", std::nullopt},
      {"/hls/out/secret.ts", std::nullopt},
      {"/hls/42", std::nullopt},
      {"/hlsx/42/seg1.ts", std::nullopt},
  };
  for (const auto& c : cases) {
    const Reply reply = files.Handle(Make("GET", c.path), kReached);
    if (c.type) {
      EXPECT_EQ(reply.status, 200) << c.path;
      EXPECT_EQ(reply.content_type, *c.type) << c.path;
      // The stage only names the file in the reply; reading and sending it is left to the server.
      ASSERT_TRUE(reply.file.has_value()) << c.path;
    } else {
      EXPECT_EQ(reply.status, 299) << c.path << " should fall through";
    }
  }
  const Reply head = files.Handle(Make("HEAD", "/hls/42/seg1.ts"), kReached);
  EXPECT_TRUE(head.head_only);
  // Falls through although the file exists, as the stage leaves POST to whatever comes next.
  EXPECT_EQ(files.Handle(Make("POST", "/hls/42/seg1.ts"), kReached).status, 299);
}

}  // namespace
}  // namespace morvanta::host
