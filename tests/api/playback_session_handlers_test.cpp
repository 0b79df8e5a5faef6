// The playback-session handlers as functions over stand-ins of the session manager, the track
// services, the provider API, the edge memory and the frame grabber: what each route asks of
// them and what it answers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/playback/streams_remux_endpoints.h"
#include "data/config_store.h"
#include "host/clock.h"
#include "live/session_buffers.h"
#include "live/live_test_support.h"
#include "media/opening_reports.h"

namespace morvanta::api::playback {
namespace {

using Json = nlohmann::ordered_json;
using live::SessionBuffer;

// Records what a handler asks in public vectors and answers from public fields that a test sets
// beforehand. Nothing is worked out from the requests, so a test can check separately what was
// passed on and how the answer was turned into a reply.
class StandInSessions final : public live::IRemuxSessions {
 public:
  // Gives back the prepared result whatever the request holds. It does not add the id to running,
  // so a test that needs a live session must put it there itself.
  live::RemuxStarted Start(const live::RemuxRequest& request, std::stop_token) override {
    requests.push_back(request);
    return started;
  }
  // Looking up an account that is not in the map inserts it with 0, so accounts have no active
  // session unless a test sets one.
  int ActiveFor(int64_t server_id) override { return active[server_id]; }
  // erase returns how many ids it removed, so stopping the same session a second time gives false.
  bool Stop(const std::string& id) override { return running.erase(id) > 0; }
  Json Describe() override { return description; }
  // The call is recorded before the id is looked up, so an empty pauses list proves that the
  // handler refused the request itself.
  SessionBuffer SetPaused(const std::string& id, bool paused, bool has_position, int64_t position,
                          int64_t target) override {
    pauses.push_back({id, paused, has_position, position, target});
    return running.count(id) ? buffer : SessionBuffer::None();
  }
  // Uses the same record as SetPaused; paused is set to false and target to 0 because a status
  // request carries neither.
  SessionBuffer Status(const std::string& id, bool has_position, int64_t position) override {
    statuses.push_back({id, false, has_position, position, 0});
    return running.count(id) ? buffer : SessionBuffer::None();
  }
  // The pair holds the account first and the channel second, the reverse of the order in which
  // LiveRewind takes them.
  live::LiveRewindView Rewind(int64_t server_id, int64_t stream_id) override {
    rewinds.emplace_back(server_id, stream_id);
    return view;
  }
  // A running session with no segment set and a session that is not running both give an empty
  // result.
  std::optional<std::string> SegmentAt(const std::string& id, int64_t position) override {
    segment_asks.emplace_back(id, position);
    return running.count(id) ? segment : std::nullopt;
  }
  int Reap() override { return 0; }
  int StopAll() override { return 0; }
  int PurgeOrphanDirectories() override { return 0; }

