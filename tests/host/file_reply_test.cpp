/*
 * Checks HTTP date handling, the choice of status and byte range for a file request, and the
 * replies that come out of a loopback server. AnswerForFile gets size and modification time as
 * plain numbers, so its table needs no file; FileReply then runs against a real one through
 * HttpServer and SendHttp. Both use the same fixed time, so Last-Modified and the conditional
 * headers can be compared exactly. The server listens on port 0, meaning the system picks one, so
 * Start must come before Port is used.
 */
#include "host/file_reply.h"

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <gtest/gtest.h>

#include "host/http_date.h"
#include "host/http_server.h"
#include "loopback_http_client.h"
#include "temp_folder.h"

namespace morvanta::host {
namespace {
using testing::SendHttp;

constexpr std::int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, ReadsTheThreeFormsAndWritesTheFixedOne) {
  EXPECT_EQ(FormatHttpDate(kNov1994), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The two-digit year 94 is read as 1994 and outer spaces are dropped. A day or hour that cannot
  // exist, or a zone other than GMT, gives no value rather than a shifted time.
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {" Sun, 06 Nov 1994 08:49:37 GMT ", kNov1994},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
}

Request Get(HeaderList headers, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.path = "/file";
  request.headers = std::move(headers);
  return request;
}

TEST(FileAnswer, RangesAndPreconditions) {
  const std::string modified = FormatHttpDate(kNov1994);
  // HTTP dates count whole seconds, so this is the closest date before the file's own.
  const std::string earlier = FormatHttpDate(kNov1994 - 1);
  // The file has bytes 0 to 999 and range ends are inclusive, so bytes=100-199 is offset 100,
  // length 100. A suffix counts from the end: bytes=-300 starts at 1000 - 300 = 700, and
  // bytes=-5000 is cut to the whole file. A range starting at 1000 gives 416, while bad syntax, an
  // unknown unit or several ranges fall back to the whole file with 200.
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
    std::uint64_t offset;
    std::uint64_t length;
    // No value means the header must be absent, not empty.
    std::optional<std::string> content_range;
    // Last and with a default, so that only the HEAD row has to name a method.
    std::string method = "GET";
  } cases[] = {
      {"whole file", {}, 200, 0, 1000, std::nullopt},
      {"one range", {{"Range", "bytes=100-199"}}, 206, 100, 100, "bytes 100-199/1000"},
      {"open range", {{"Range", "bytes=990-"}}, 206, 990, 10, "bytes 990-999/1000"},
      {"last clipped", {{"Range", "bytes=900-5000"}}, 206, 900, 100, "bytes 900-999/1000"},
      {"suffix", {{"Range", "bytes=-300"}}, 206, 700, 300, "bytes 700-999/1000"},
      {"suffix longer than file", {{"Range", "bytes=-5000"}}, 206, 0, 1000, "bytes 0-999/1000"},
      {"unsatisfiable", {{"Range", "bytes=1000-"}}, 416, 0, 0, "bytes */1000"},
      {"zero suffix", {{"Range", "bytes=-0"}}, 416, 0, 0, "bytes */1000"},
      {"several ranges", {{"Range", "bytes=0-9,20-29"}}, 200, 0, 1000, std::nullopt},
      {"unit letter case", {{"Range", "Bytes=0-0"}}, 206, 0, 1, "bytes 0-0/1000"},
      {"bad syntax ignored", {{"Range", "bytes=9-1"}}, 200, 0, 1000, std::nullopt},
      {"other unit ignored", {{"Range", "items=0-1"}}, 200, 0, 1000, std::nullopt},
      {"head ignores range", {{"Range", "bytes=0-9"}}, 200, 0, 1000, std::nullopt, "HEAD"},
      {"if-range same date", {{"Range", "bytes=0-9"}, {"If-Range", modified}}, 206, 0, 10, "bytes 0-9/1000"},
      {"if-range other date", {{"Range", "bytes=0-9"}, {"If-Range", earlier}}, 200, 0, 1000, std::nullopt},
      {"if-range entity tag", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200, 0, 1000, std::nullopt},
      {"not modified", {{"If-Modified-Since", modified}}, 304, 0, 0, std::nullopt},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, 0, 1000, std::nullopt},
      {"bad since date ignored", {{"If-Modified-Since", "soon"}}, 200, 0, 1000, std::nullopt},
      {"unmodified since fails", {{"If-Unmodified-Since", earlier}}, 412, 0, 0, std::nullopt},
      {"unmodified since holds", {{"If-Unmodified-Since", modified}, {"Range", "bytes=0-0"}}, 206, 0, 1, "bytes 0-0/1000"},
      {"if-match tag never matches", {{"If-Match", "\"abc\""}}, 412, 0, 0, std::nullopt},
      {"if-match star", {{"If-Match", "*"}}, 200, 0, 1000, std::nullopt},
      {"if-none-match star", {{"If-None-Match", "*"}}, 304, 0, 0, std::nullopt},
      {"if-none-match outranks since", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", modified}}, 200, 0, 1000, std::nullopt},
  };
  // If-Range keeps the range only when its date equals the file's; otherwise the whole file goes
  // out, so a client does not join bytes of two versions. Replies carry no ETag, so a tag in
  // If-Match or If-Range cannot match. If-None-Match decides alone when present, which is why its
  // row gives 200 although the date beside it would give 304.
  for (const auto& c : cases) {
    auto answer = AnswerForFile(Get(c.headers, c.method), 1000, kNov1994);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.offset, c.offset) << c.name;
    EXPECT_EQ(answer.length, c.length) << c.name;
    EXPECT_EQ(JoinedHeader(answer.headers, "Content-Range"), c.content_range) << c.name;
    // These two headers are expected on each answer, 304, 412 and 416 included.
    EXPECT_EQ(JoinedHeader(answer.headers, "Accept-Ranges"), "bytes") << c.name;
    EXPECT_EQ(JoinedHeader(answer.headers, "Last-Modified"), modified) << c.name;
    EXPECT_FALSE(JoinedHeader(answer.headers, "ETag")) << c.name;
  }
  EXPECT_EQ(AnswerForFile(Get({{"Range", "bytes=0-"}}), 0, kNov1994).status, 416);  // an empty file has no bytes
}

