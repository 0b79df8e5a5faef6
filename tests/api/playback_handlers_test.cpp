// The playback handlers and their helpers as functions: readers of JSON bodies, the account
// rules, the request origin, picture-report lines, the playback target the parental guard judges,
// and the line the variant route keeps held.
#include <gtest/gtest.h>

#include "api/playback/account_rows.h"
#include "api/playback/live_preview_endpoints.h"
#include "api/playback/playback_target.h"
#include "api/playback/streams_live_endpoints.h"
#include "api/playback/streams_remux_endpoints.h"
#include "contract/json_results.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "host/pipeline.h"
#include "live/live_test_support.h"
#include "live/live_upstream.h"
#include "live/provider_line.h"
#include "live/stream_token_signer.h"
#include "live/variant_holders.h"
#include "support/fake_live_hls.h"

namespace morvanta::api::playback {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs the same member through three readers. Flag takes booleans and numbers, where non-zero is
// true, and gives nothing for text, arrays and objects. Position drops the fraction towards zero,
// so -0.9 gives 0, and holds 1e30 at the largest 64-bit value; it reads numbers inside text, and
// what it cannot read becomes 0. Text returns strings as they are and writes other values out as
// JSON.
TEST(PlaybackBodyReaders, FlagPositionAndText) {
  struct Case {
    std::string json;  // the member's value; "" for an absent member
    std::optional<bool> flag;
    std::optional<std::int64_t> position;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"true", true, 0, "true"},
      {"false", false, 0, "false"},
      {"0", false, 0, "0"},
      {"2.5", true, 2, "2.5"},
      {"-500", true, -500, "-500"},
      {"1500.9", true, 1500, "1500.9"},
      {"-0.9", true, 0, "-0.9"},
      {"\"1500\"", std::nullopt, 1500, "1500"},
      {"\"true\"", std::nullopt, 0, "true"},
      {"\"abc\"", std::nullopt, 0, "abc"},
      {"1e30", true, INT64_MAX, "1e+30"},
      {"-1e30", true, INT64_MIN, "-1e+30"},
      {"[1]", std::nullopt, 0, "[1]"},
      {"{\"a\":1}", std::nullopt, 0, "{\"a\":1}"},
  };
  for (const auto& c : cases) {
    const Json value = c.json.empty() ? Json() : Json::parse(c.json);
    // An absent member is a null pointer, while "null" is a pointer to a JSON null. Both must read
    // as nothing in all three readers.
    const Json* node = c.json.empty() ? nullptr : &value;
    EXPECT_EQ(StreamsRemuxEndpoints::Flag(node), c.flag) << c.json;
    EXPECT_EQ(StreamsRemuxEndpoints::Position(node), c.position) << c.json;
    EXPECT_EQ(StreamsRemuxEndpoints::Text(node), c.text) << c.json;
  }
}

// The text is cut at commas and each piece trimmed. A piece counts only if it is all digits and
// fits 64 bits, and a repeated id is kept once. So "5,,5, 6 ,x,-7,+8" gives 5 and 6: the empty
// piece, the second 5, the letter and both signed numbers drop out without spoiling the rest.
TEST(PlaybackPreviews, ChannelsNamedInAStreamIdsText) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" , ,,", {}},
      {"5,,5, 6 ,x,-7,+8", {5, 6}},
      {"1,2", {1, 2}},
      {"0,99999999999999999999,3", {0, 3}},
      {"1 2,\xC2\xA0" "4\xC2\xA0", {4}},  // inner blanks refuse a piece; no-break spaces around are trimmed
  };
  for (const auto& c : cases)
    EXPECT_EQ(LivePreviewEndpoints::ChannelsIn(c.text), c.ids) << c.text.value_or("(none)");
}

TEST(PlaybackAccountRows, LimitsAndKinds) {
  struct Case {
    std::int64_t limit;
    std::int32_t active;
    bool near;
  };
  // An account is near its limit when one more connection would reach it: limit 2 with 1 active is
  // near, limit 3 with 1 active is not. Limits of 0 and -1 are not near whatever is active.
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1 and it acts as a limit of one.
  const Case cases[] = {{0, 0, false}, {1, 0, true}, {2, 0, false}, {2, 1, true},
                        {3, 1, false}, {-1, 5, false}, {4294967297, 0, true}};  // the limit is read as 32 bits
  for (const auto& c : cases) EXPECT_EQ(AccountRows::NearLimit(c.limit, c.active), c.near) << c.limit << "/" << c.active;

  // The type word is compared with its case, and a row that lacks it is taken as a provider
  // account rather than a playlist.
  EXPECT_TRUE(AccountRows::IsPlaylist(Json{{"server_type", "m3u"}}));
  EXPECT_FALSE(AccountRows::IsPlaylist(Json{{"server_type", "M3U"}}));
  EXPECT_FALSE(AccountRows::IsPlaylist(Json::object()));
  // A null limit reads as 0, which NearLimit above does not count as near. A fraction is cut off,
  // so 2.7 gives 2.
  EXPECT_EQ(AccountRows::MaxConnections(Json{{"max_connections", nullptr}}), 0);
  EXPECT_EQ(AccountRows::MaxConnections(Json{{"max_connections", 2}}), 2);
  EXPECT_EQ(AccountRows::MaxConnections(Json{{"max_connections", 2.7}}), 2);
}