  struct Call {
    std::string id;
    bool paused, has_position;
    int64_t position, target;
  };
  // The default is a successful start: a session id, no error key, and -1 for a session that
  // carries no subtitle. Clearing the id turns it into a failure.
  live::RemuxStarted started{"0123456789", std::nullopt, -1};
  std::vector<live::RemuxRequest> requests;
  std::map<int64_t, int> active;
  // Decides how Stop, SetPaused, Status and SegmentAt answer: an id that is not in here is treated
  // as gone.
  std::set<std::string> running;
  Json description = Json::object();
  SessionBuffer buffer;
  std::vector<Call> pauses, statuses;
  live::LiveRewindView view;
  std::vector<std::pair<int64_t, int64_t>> rewinds;
  std::optional<std::string> segment;
  std::vector<std::pair<std::string, int64_t>> segment_asks;
};

class StandInTracks final : public live::ITrackDiscovery {
 public:
  Json Tracks(const Json&, std::string_view, int64_t, std::stop_token, bool) override { return Json::object(); }
  // The length depends on the kind alone: 0 for "live" and 5400000 ms, or 90 minutes, for anything
  // else.
  int64_t DurationMs(const Json&, std::string_view kind, int64_t, std::stop_token) override {
    return kind == "live" ? 0 : 5400000;
  }
  std::string ContainerExtension(int64_t, std::string_view content_type, int64_t, std::stop_token) override {
    // Episodes get an upper-case extension so that a test can tell the stored spelling from the
    // built-in "mkv". Types other than episode and movie have no stored extension.
    return content_type == "episode" ? "MKV" : content_type == "movie" ? movie_extension : "";
  }
  std::string movie_extension = "mp4";
};

class StandInXtream final : public providers::IXtreamApi {
 public:
  providers::XtreamAnswer Fetch(std::string_view, std::string_view, std::string_view, std::string_view action,
                                const providers::XtreamPairs&, std::stop_token) override {
    ++asked;
    EXPECT_EQ(action, "");
    return answer;
  }
  // The provider cannot be reached unless a test says otherwise, so a test that needs a learnt
  // limit must set an answer.
  providers::XtreamAnswer answer = providers::XtreamAnswer::Failed(providers::XtreamFailure::Unreachable);
  int asked = 0;
};

class StandInEdges final : public live::IEdgeMemory {
 public:
  // With no edge set the address comes back unchanged, which PrepareEdge reports as not prepared.
  // A different address counts as prepared.
  std::string Reachable(int64_t, const std::string& address, std::stop_token, bool single_line) override {
    asked.emplace_back(address, single_line);
    return edge.value_or(address);
  }
  void Forget(const std::string&) override {}
  void ForgetAll() override {}
  std::optional<std::string> edge;
  std::vector<std::pair<std::string, bool>> asked;
};

class StandInCapabilities final : public live::IProviderCapabilities {
 public:
  // One value serves every account and capability, and Remember drops what it is told, so a
  // handler cannot change the outcome of a later question.
  live::Capability Known(int64_t, std::string_view, std::stop_token) override { return value; }
  void Remember(int64_t, std::string_view, live::Capability, std::string_view, std::stop_token) override {}
  live::Capability value = live::Capability::Unknown;
};

class StandInHealth final : public live::ILineHealth {
 public:
  // The verdict is fixed by the test and does not depend on the buffer or the time passed in.
  live::LineVerdict Watch(const SessionBuffer&, std::chrono::system_clock::time_point) override { return verdict; }
  void Forget(const std::string& id) override { forgotten.push_back(id); }
  live::LineVerdict verdict = live::LineVerdict::Unknown;
  std::vector<std::string> forgotten;
};

class StandInGrabber final : public media::IFrameGrabber {
 public:
  // Without a picture the grab counts as failed. The source and the time budget are recorded in
  // either case.
  std::optional<std::vector<uint8_t>> Grab(const std::string& url, std::chrono::milliseconds budget,
                                           std::stop_token) override {
    grabbed.emplace_back(url, budget);
    return picture;
  }
  std::optional<std::vector<uint8_t>> picture;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> grabbed;
};

class SessionHandlersTest : public live::LiveDatabaseTest {
 protected:
  // A max_connections of 0 means that no limit is stored, and then starting a session asks the
  // provider for it.
  int64_t AddAccount(std::string_view type, int64_t max_connections = 0, std::string_view url = "http://provider.test") {
    // The counter runs on across tests in the process, so each account gets a user name of its
    // own. The number depends on which tests ran before, which is why expected addresses read the
    // name back through UserOf.
    static int n = 0;
    return db_.QuerySingle("INSERT INTO servers(name, server_url, username, password, server_type, max_connections) "
                           "VALUES('A', @p0, @p1, 'pw', @p2, @p3) RETURNING id",
                           {url, "user" + std::to_string(++n), type, max_connections})
        .value()["id"]
        .get<int64_t>();
  }
  void SetSetting(std::string_view key, std::string_view value) {
    // Replacing lets one test write the same key several times, as the subtitle and rewind tests
    // do.
    db_.Execute("INSERT OR REPLACE INTO config(key, value) VALUES(@p0, @p1)", {key, value});
  }
  host::Reply Start(int64_t server, const std::string& type, int64_t item,
                    StreamsRemuxEndpoints::StartOptions options = {}) {
    return StreamsRemuxEndpoints::StartRemux(secrets_, db_, sessions_, tracks_, xtream_, port_, openings_, server, type,
                                             item, std::move(options), {});
  }
  host::Reply Prepare(std::optional<contract::PrepareBody> body) {
    return StreamsRemuxEndpoints::PrepareEdge(secrets_, db_, xtream_, tracks_, edges_, capabilities_, sessions_,
                                              std::move(body), {});
  }
  std::string UserOf(int64_t server) {
    return db_.QuerySingle("SELECT username FROM servers WHERE id=@p0", {server}).value()["username"];
  }