TEST(FileReply, ServesTheAskedBytesOverTheServer) {
  testing::TempFolder folder;
  std::string content;
  // The alphabet repeats every 26 bytes, so a body that starts at a slightly wrong offset differs
  // from the expected text.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const auto path = folder / "film.mp4";
  std::ofstream(path, std::ios::binary) << content;
  // Access time comes first, then modification time. It is set after the file is written and
  // closed, since writing would move it to the present.
  utimbuf times{kNov1994, kNov1994};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);

  HttpServerOptions options;
  options.port = 0;
  // The handler holds folder and path by reference; both are declared before server and so outlive
  // it.
  HttpServer server(options, [&](const Request& request) {
    // An empty result stands for a file that cannot be served, which the handler turns into 404.
    auto reply = FileReply(request, request.path == "/gone" ? folder / "none" : path, "video/mp4");
    if (!reply) return Reply::Status(404);
    reply->head_only = request.method == "HEAD";
    return *reply;
  });
  server.Start();

  auto whole = SendHttp(server.Port(), {.target = "/file"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Header("Last-Modified"), FormatHttpDate(kNov1994));
  EXPECT_EQ(whole.Header("Content-Type"), "video/mp4");

  // An open range runs to the last byte, 299999, so 300000 - 123456 = 176544 bytes are due.
  auto part = SendHttp(server.Port(), {.target = "/file", .headers = {{"Range", "bytes=123456-"}}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(123456));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 123456-299999/300000");
  EXPECT_EQ(part.Header("Content-Length"), std::to_string(300000 - 123456));

  auto middle = SendHttp(server.Port(), {.target = "/file", .headers = {{"Range", "bytes=10-19"}}});
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.body, content.substr(10, 10));

  // The range is ignored for HEAD, so the length is that of the whole file and not 10.
  auto head = SendHttp(server.Port(), {.method = "HEAD", .target = "/file", .headers = {{"Range", "bytes=10-19"}}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "300000");

  // The offset equals the size, one past the last byte, which is the smallest start that cannot be
  // satisfied.
  auto beyond = SendHttp(server.Port(), {.target = "/file", .headers = {{"Range", "bytes=300000-"}}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */300000");
  EXPECT_TRUE(beyond.body.empty());

  auto unchanged = SendHttp(server.Port(), {.target = "/file", .headers = {{"If-Modified-Since", FormatHttpDate(kNov1994)}}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());

  EXPECT_EQ(SendHttp(server.Port(), {.target = "/gone"}).status, 404);
  server.Stop();
}

}  // namespace
}  // namespace morvanta::host