TEST(PlaybackOrigin, SchemeAndHostAsReceived) {
  struct Case {
    std::optional<std::string> host;
    std::string origin;
  };
  // The port and the brackets of an IPv6 host are kept as received, while a host with letters
  // outside ASCII is turned into its punycode form. A request without a Host header still gets an
  // answer, the bare scheme.
  const Case cases[] = {
      {"127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"localhost", "http://localhost"},
      {"[::1]:8765", "http://[::1]:8765"},
      {"b\xC3\xBC" "cher.example:5000", "http://xn--bcher-kva.example:5000"},
      {std::nullopt, "http://"},
  };
  for (const auto& c : cases) {
    host::Request request;
    if (c.host) request.headers.emplace_back("Host", *c.host);
    EXPECT_EQ(StreamsLiveEndpoints::BaseUrl(request), c.origin) << c.host.value_or("(none)");
  }
  // This text is what an entry link's signature covers, account first and channel second.
  // VariantLeaseTest below signs the same text to get its entry playlist.
  EXPECT_EQ(StreamsLiveEndpoints::LivePayload(3, 1207), "live|3|1207");
}

// Only a link the segment route itself accepts is let in as a stream: a variant's signature over
// the same address is not.
TEST(PlaybackSignedSegment, OnlySegmentLinksOpenStreams) {
  host::ManualClock clock{std::chrono::system_clock::now()};
  live::StreamTokenSigner signer{std::string("secret"), clock};
  const std::string address = "http://provider.example/tv/1.ts";
  // A request holds its query without the question mark, so the link is cut just behind it.
  const auto query_of = [](const std::string& link) { return link.substr(link.find('?') + 1); };
  const auto segment = live::ProxyAddress::ForSegment(signer, "http://127.0.0.1:8765", address);
  const auto variant = live::ProxyAddress::ForPlaylist(signer, "http://127.0.0.1:8765", address);
  // Both links are optional values and are dereferenced below, so the test must stop here if
  // either is missing.
  ASSERT_TRUE(segment && variant);
  host::Request request;
  request.query = query_of(*segment);
  EXPECT_TRUE(StreamsLiveEndpoints::SignedSegment(signer, request));
  request.query = query_of(*variant);
  EXPECT_FALSE(StreamsLiveEndpoints::SignedSegment(signer, request));
  const std::string u = signer.EncodeUrl(address);
  const auto bare = signer.Sign(u);  // the address alone, as links were signed before
  // The signature is made with the same key and clock and has not expired. It covers only the
  // encoded address and not the route, and that alone must be enough for a refusal.
  request.query = "u=" + u + "&e=" + std::to_string(bare.expiry) + "&t=" + bare.token;
  EXPECT_FALSE(StreamsLiveEndpoints::SignedSegment(signer, request));
}

TEST(PlaybackPictureReports, LinesOfQualifyingReports) {
  struct Case {
    std::string body;
    std::optional<std::string> line;
  };
  // A reconnect attempt of at least 1 is reported first. Otherwise a stop of 400 ms or more is
  // reported, and anything less writes nothing. An attempt of 0.9 is cut to 0 and so does not
  // qualify. Times are printed in seconds with one decimal: the text "1500.9" reads as 1500 and
  // prints as 1.5s. Absent times print as 0.0s, an absent session as "none".
  const Case cases[] = {
      {R"({"stopped_for_ms":1500,"position_ms":62000,"ahead_ms":0,"held_ms":2500,"session_id":"ab12","reason":"stall"})",
       "[player] picture stopped 1.5s at 62.0s with 0.0s unbroken ahead and 2.5s held (session ab12, stall)"},
      {R"({"reconnect_attempt":2,"reconnect_of":5,"position_ms":30500,"still_for_ms":8000,"session_id":"ab12"})",
       "[player] telling the viewer the connection went, try 2 of 5, at 30.5s after 8.0s of the picture not moving "
       "(session ab12)"},
      {R"({"stopped_for_ms":399})", std::nullopt},
      {R"({"stopped_for_ms":400})",
       "[player] picture stopped 0.4s at 0.0s with 0.0s unbroken ahead and 0.0s held (session none, no reason given)"},
      {R"({"stopped_for_ms":"1500.9","position_ms":62000})",
       "[player] picture stopped 1.5s at 62.0s with 0.0s unbroken ahead and 0.0s held (session none, no reason given)"},
      {R"({"reconnect_attempt":0,"stopped_for_ms":2000})",
       "[player] picture stopped 2.0s at 0.0s with 0.0s unbroken ahead and 0.0s held (session none, no reason given)"},
      {R"({"reconnect_attempt":1,"reconnect_of":3})",
       "[player] telling the viewer the connection went, try 1 of 3, at 0.0s after 0.0s of the picture not moving "
       "(session none)"},
      {R"({"reconnect_attempt":0.9})", std::nullopt},
      {R"({"reconnect_attempt":null,"stopped_for_ms":800,"session_id":7})",
       "[player] picture stopped 0.8s at 0.0s with 0.0s unbroken ahead and 0.0s held (session 7, no reason given)"},
      {"{}", std::nullopt},
      // Text from the player never breaks the line or forges another.
      {R"({"stopped_for_ms":500,"session_id":"a\nb","reason":"x\r\n[remux] forged"})",
       "[player] picture stopped 0.5s at 0.0s with 0.0s unbroken ahead and 0.0s held (session a b, x  [remux] forged)"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that the count of one line below concerns this report
    // alone.
    testing::CapturedLines lines;
    contract::JsonObject body{Json::parse(c.body)};
    EXPECT_EQ(StreamsRemuxEndpoints::ReportPicture(body).status, 204) << c.body;
    const auto written = lines.StartingWith("");
    if (c.line) {
      // Must stop the test on a wrong count, since the next line reads the first element.
      ASSERT_EQ(written.size(), 1u) << c.body;
      EXPECT_EQ(written[0], *c.line);
    } else {
      EXPECT_TRUE(written.empty()) << c.body;
    }
  }
  testing::CapturedLines lines;
  // A request without a body is answered like a report that does not qualify: 204, with no content
  // and no line written.
  const auto none = StreamsRemuxEndpoints::ReportPicture(std::nullopt);
  EXPECT_EQ(none.status, 204);
  EXPECT_TRUE(none.body.empty());
  EXPECT_TRUE(none.content_type.empty());
  EXPECT_TRUE(lines.StartingWith("").empty());
}

// The parental guard refuses by playback target; a stand-in that blocks one target shows that
// the signed route is judged as a live channel whatever its type segment says, and the session
// start route by what its handler opens.
class StandInGuard final : public host::IPipelineStage {
 public:
  StandInGuard(const data::Database& db, PlaybackTarget blocked) : db_(db), blocked_(std::move(blocked)) {}
  host::Reply Handle(const host::Request& request, const host::Next& next) const override {
    // A request that resolves to no target is passed on, as is one whose target differs from the
    // blocked one. On a match the reply is made here and the next stage is never called.
    const auto target = PlaybackTargets::Of(db_, request);
    if (target && *target == blocked_) return contract::JsonResults::Coded(403, std::string("parental.locked"));
    return next(request);
  }

 private:
  // Held by reference, so the database must outlive the stage. In the test below it belongs to the
  // fixture, which outlives the pipeline.
  const data::Database& db_;
  // Compared as a whole: kind, id and account must all agree. The same channel number at account 4
  // therefore passes when account 3's is blocked.
  PlaybackTarget blocked_;
};

class PlaybackTargetsTest : public live::LiveDatabaseTest {};

TEST_F(PlaybackTargetsTest, TheGuardJudgesTheSignedRouteAsLive) {
  db_.Execute("INSERT INTO servers(id, name, server_url, server_type) VALUES(3, 'x', 'http://127.0.0.1:1', 'xtream')");
  host::Pipeline pipeline;
  pipeline.Use(std::make_shared<StandInGuard>(db_, PlaybackTarget{"live", 1207, 3}));
  // Answers 200 to whatever gets past the guard. A 200 in the table thus means "not refused here"
  // and says nothing about whether the real route would play it.
  pipeline.Terminal([](const host::Request&) { return host::Reply::Status(200); });
  struct Case {
    std::string method, path, query;
    int status;
  };
  // On the signed route the type segment is ignored, so "movie" is still judged as a live channel,
  // and "+3" reads as account 3. On the session start route the type word counts: "movie" gives a
  // film target, which differs from the blocked live one. The wrong method on either route, or
  // extra path behind the id, gives no target.
  const Case cases[] = {
      {"GET", "/api/streams/signed/live/1207", "server_id=3", 403},
      {"GET", "/api/streams/signed/xyz/1207", "server_id=3", 403},
      {"GET", "/api/streams/signed/movie/1207", "server_id=+3", 403},
      {"GET", "/api/streams/signed/xyz/1207", "server_id=4", 200},
      {"GET", "/api/streams/signed/xyz/1207", "server_id=3&server_id=3", 200},  // does not bind: 400 later
      {"GET", "/api/streams/signed/xyz/1207", "server_id=", 200},
      {"GET", "/api/streams/signed/xyz/1207", "", 200},
      {"GET", "/api/streams/signed/xyz/1207/more", "server_id=3", 200},
      {"POST", "/api/streams/signed/live/1207", "server_id=3", 200},
      {"POST", "/api/streams/remux/start/3/live/1207", "", 403},
      {"POST", "/api/streams/remux/start/3/movie/1207", "", 200},
      {"GET", "/api/streams/remux/start/3/live/1207", "", 200},
  };
  for (const auto& c : cases) {
    host::Request request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    EXPECT_EQ(pipeline.Handle(request).status, c.status) << c.method << " " << c.path << "?" << c.query;
  }
}

// The session start plays by id: a playlist account's channel whatever the type word, a provider
// account's episode for "series" and "episode"; the handler opens what the guard judged.
TEST_F(PlaybackTargetsTest, TheSessionStartIsJudgedByWhatItsHandlerOpens) {
  // Account 3 is a provider account and 4 a playlist. Account 5 is left out on purpose, for the
  // case of an account that does not exist.
  db_.Execute("INSERT INTO servers(id, name, server_url, server_type) VALUES(3, 'x', 'http://127.0.0.1:1', 'xtream'), "
              "(4, 'list', 'http://127.0.0.1:1/list.m3u', 'm3u')");
  struct Case {
    std::int64_t server;
    std::string word;
    PlaybackTarget judged;
    std::string kind;  // "" when the handler refuses the type word
  };
  // The judged target and the handler's kind can differ. For account 4 "movie" is judged live,
  // because a playlist plays its channel by id, yet the kind stays "movie". For account 3 both
  // "series" and "episode" are judged as an episode and handled as "series". "vod" is judged as a
  // film although the handler refuses that word, so its kind is empty.
  const Case cases[] = {
      {3, "movie", {"vod", 55, 3}, "movie"},      {3, "live", {"live", 55, 3}, "live"},
      {3, "series", {"episode", 55, 3}, "series"}, {3, "episode", {"episode", 55, 3}, "series"},
      {3, "vod", {"vod", 55, 3}, ""},             {3, "zz", {"zz", 55, 3}, ""},
      {4, "movie", {"live", 55, 4}, "movie"},     {4, "zz", {"live", 55, 4}, "zz"},
      {4, "episode", {"live", 55, 4}, "series"},  {5, "movie", {"vod", 55, 5}, "movie"},  // no such account
  };
  for (const auto& c : cases) {
    const auto start = PlaybackTargets::ResolveStart(db_, c.server, c.word, 55);
    EXPECT_EQ(start.judged, c.judged) << c.server << " " << c.word;
    EXPECT_EQ(start.account.has_value(), c.server != 5) << c.server;
    // The kind is compared only where an account was found; for account 5 just the judged target
    // and the missing account matter.
    if (start.account) {
      EXPECT_EQ(start.kind, c.kind) << c.server << " " << c.word;
    }
    EXPECT_EQ(start.playlist, c.server == 4);
  }
}

// A player that refreshes only its variant playlists keeps the channel's line held.
class VariantLeaseTest : public live::LiveDatabaseTest {
 protected:
  VariantLeaseTest() {
    // The user name and password stored here make up the path routed below,
    // /live/viewer/secret/9.m3u8, so they must be changed together.
    server_id_ = db_.QuerySingle("INSERT INTO servers(name, server_url, username, password, server_type) "
                                 "VALUES('Live', @p0, 'viewer', 'secret', 'xtream') RETURNING id",
                                 {provider_.Url("")})
                     .value()["id"]
                     .get<std::int64_t>();
    // The channel's address leads to a master whose one variant is another master.
    provider_.Route("/live/viewer/secret/9.m3u8", testing::LiveReply{.status = 302, .headers = {{"Location", "/nested.m3u8"}}});
    provider_.Route("/nested.m3u8", testing::LiveReply{.content_type = "application/vnd.apple.mpegurl",
                                                       .body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/tv/master.m3u8\n"});
    // The handlers build the links they write into playlists from this header.
    request_.headers.emplace_back("Host", "127.0.0.1:8765");
  }

  // The u, e and t of the first variant address in a rewritten playlist.
  struct Signed {
    // The order here is u, t, e, while a link carries u, e, t. Brace lists such as those below
    // must therefore put the token before the expiry.
    std::string u, t;
    std::int64_t e = 0;
  };
  static Signed FirstVariant(const std::string& playlist) {
    const auto at = playlist.find("/api/streams/variant.m3u8?u=");
    EXPECT_NE(at, std::string::npos) << playlist;
    // The address ends at a quote or a line break, so it is found both inside a tag's attribute
    // and on a line of its own.
    const std::string line = playlist.substr(at, playlist.find_first_of("\"\n", at) - at);
    // Each offset skips its own marker, 2 characters for "u=" and 3 for the others. If u starts at
    // 10 and is "AB", then "&e=" is at 12 and e_at is 15, so the length 15 - 3 - 10 = 2 gives back
    // "AB".
    const auto u_at = line.find("u=") + 2, e_at = line.find("&e=") + 3, t_at = line.find("&t=") + 3;
    return {line.substr(u_at, e_at - 3 - u_at), line.substr(t_at), std::stoll(line.substr(e_at, t_at - 3 - e_at))};
  }
  host::Reply Variant(const Signed& s) {
    // Passes the fixture's own signer, line and holders, the same objects the entry playlist gets,
    // so what one fetch leaves in them is there for the next.
    return StreamsLiveEndpoints::LiveVariant(db_, signer_, upstream_, line_, holders_, request_, s.u, s.e, s.t, {});
  }

  testing::FakeLiveHls provider_;
  // Must stay above the signer and the line: members are built in the order they are declared, and
  // both of those are built from this clock.
  host::ManualClock clock_{std::chrono::system_clock::now()};
  live::StreamTokenSigner signer_{std::string("secret"), clock_};
  live::HttpLiveUpstream upstream_{host::HttpClientFactory().CreateClient(host::HttpClientNames::kLiveUpstream)};
  live::ProviderLine line_{clock_};
  live::VariantHolders holders_;
  host::Request request_;
  std::int64_t server_id_ = 0;
};

TEST_F(VariantLeaseTest, VariantFetchesKeepTheChannelsLineHeld) {
  const auto token = signer_.Sign(StreamsLiveEndpoints::LivePayload(server_id_, 9));
  const host::Reply entry = StreamsLiveEndpoints::LivePlaylist(secrets_, db_, signer_, upstream_, line_, holders_,
                                                               request_, server_id_, 9, token.expiry, token.token, {});
  ASSERT_EQ(entry.status, 200) << entry.body;
  EXPECT_TRUE(line_.InUse());
  clock_.Advance(31s);
  EXPECT_FALSE(line_.InUse()) << "the entry lease lasts 30 s";

  // The nested master, fetched through the variant route, takes the lease again and passes the
  // holder on to the variants it writes.
  const host::Reply nested = Variant(FirstVariant(entry.body));
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_TRUE(line_.InUse());
  // Together with InUse above, this shows that the line is held, and by nobody but the viewer of
  // this channel: the variant fetch took it under the entry's holder, not under a new one.
  EXPECT_FALSE(line_.HeldByAnyoneBut(live::LineHolders::WatchingLive(server_id_, 9)));
  // Lets the lease from the nested master run out first, so that the line being in use again can
  // only come from the fetch that follows.
  clock_.Advance(31s);
  EXPECT_FALSE(line_.InUse());
  Variant(FirstVariant(nested.body));
  EXPECT_TRUE(line_.InUse());

  // An address not written by a watched channel's playlist takes nothing.
  clock_.Advance(31s);
  const std::string u = signer_.EncodeUrl(provider_.Url("/elsewhere/index.m3u8"));
  // The signature is made for the variant route, like those in the playlists. What sets this
  // address apart is that no watched channel's playlist wrote it.
  const auto other = signer_.Sign(live::ProxyAddress::SignedValue(live::ProxyAddress::Route::kVariant, u));
  Variant({u, other.token, other.expiry});
  EXPECT_FALSE(line_.InUse());
}

}  // namespace
}  // namespace morvanta::api::playback