  StandInSessions sessions_;
  StandInTracks tracks_;
  StandInXtream xtream_;
  StandInEdges edges_;
  StandInCapabilities capabilities_;
  StandInHealth health_;
  StandInGrabber grabber_;
  host::ManualClock clock_;
  // Built from clock_, so it has to stay declared below it: members are initialised in the order
  // of their declaration.
  media::OpeningReports openings_{clock_};
  host::ListenPort port_{8765};
};

TEST_F(SessionHandlersTest, StartBuildsTheRequestAndAnswersTheSession) {
  const int64_t server = AddAccount("xtream", 2);
  // Ends in the dot, so each expected address is this text plus an extension.
  const std::string base = "http://provider.test/series/" + UserOf(server) + "/pw/7.";
  const host::Reply episode = Start(server, "episode", 7, {.opening_id = "op-1", .subtitle_index = 0});
  ASSERT_EQ(episode.status, 200) << episode.body;
  EXPECT_EQ(episode.body, R"({"session_id":"0123456789","hls_url":"http://127.0.0.1:8765/hls/0123456789/stream.m3u8",)"
                          R"("duration_ms":5400000,"connection_limit":2})");
  // This refers into the vector, and the next Start may move its elements. It must not be read
  // after the second Start below.
  const live::RemuxRequest& request = sessions_.requests.back();
  // The stored extension comes first in its own spelling, followed by the fixed order mkv, mp4,
  // ts, m3u8. "MKV" and "mkv" both stay, since an address can depend on case.
  EXPECT_EQ(request.candidate_urls,
            (std::vector<std::string>{base + "MKV", base + "mkv", base + "mp4", base + "ts", base + "m3u8"}));
  EXPECT_EQ(request.subtitle_index, 0);  // films and episodes keep the index as asked
  EXPECT_FALSE(request.live);
  EXPECT_EQ(request.rewind, live::LiveRewindPlan::Off());
  EXPECT_EQ(request.opening, "op-1");
  EXPECT_EQ(request.connection_limit, 2);
  EXPECT_EQ(request.audio_index, -1);
  EXPECT_EQ(request.client, media::ClientCodecs{});
  EXPECT_EQ(xtream_.asked, 0) << "a stored limit is not asked again";
  // Passing an opening id is enough to make the opening readable under it.
  EXPECT_TRUE(openings_.Read("op-1").has_value());

  // "series" looks up no stored extension.
  Start(server, "series", 7, {.transcode = true, .offset_ms = 9000, .audio_index = 1, .client_hevc = true,
                              .client_av1 = true});
  EXPECT_EQ(sessions_.requests.back().candidate_urls,
            (std::vector<std::string>{base + "mkv", base + "mp4", base + "ts", base + "m3u8"}));
  EXPECT_TRUE(sessions_.requests.back().transcode);
  EXPECT_EQ(sessions_.requests.back().offset_ms, 9000);
  EXPECT_EQ(sessions_.requests.back().audio_index, 1);
  // The first and third flags are the HEVC and AV1 options set above; the two not asked for stay
  // false.
  EXPECT_EQ(sessions_.requests.back().client, (media::ClientCodecs{true, false, true, false}));

  // A session that carries its subtitle is played from the master playlist.
  sessions_.started.subtitle_index = 0;
  // The choice follows what the manager reports, not what was asked. The first start also asked
  // for subtitle 0, but its session reported -1 and got stream.m3u8.
  EXPECT_NE(Start(server, "movie", 7, {.subtitle_index = 0}).body.find("/hls/0123456789/master.m3u8"),
            std::string::npos);
}

TEST_F(SessionHandlersTest, StartRefusals) {
  const int64_t xtream = AddAccount("xtream", 1);
  const int64_t playlist = AddAccount("m3u");
  struct Case {
    int64_t server;
    std::string type;
    int status;
    std::string body;
  };
  // For an Xtream account the type must match exactly, so "Movie" is refused like "radio". The
  // playlist account fails for another reason: no address is stored for item 5 yet.
  const Case cases[] = {
      {999999, "movie", 404, R"({"code":"playback.server_missing"})"},
      {xtream, "Movie", 400, R"({"code":"playback.unsupported_content"})"},
      {xtream, "radio", 400, R"({"code":"playback.unsupported_content"})"},
      {playlist, "movie", 404, R"({"code":"playback.no_stream_url"})"},
  };
  for (const auto& c : cases) {
    const host::Reply reply = Start(c.server, c.type, 5, {.opening_id = "refused"});
    EXPECT_EQ(reply.status, c.status) << c.type;
    EXPECT_EQ(reply.body, c.body) << c.type;
  }
  // Each refusal comes before the session manager is asked, so no session can be left behind.
  EXPECT_TRUE(sessions_.requests.empty());
  // A refused start still leaves an entry for its opening, and that entry is not marked as
  // finished.
  EXPECT_FALSE(openings_.Read("refused")->finished);

  // A playlist account takes any type; only "live" makes a live session, and the length is 0.
  data::ConfigStore::Set(db_, data::ConfigStore::StreamUrlKey(playlist, 5), "http://list.test/5.ts");
  // The same account and item failed above; the stored address is what makes the difference. The
  // address is used as it stands, with no extensions tried.
  const host::Reply any = Start(playlist, "Movie", 5);
  EXPECT_EQ(any.status, 200);
  EXPECT_NE(any.body.find(R"("duration_ms":0)"), std::string::npos);
  EXPECT_EQ(sessions_.requests.back().candidate_urls, std::vector<std::string>{"http://list.test/5.ts"});
  EXPECT_FALSE(sessions_.requests.back().live);

  // A failed opening answers the manager's key, or the general one.
  sessions_.started = {std::nullopt, "remux.format_unplayable", -1};
  // The manager's key is passed on as the code of the reply. When it gives neither a session nor a
  // key, the reply falls back to the general code with status 500.
  EXPECT_EQ(Start(xtream, "movie", 5).body, R"({"code":"remux.format_unplayable"})");
  sessions_.started = {std::nullopt, std::nullopt, -1};
  const host::Reply failed = Start(xtream, "movie", 5);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":"playback.could_not_start"})");
}

TEST_F(SessionHandlersTest, TheConnectionLimitIsLearntWhileNoneIsStored) {
  const int64_t server = AddAccount("xtream");
  struct Case {
    std::string answer;  // the provider's account information; "" when it cannot be reached
    int32_t limit;
    int64_t stored;
  };
  // All rows use the same account, so the one that yields a limit has to come last: once 1 is
  // stored, the provider would not be asked again. An unreachable provider, missing or malformed
  // user_info and a limit of 0 all leave the limit unknown. The text "1" is read as a number.
  const Case cases[] = {
      {"", 0, 0},
      {R"({"server_info":{}})", 0, 0},
      {R"({"user_info":{"max_connections":0}})", 0, 0},
      {R"({"user_info":"x"})", 0, 0},
      {R"({"user_info":{"max_connections":"1"}})", 1, 1},
  };
  int asked = 0;
  for (const auto& c : cases) {
    xtream_.answer = c.answer.empty() ? providers::XtreamAnswer::Failed(providers::XtreamFailure::Unreachable)
                                      : providers::XtreamAnswer::Ok(Json::parse(c.answer));
    // The row is read anew each round because ConnectionLimit judges by the row it is given, not
    // by an earlier copy.
    const auto row = db_.QuerySingle("SELECT * FROM servers WHERE id=@p0", {server}).value();
    EXPECT_EQ(StreamsRemuxEndpoints::ConnectionLimit(secrets_, db_, xtream_, row, server, {}), c.limit) << c.answer;
    // Expects exactly one more request in each round. The macro evaluates its arguments once, so
    // the counter rises by one.
    EXPECT_EQ(xtream_.asked, ++asked) << c.answer;
    // A limit that could not be learnt is stored as 0, so a later start tries again.
    EXPECT_EQ(db_.QuerySingle("SELECT max_connections FROM servers WHERE id=@p0", {server}).value()["max_connections"],
              c.stored);
  }
  // This start finds the 1 stored by the last row, which shows that the learnt limit was saved and
  // not just returned.
  const host::Reply started = Start(server, "movie", 1);
  EXPECT_NE(started.body.find(R"("connection_limit":1)"), std::string::npos);
  EXPECT_EQ(xtream_.asked, asked) << "a stored limit is not asked again";
}

TEST_F(SessionHandlersTest, LiveSubtitlesAndRewind) {
  const int64_t server = AddAccount("xtream", 3);
  struct Case {
    std::string live_subtitles;
    std::optional<int32_t> index;
    std::optional<std::string> codec;
    int32_t expected;
  };
  // A live subtitle needs three things: the setting switched on, an index and a text codec. "
  // WebVTT " passes, so spaces and case are ignored, while a picture format or an unknown codec
  // gives -1.
  const Case cases[] = {
      {"0", 2, "subrip", -1}, {"1", 2, "subrip", 2}, {"1", 2, " WebVTT ", 2},
      {"1", 2, "hdmv_pgs_subtitle", -1}, {"1", 2, std::nullopt, -1}, {"1", std::nullopt, "subrip", -1},
  };
  for (const auto& c : cases) {
    SetSetting("live_subtitles", c.live_subtitles);
    Start(server, "live", 9, {.subtitle_index = c.index, .subtitle_codec = c.codec});
    EXPECT_EQ(sessions_.requests.back().subtitle_index, c.expected) << c.live_subtitles << " " << c.codec.value_or("-");
    EXPECT_TRUE(sessions_.requests.back().live);
  }
  // The last row's request is examined here. Live channels have two addresses to try, against four
  // or more for films and episodes.
  EXPECT_EQ(sessions_.requests.back().candidate_urls.size(), 2u);  // "ts", "m3u8"
  // No rewind setting has been written by this test, so the plan is the default of 5 minutes and
  // 1073741824 bytes, which is 1 GiB.
  EXPECT_EQ(sessions_.requests.back().rewind, live::LiveBuffer::Plan(5, 1073741824));
  SetSetting("live_rewind_minutes", "0");
  Start(server, "live", 9);
  EXPECT_EQ(sessions_.requests.back().rewind, live::LiveRewindPlan::Off());
}

TEST_F(SessionHandlersTest, EdgePreparation) {
  const int64_t xtream = AddAccount("xtream", 1);
  const int64_t playlist = AddAccount("m3u");
  const int64_t busy = 424242;  // no account, but a running session
  // This id has no account, yet its row expects "skipped" and not a missing account. That shows
  // active sessions are checked before the account is looked up.
  sessions_.active[busy] = 1;
  auto body = [](std::optional<int64_t> server, std::optional<std::string> type, std::optional<int64_t> item) {
    return contract::PrepareBody{server, std::move(type), item};
  };
  constexpr std::string_view kSkipped = R"({"ok":true,"skipped":true,"prepared":false})";
  constexpr std::string_view kMissing = R"({"code":"playback.prepare_details_missing"})";
  struct Case {
    std::optional<contract::PrepareBody> body;
    std::string reply;
  };
  // Missing details are an error, but content that cannot be prepared is a quiet skip: series,
  // live, a type in the wrong case and playlist accounts. The last row is the one that gets as far
  // as the edge memory.
  const Case cases[] = {
      {std::nullopt, std::string(kMissing)},
      {body(std::nullopt, std::nullopt, std::nullopt), std::string(kMissing)},
      {body(1, "", 5), std::string(kMissing)},
      {body(xtream, "series", 5), std::string(kSkipped)},
      {body(xtream, "live", 5), std::string(kSkipped)},
      {body(xtream, "Movie", 5), std::string(kSkipped)},
      {body(busy, "movie", 5), std::string(kSkipped)},
      {body(999999, "movie", 5), R"({"code":"playback.server_missing"})"},
      {body(playlist, "movie", 5), std::string(kSkipped)},
      {body(xtream, "movie", 5), R"({"ok":true,"skipped":false,"prepared":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Prepare(c.body).body, c.reply);
  // One request for ten rows shows that the skipped and refused ones did not touch the provider's
  // line.
  ASSERT_EQ(edges_.asked.size(), 1u);
  // The extension is the stored "mp4". The flag is true for this account, whose limit is one
  // connection.
  EXPECT_EQ(edges_.asked[0], std::make_pair("http://provider.test/movie/" + UserOf(xtream) + "/pw/5.mp4", true));

  // From here the edge memory answers with another address, so the same kind of request now counts
  // as prepared.
  edges_.edge = "http://edge.test/x";
  // With no stored extension a film falls back to "mkv", as the address for item 6 shows. Episodes
  // are unaffected and keep "MKV".
  tracks_.movie_extension = "";
  EXPECT_EQ(Prepare(body(xtream, "episode", 6)).body, R"({"ok":true,"skipped":false,"prepared":true})");
  EXPECT_EQ(edges_.asked.back().first, "http://provider.test/series/" + UserOf(xtream) + "/pw/6.MKV");
  EXPECT_EQ(Prepare(body(xtream, "movie", 6)).body, R"({"ok":true,"skipped":false,"prepared":true})");
  EXPECT_EQ(edges_.asked.back().first, "http://provider.test/movie/" + UserOf(xtream) + "/pw/6.mkv");
  // A provider known to refuse is skipped, although the identical request was prepared just
  // before.
  capabilities_.value = live::Capability::Refused;
  EXPECT_EQ(Prepare(body(xtream, "movie", 6)).body, kSkipped);
}

TEST_F(SessionHandlersTest, StopListPauseStatusAndFrame) {
  health_.forgotten.clear();
  // Stopping an unknown session is not an error status but an answer with ok false.
  EXPECT_EQ(StreamsRemuxEndpoints::StopRemux(sessions_, health_, "sessions").body,
            R"({"ok":false,"msg":"Session not found"})");
  // The line health is told to forget the id even though no such session was running, so old
  // records cannot linger.
  EXPECT_EQ(health_.forgotten, std::vector<std::string>{"sessions"});
  sessions_.running = {"abc"};
  EXPECT_EQ(StreamsRemuxEndpoints::StopRemux(sessions_, health_, "abc").body, R"({"ok":true})");
  EXPECT_EQ(StreamsRemuxEndpoints::ListSessions(sessions_).body, "{}");

  sessions_.running = {"s1"};
  const int64_t news = AddAccount("xtream");
  // The fields are set by position, so their order must follow the struct. The account and channel
  // 7 near the end let the status lookup find which channel is playing.
  sessions_.buffer = SessionBuffer{true, "s1", true, false, 1000, 5000, 4000, 90000, true, 12, 6000, news, 7, true};
  auto pause = [&](std::optional<std::string> json) {
    return StreamsRemuxEndpoints::PauseRemux(
        db_, sessions_, "s1",
        json ? std::optional<contract::JsonObject>(contract::JsonObject{Json::parse(*json)}) : std::nullopt, {});
  };
  // No body, no "paused" key and the text "true" are all refused: the value has to be a boolean or
  // a number.
  for (const auto& refused : {std::optional<std::string>(), std::optional<std::string>("{}"),
                              std::optional<std::string>(R"({"paused":"true"})")}) {
    const host::Reply reply = pause(refused);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"code":"playback.pause_state_missing"})");
  }
  EXPECT_TRUE(sessions_.pauses.empty());
  // Fractions of a minute count: 1.5 times 60000 gives the target of 90000 ms that the manager
  // receives below.
  SetSetting("pause_buffer_minutes", "1.5");
  // Any number other than 0 means paused, so 2.5 is true. The figures in the reply come from the
  // prepared buffer; the position shown is 4000 and not the -500 sent.
  EXPECT_EQ(pause(R"({"paused":2.5,"position_ms":-500})").body,
            R"({"ok":true,"session_id":"s1","paused":true,"holding":false,"buffer_ms":1000,"produced_ms":5000,)"
            R"("position_ms":4000,"target_ms":90000,"running":true,"age_seconds":12,"smaller_version":null})");
  EXPECT_EQ(sessions_.pauses.back().paused, true);
  EXPECT_EQ(sessions_.pauses.back().position, -500);  // the manager takes a negative position as 0
  EXPECT_EQ(sessions_.pauses.back().target, 90000);
  // 0 means resume. A position that is not a number still counts as given and is passed on as 0,
  // unlike the next call, which leaves it out.
  pause(R"({"paused":0,"position_ms":"abc"})");
  EXPECT_FALSE(sessions_.pauses.back().paused);
  EXPECT_TRUE(sessions_.pauses.back().has_position);
  EXPECT_EQ(sessions_.pauses.back().position, 0);
  pause(R"({"paused":false})");
  EXPECT_FALSE(sessions_.pauses.back().has_position);

  // Status: no offer until the line falls behind; a failed lookup offers nothing.
  auto status = [&](const std::string& id) {
    return StreamsRemuxEndpoints::SessionStatus(db_, sessions_, health_, clock_, id, 20, {}).body;
  };
  // A session that is not running gives an empty object, which tells it apart from a running one
  // with nothing to offer.
  EXPECT_EQ(status("gone"), "{}");
  EXPECT_NE(status("s1").find(R"("smaller_version":null)"), std::string::npos);
  health_.verdict = live::LineVerdict::FallingBehind;
  // Channel 7 is the one in the buffer, and channel 8 has the same name with a lower quality mark.
  // That makes 8 the smaller version offered once the line falls behind.
  db_.Execute("INSERT INTO channels(server_id, stream_id, name) VALUES(@p0, 7, 'News HD'), (@p0, 8, 'News SD')",
              {news});
  EXPECT_NE(status("s1").find(R"("smaller_version":{"stream_id":8,"name":"News SD","quality":"SD"})"),
            std::string::npos)
      << status("s1");
  // The position given to the handler reaches the manager unchanged.
  EXPECT_EQ(sessions_.statuses.back().position, 20);

  // Frame: the segment at the position, a 4 s grab, JPEG or an empty 404.
  EXPECT_EQ(StreamsRemuxEndpoints::SessionFrame(sessions_, grabber_, "gone", std::nullopt, {}).status, 404);
  sessions_.segment = "/tmp/hls/s1/seg3.ts";
  // The segment is found this time, but the grabber has no picture, so the result is again 404.
  EXPECT_EQ(StreamsRemuxEndpoints::SessionFrame(sessions_, grabber_, "s1", -5, {}).status, 404);
  // The handler itself raises the position of -5 to 0 here, whereas the pause route passes a
  // negative one on.
  EXPECT_EQ(sessions_.segment_asks.back().second, 0);
  grabber_.picture = std::vector<uint8_t>{0xFF, 0xD8, 0xFF};
  const host::Reply frame = StreamsRemuxEndpoints::SessionFrame(sessions_, grabber_, "s1", 7000, {});
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.content_type, "image/jpeg");
  // The picture's bytes become the body unchanged.
  EXPECT_EQ(frame.body, "\xFF\xD8\xFF");
  // The grabber reads the segment file directly and gets at most 4000 ms for it.
  EXPECT_EQ(grabber_.grabbed.back(), std::make_pair(std::string("/tmp/hls/s1/seg3.ts"), std::chrono::milliseconds(4000)));
}

