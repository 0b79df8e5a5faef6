// The live stream routes end to end: the back-end executable with an account on the fake live
// HLS provider, the front end's signed-address and warm-up requests with the token, and the
// player's playlist and segment requests without it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/catalogue_backend.h"
#include "support/playback_backend.h"
#include "support/streamed_reply_reader.h"
#include "support/temp_folder.h"

namespace morvanta::api {
namespace {

using testing::HttpResult;
using testing::JsonBody;
using testing::PlaybackBackend;

// One back end serves the whole suite, so its database and the fake provider carry over from test
// to test. Tests that need an account add their own, and what they change for everyone, such as a
// config row, they must put back.
class PlaybackLiveRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new PlaybackBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static PlaybackBackend& B() { return *backend_; }
  // The start of the addresses the back end writes, since the requests here reach it under this
  // host and port.
  static std::string Origin() { return "http://127.0.0.1:" + std::to_string(B().port()); }
  // The "url" of the signed-address reply for a channel.
  static std::string SignedUrl(std::int64_t server_id, std::int64_t stream_id, std::string_view type = "live") {
    const auto reply = B().Get("/api/streams/signed/" + std::string(type) + "/" + std::to_string(stream_id) +
                               "?server_id=" + std::to_string(server_id));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return JsonBody(reply).value("url", "");
  }
  // A pointer, so that the back end starts when the suite does and not while the program's static
  // objects are being set up.
  static inline PlaybackBackend* backend_ = nullptr;
};

// Every address line of a rewritten playlist.
std::vector<std::string> AddressLines(const std::string& playlist) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The loop also runs when start equals the size, which happens after a final line break.
  // "#EXTM3U\na.ts\n" is 13 characters long, so the starts are 0, 8 and 13. The last piece is
  // empty and dropped, and the search that finds no further break ends the loop. Addresses inside
  // tags are not returned, as lines with # are skipped.
  while (start <= playlist.size()) {
    const auto end = playlist.find('\n', start);
    const std::string line = playlist.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line[0] != '#') lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Follows one channel the whole way: the signed address, the playlist behind it, a segment named
// in that playlist, and then the same links altered. Each step uses what the reply before it gave.
TEST_F(PlaybackLiveRoutesTest, AChannelPlaysThroughItsSignedAddress) {
  const auto server = B().AddXtreamAccount();
  B().ServeChannel(server, 1207);
  const auto reply = B().Get("/api/streams/signed/live/1207?server_id=" + std::to_string(server));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  const auto signed_reply = JsonBody(reply);
  EXPECT_EQ(testing::Keys(signed_reply), (std::vector<std::string>{"needs_remux", "connection_limit", "url"}));
  EXPECT_EQ(signed_reply["needs_remux"], false);
  EXPECT_EQ(signed_reply["connection_limit"], 0);
  const std::string url = signed_reply["url"];
  const std::string entry_path = "/api/streams/live/" + std::to_string(server) + "/1207.m3u8?e=";
  ASSERT_TRUE(url.starts_with(Origin() + entry_path)) << url;
  // The text cut out here starts with the expiry and still has the token behind it; the conversion
  // stops at the "&".
  const long long expiry = std::stoll(url.substr((Origin() + entry_path).size()));
  // 14400 seconds are four hours. The 5 seconds allow for the time between the signing and this
  // comparison.
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(std::time(nullptr) + 14400), 5.0);