TEST_F(SessionHandlersTest, RewindFollowsTheSettingsOfTheMoment) {
  sessions_.view = live::LiveRewindView{"s9", 12000, 1700000000123, 4096, 1, 2};
  // The limits come from the settings, the rest from the session's view: 5 minutes become 300000
  // ms, while the window of 12000 ms is what is held so far.
  EXPECT_EQ(StreamsRemuxEndpoints::LiveRewind(db_, sessions_, 12, std::nullopt, {}).body,
            R"({"enabled":true,"window_ms":12000,"oldest_ms":1700000000123,"limit_ms":300000,)"
            R"("max_bytes":1073741824,"bytes":4096,"session_id":"s9"})");
  // With no account named, the manager is asked with account 0 and channel 12.
  EXPECT_EQ(sessions_.rewinds.back(), std::make_pair(int64_t{0}, int64_t{12}));
  SetSetting("live_rewind_minutes", "0");
  // The view still holds a session and its figures, yet the reply shows zeros and null because the
  // setting is read on each call and decides first.
  EXPECT_EQ(StreamsRemuxEndpoints::LiveRewind(db_, sessions_, 12, 3, {}).body,
            R"({"enabled":false,"window_ms":0,"oldest_ms":0,"limit_ms":0,"max_bytes":0,"bytes":0,"session_id":null})");
  EXPECT_EQ(sessions_.rewinds.size(), 1u) << "no session is asked while rewinding is off";
}

}  // namespace
}  // namespace morvanta::api::playback