  // The player fetches without the token.
  const HttpResult playlist = B().PlayerGet(B().Target(url));
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.Header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.Header("Cache-Control"), "no-store");
  EXPECT_EQ(playlist.Header("Content-Length"), std::to_string(playlist.body.size()));
  EXPECT_EQ(playlist.body.find('\r'), std::string::npos);
  // The provider's port would show in an address copied from its playlist as it stands. In the
  // rewritten ones the address is encoded in u.
  EXPECT_EQ(playlist.body.find(std::to_string(B().provider().Port())), std::string::npos) << playlist.body;
  const auto lines = AddressLines(playlist.body);
  // Stops the test on an empty list, since the first line is used several times below.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with(Origin() + "/api/streams/segment?u=")) << line;

  // A segment is the provider's bytes, streamed without a length, whole even for a Range request.
  const auto sequence_at = playlist.body.find("#EXT-X-MEDIA-SEQUENCE:") + 22;
  // The sequence number names the first segment listed, which is the one fetched here. 22 is the
  // length of the tag in front of it, and the conversion stops at the line's end.
  const std::string expected = B().provider().SegmentBytes(std::stoi(playlist.body.substr(sequence_at)));
  testing::StreamedReplyReader segment(B().port(), B().Target(lines.front()));
  segment.ReadToEnd();
  EXPECT_EQ(segment.Status(), 200);
  EXPECT_EQ(segment.Header("Content-Type"), "video/mp2t");
  EXPECT_EQ(segment.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(segment.Header("Content-Length"));
  EXPECT_TRUE(segment.Complete());
  // Compared as a plain truth value, so that a difference does not fill the output with binary
  // data.
  EXPECT_TRUE(segment.Body() == expected) << "the segment differs from the provider's bytes";
  // The Range header is ignored rather than refused: status 200 instead of 206, and no
  // Content-Range.
  const auto ranged = testing::SendHttp(B().port(), {.target = B().Target(lines.front()),
                                                     .headers = {{"Range", "bytes=0-99"}}});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_FALSE(ranged.Header("Content-Range"));
  EXPECT_GT(ranged.body.size(), expected.size());  // the whole body, in chunks

  // Altered links.
  std::string forged_entry = B().Target(url);
  // Changes the last character of the token to one that surely differs: 0 becomes 1, and anything
  // else becomes 0.
  forged_entry.back() = forged_entry.back() == '0' ? '1' : '0';
  std::string forged_segment = B().Target(lines.front());
  forged_segment.back() = forged_segment.back() == '0' ? '1' : '0';
  // Keeps the genuine token and drops only the expiry, so the refusal must come from the missing
  // value.
  const std::string no_expiry = entry_path.substr(0, entry_path.find('?')) + "?t=" + url.substr(url.find("&t=") + 3);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The cases fall into three groups. A missing, empty or wrong part of the signature gives 403.
  // An expiry that is not a number gives 400 with an empty body, even beside a bad token. A
  // channel id that is not a number, "12a", is not let through as an entry playlist, so the
  // request is stopped for want of the application token with 401.
  const Case cases[] = {
      {forged_entry, 403, R"({"code":"Link expired"})"},
      {no_expiry, 403, R"({"code":"Link expired"})"},
      {entry_path + "&t=", 403, R"({"code":"Link expired"})"},
      {forged_segment, 403, R"({"code":"Link expired"})"},
      {"/api/streams/segment?e=1&t=x", 403, R"({"code":"Link expired"})"},
      {"/api/streams/variant.m3u8?u=&e=1&t=x", 403, R"({"code":"Link expired"})"},
      {entry_path + "abc&t=x", 400, ""},
      {"/api/streams/segment?u=x&e=abc", 400, ""},
      {"/api/streams/live/" + std::to_string(server) + "/12a.m3u8?e=1&t=x", 401, "Missing or invalid application token"},
  };
  for (const auto& c : cases) {
    const auto result = B().PlayerGet(c.target);
    EXPECT_EQ(result.status, c.status) << c.target;
    EXPECT_EQ(result.body, c.body) << c.target;
    EXPECT_FALSE(result.Header("Cache-Control")) << c.target;
  }
}

TEST_F(PlaybackLiveRoutesTest, FfmpegDecodesTheSignedAddress) {
  const auto server = B().AddXtreamAccount();
  B().ServeChannel(server, 1208);
  const std::string url = SignedUrl(server, 1208);
  testing::TempFolder folder;
  const auto log = folder / "ffmpeg.log";
  // The single quotes keep the shell from ending the command at the & signs in the address. The
  // segment links have no .ts ending, so the check on extensions is switched off. Five seconds are
  // decoded and thrown away, and timeout ends a run that hangs.
  const std::string command = "timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -extension_picky 0 -i '" + url +
                              "' -t 5 -f null - > /dev/null 2> '" + log.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The value from system is a wait status, so a normal exit and a zero code are checked
  // separately. A run ended by timeout has a non-zero code and fails here, with the log in the
  // message.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " gave " << status << ": " << output;
}

TEST_F(PlaybackLiveRoutesTest, EntryFailuresAnswerTheirCodesWithoutCaching) {
  const auto server = B().AddXtreamAccount();
  // The provider does not know channel 404.
  const std::string silent = SignedUrl(server, 404);
  const auto not_broadcasting = B().PlayerGet(B().Target(silent));
  EXPECT_EQ(not_broadcasting.status, 502);
  EXPECT_EQ(not_broadcasting.body, R"({"code":"live.channel_not_broadcasting"})");
  EXPECT_EQ(not_broadcasting.Header("Content-Type"), "application/json");
  EXPECT_FALSE(not_broadcasting.Header("Cache-Control"));

  // A playlist account without a stored address for the channel.
  const auto playlist_account = B().AddPlaylistAccount();
  // Here too the signed address is given out, with needs_remux false, and the missing address is
  // reported by the entry playlist.
  const auto no_address = B().Get("/api/streams/signed/live/77?server_id=" + std::to_string(playlist_account));
  ASSERT_EQ(no_address.status, 200);
  EXPECT_EQ(JsonBody(no_address)["needs_remux"], false);
  const auto missing = B().PlayerGet(B().Target(JsonBody(no_address)["url"].get<std::string>()));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"playback.channel_has_no_address"})");

  // An account removed after its address was signed.
  const auto gone = B().AddXtreamAccount();
  const std::string gone_url = SignedUrl(gone, 5);
  // The link was properly signed before the account went, so the answer is 404 for the account and
  // not the 403 of a bad link.
  B().db().Execute("DELETE FROM servers WHERE id=@p0", {gone});
  const auto server_missing = B().PlayerGet(B().Target(gone_url));
  EXPECT_EQ(server_missing.status, 404);
  EXPECT_EQ(server_missing.body, R"({"code":"playback.server_missing"})");
}

TEST_F(PlaybackLiveRoutesTest, SignedAddressRulesAndBinding) {
  const auto one_line = B().AddXtreamAccount(1);
  B().ServeChannel(one_line, 31);
  // The count is taken beforehand and compared afterwards, so the check does not depend on
  // requests made earlier to the shared provider.
  const auto asked = B().provider().RequestCount(B().ChannelPath(one_line, 31));
  const auto near_limit = JsonBody(B().Get("/api/streams/signed/live/31?server_id=" + std::to_string(one_line)));
  // With a limit of one and nothing playing, the next connection would use up the account. That
  // settles the answer without a request to the provider.
  EXPECT_EQ(near_limit["needs_remux"], true);
  EXPECT_EQ(near_limit["connection_limit"], 1);
  EXPECT_EQ(B().provider().RequestCount(B().ChannelPath(one_line, 31)), asked) << "the provider was asked";

  const auto playlist_account = B().AddPlaylistAccount();
  // For a playlist account the stored address decides: one ending in .ts needs a remux, one ending
  // in .m3u8 does not. The second is not even served, and its request count must stay at zero.
  B().StoreChannelAddress(playlist_account, 1, B().provider().Url("/live/seg-1.ts"));
  B().StoreChannelAddress(playlist_account, 2, B().provider().Url("/never-asked.m3u8"));
  EXPECT_EQ(JsonBody(B().Get("/api/streams/signed/live/1?server_id=" + std::to_string(playlist_account)))["needs_remux"],
            true);
  EXPECT_EQ(JsonBody(B().Get("/api/streams/signed/live/2?server_id=" + std::to_string(playlist_account)))["needs_remux"],
            false);
  EXPECT_EQ(B().provider().RequestCount("/never-asked.m3u8"), 0u);

  // Any type segment gives the channel's live address.
  const std::string as_movie = SignedUrl(one_line, 31, "movie");
  EXPECT_TRUE(as_movie.starts_with(Origin() + "/api/streams/live/" + std::to_string(one_line) + "/31.m3u8?e="))
      << as_movie;

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // An absent server_id gives 400, as do one that is not a number and one given twice. An empty
  // one is accepted and then finds no account, hence 404. A bad profile_id gives 400 even though
  // the account exists.
  const Case cases[] = {
      {"", 400, ""},
      {"?server_id=abc", 400, ""},
      {"?server_id=5&server_id=5", 400, ""},
      {"?server_id=", 404, R"({"code":"playback.server_missing"})"},
      {"?server_id=999999", 404, R"({"code":"playback.server_missing"})"},
      {"?server_id=" + std::to_string(one_line) + "&profile_id=x", 400, ""},
  };
  for (const auto& c : cases) {
    const auto result = B().Get("/api/streams/signed/live/31" + c.query);
    EXPECT_EQ(result.status, c.status) << c.query;
    EXPECT_EQ(result.body, c.body) << c.query;
  }
  // With the token, an id that is not a number matches no route and gives 404. Without it, a
  // well-formed request gets 401, because handing out signed addresses is not open to the player.
  EXPECT_EQ(B().Get("/api/streams/signed/live/12a?server_id=1").status, 404);
  EXPECT_EQ(B().PlayerGet("/api/streams/signed/live/31?server_id=1").status, 401);
}

// A provider that refuses a channel once (its one line still held elsewhere) and then serves it:
// the refusal sends that one request to a session, and the next goes through the proxy.
TEST_F(PlaybackLiveRoutesTest, ARefusalIsAnsweredOnceAndNotRemembered) {
  const auto server = B().AddXtreamAccount();
  const std::string signed_path = "/api/streams/signed/live/4103?server_id=" + std::to_string(server);
  B().provider().Route(B().ChannelPath(server, 4103), testing::LiveReply{.status = 403, .body = "line in use"});
  EXPECT_EQ(JsonBody(B().Get(signed_path))["needs_remux"], true);
  B().ServeChannel(server, 4103);
  EXPECT_EQ(JsonBody(B().Get(signed_path))["needs_remux"], false);
  EXPECT_EQ(JsonBody(B().Get(signed_path))["needs_remux"], false);
  // Three signed requests reach the provider twice: once for the 403 and once for the first 200.
  // The third is answered from what was remembered.
  EXPECT_EQ(B().provider().RequestCount(B().ChannelPath(server, 4103)), 2u) << "a 200 answer is remembered";

  // The same for the warm-up, with a provider busy for a moment (503).
  B().provider().Route(B().ChannelPath(server, 4104), testing::LiveReply{.status = 503, .body = "busy"});
  const std::string warm_body = R"({"server_id":)" + std::to_string(server) + R"(,"stream_id":4104})";
  // A busy provider does not make the warm-up itself fail: ok stays true, and "remembered" tells
  // that nothing was kept. The next warm-up asks again and keeps the good answer.
  EXPECT_EQ(B().Send("POST", "/api/streams/live/warm", warm_body).body,
            R"({"ok":true,"skipped":false,"remembered":false,"serves_hls":false})");
  B().ServeChannel(server, 4104);
  EXPECT_EQ(B().Send("POST", "/api/streams/live/warm", warm_body).body,
            R"({"ok":true,"skipped":false,"remembered":true,"serves_hls":true})");
  EXPECT_EQ(JsonBody(B().Get("/api/streams/signed/live/4104?server_id=" + std::to_string(server)))["needs_remux"],
            false);
}

TEST_F(PlaybackLiveRoutesTest, WarmUp) {
  const auto server = B().AddXtreamAccount();
  B().ServeChannel(server, 41);
  const std::string warm_body = R"({"server_id":)" + std::to_string(server) + R"(,"stream_id":41})";
  struct Case {
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string reply;
  };
  // A body that is absent or lacks one of the two ids gives 422, while one that is not valid JSON
  // gives 400. A valid body sent as text/plain is refused with 415. Only a complete body gets as
  // far as the account, which may then be missing with 404.
  const Case cases[] = {
      {std::nullopt, "application/json", 422, R"({"code":"playback.which_channel_missing"})"},
      {"{}", "application/json", 422, R"({"code":"playback.which_channel_missing"})"},
      {R"({"server_id":1})", "application/json", 422, R"({"code":"playback.which_channel_missing"})"},
      {warm_body, "text/plain", 415, ""},
      {"{", "application/json", 400, ""},
      {R"({"server_id":999999,"stream_id":1})", "application/json", 404, R"({"code":"playback.server_missing"})"},
      {warm_body, "application/json", 200, R"({"ok":true,"skipped":false,"remembered":true,"serves_hls":true})"},
  };
  for (const auto& c : cases) {
    const auto result = B().Send("POST", "/api/streams/live/warm", c.body, c.content_type);
    EXPECT_EQ(result.status, c.status) << c.body.value_or("(none)");
    EXPECT_EQ(result.body, c.reply) << c.body.value_or("(none)");
  }
  // Warm-up switched off: skipped before the account is read.
  B().db().Execute("INSERT OR REPLACE INTO config(key, value) VALUES('channel_warm_ahead', '0')");
  // The same body gave 404 in the table above. Getting 200 now shows that the setting is read
  // before the account is looked up.
  const auto off = B().Send("POST", "/api/streams/live/warm", R"({"server_id":999999,"stream_id":1})");
  // Removed before the results are checked, since the back end is shared and a row left behind
  // would switch the warm-up off for other tests.
  B().db().Execute("DELETE FROM config WHERE key='channel_warm_ahead'");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"({"ok":true,"skipped":true})");
}

// Neither request carries the token. The first is stopped for that with 401. The second has the
// form of an entry playlist and gets through to its handler, which answers 403 because the link
// has no signature.
TEST_F(PlaybackLiveRoutesTest, OnlyTheEntryPlaylistPassesWithoutTheTokenUnderLive) {
  EXPECT_EQ(B().PlayerGet("/api/streams/live/1207/rewind").status, 401);
  EXPECT_EQ(B().PlayerGet("/api/streams/live/1/1207.m3u8").status, 403);
}

}  // namespace
}  // namespace morvanta::api
