// The catalogue handlers without a socket: guide windows, progress and placement driven by a
// manual clock, the film detail with fake provider and ratings services, and the pure rules.
#include <gtest/gtest.h>

#include "api/catalogue/epg_endpoints.h"
#include "api/catalogue/guide_layout.h"
#include "api/catalogue/movies_endpoints.h"
#include "api/catalogue/playback_rules.h"
#include "api/catalogue/search_endpoints.h"
#include "catalogue_backend.h"
#include "data/config_store.h"
#include "guide_database.h"
#include "host/clock.h"

namespace morvanta::api::catalogue {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using testing::Column;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNow = 1'700'000'000;

// Parses into the ordered type, for which two objects are equal only if their fields come in the
// same order; whole-object comparisons below therefore check order too. A body that is not JSON
// throws and fails the test.
Json Body(const host::Reply& reply) { return Json::parse(reply.body); }

TEST(EpgProgressTest, PercentOfAProgramme) {
  struct Case {
    std::int64_t start, end, now;
    std::int32_t percent;
  };
  // The result is cut, not rounded: 999 of 1000 seconds gives 99, so 100 appears only once the end
  // is reached. A length of zero or less gives 0. In the last row end minus start does not fit in
  // 64 bits, yet the answer must still be 50.
  constexpr Case kCases[] = {{1000, 2000, 999, 0},  {1000, 2000, 1000, 0}, {1000, 2000, 1500, 50},
                             {1000, 2000, 1999, 99}, {1000, 2000, 2000, 100}, {1000, 2000, 5000, 100},
                             {1000, 1000, 1000, 0}, {2000, 1000, 3000, 0},   {-3600, 0, -1800, 50},
                             {INT64_MIN, INT64_MAX, 0, 50}};
  for (const auto& c : kCases) EXPECT_EQ(EpgProgress::Percent(c.start, c.end, c.now), c.percent) << c.now;
}

TEST(GuideLayoutTest, WindowStartAndSlots) {
  const std::int64_t day = 1'700'006'400;  // a UTC midnight
  struct Start {
    std::int64_t now;
    std::optional<std::int64_t> start;
    std::int64_t expected;
  };
  // Without a usable start, now is taken down to the half hour: 10:47:13 becomes 10:30 and 11:00
  // stays. A start of 0 or below counts as none, while 12345 is used as given, without alignment.
  // The row for -1 expects -1800 because the step goes down, where plain integer division would
  // give 0.
  const Start starts[] = {{day + 10 * 3600 + 47 * 60 + 13, std::nullopt, day + 10 * 3600 + 1800},
                          {day + 11 * 3600, std::nullopt, day + 11 * 3600},
                          {day + 11 * 3600, 0, day + 11 * 3600},
                          {day, 12345, 12345},
                          {-1, std::nullopt, -1800},
                          {-1800, -5, -1800}};
  for (const auto& s : starts) EXPECT_EQ(GuideLayout::WindowStart(s.now, s.start), s.expected) << s.now;

  // The window runs from 10:30 to 13:30, so 180 minutes make up 100 percent.
  const std::int64_t ws = day + 10 * 3600 + 1800;
  const std::int64_t we = ws + 3 * 3600;
  struct Slot {
    std::int64_t start, end;
    double offset, width;
  };
  // Programmes are cut to the window before they are measured. The one from 10:00 to 11:00 keeps
  // 30 of 180 minutes, 16.6667 percent, at offset 0. The one from 13:00 to 14:00 starts 150
  // minutes in, at 83.3333, and keeps its first 30. One that lies wholly after the window sits at
  // 100 with no width.
  const Slot slots[] = {{day + 10 * 3600, day + 11 * 3600, 0, 16.6667},
                        {day + 13 * 3600, day + 14 * 3600, 83.3333, 16.6667},
                        {day + 11 * 3600, day + 11 * 3600, 16.6667, 0},
                        {ws - 100, we + 100, 0, 100},
                        {we + 10, we + 20, 100, 0}};
  for (const auto& s : slots) {
    const auto [offset, width] = GuideLayout::Slot(s.start, s.end, ws, we);
    // The comparison allows only a few units in the last place, so the result has to be rounded to
    // four decimals already; an unrounded 16.66666... would fail.
    EXPECT_DOUBLE_EQ(offset, s.offset) << s.start;
    EXPECT_DOUBLE_EQ(width, s.width) << s.start;
  }
  // A window without length would mean dividing by zero, so both values are 0.
  EXPECT_EQ(GuideLayout::Slot(10, 20, 50, 50), std::make_pair(0.0, 0.0));
  EXPECT_EQ(GuideLayout::Round4(2.5 / 10000), 0.0002);  // ties to even
  // Goes up where the line above goes down, which rules out a rule that treats every half the same
  // way.
  EXPECT_EQ(GuideLayout::Round4(3.5 / 10000), 0.0004);
  // Scaled by 10000 this is 3e20, beyond the range of a 64-bit integer, so the value has to come
  // back unchanged.
  EXPECT_EQ(GuideLayout::Round4(3e16), 3e16);
}

TEST(PlaybackRulesTest, FinishedDurationAndResume) {
  struct Finished {
    std::int64_t position, duration;
    bool completed, finished;
  };
  // The limit is 95 percent, inclusive: 95000 of 100000 is finished and 94999 is not. The
  // completed flag decides on its own, even at position 0. Without it an unknown or negative
  // duration is not finished. The INT64_MAX row would overflow if the position were simply
  // multiplied by a percentage.
  constexpr Finished kFinished[] = {{95000, 100000, false, true},   {94999, 100000, false, false},
                                    {0, 100000, true, true},         {5, 0, false, false},
                                    {INT64_MAX, INT64_MAX, false, true}, {1, -5, false, false}};
  for (const auto& c : kFinished)
    EXPECT_EQ(PlaybackRules::IsFinished(c.position, c.duration, c.completed), c.finished) << c.position;
  // The first duration wins if it is positive, a 0 falls through to the second, and with neither
  // the result is 0.
  EXPECT_EQ(PlaybackRules::EffectiveDurationMs(100, 200), 100);
  EXPECT_EQ(PlaybackRules::EffectiveDurationMs(0, 200), 200);
  EXPECT_EQ(PlaybackRules::EffectiveDurationMs(std::nullopt, std::nullopt), 0);
  // The flags are weighed from left to right: a false first one gives "first" whatever follows,
  // then a false second one gives "continue", and the third only chooses between "next" and
  // "finished".
  EXPECT_EQ(PlaybackRules::ResumeReason(false, true, true), "first");
  EXPECT_EQ(PlaybackRules::ResumeReason(true, false, true), "continue");
  EXPECT_EQ(PlaybackRules::ResumeReason(true, true, true), "next");
  EXPECT_EQ(PlaybackRules::ResumeReason(true, true, false), "finished");
  // Only "continue" keeps the saved position, and a negative one becomes 0; "next" starts from the
  // beginning.
  EXPECT_EQ(PlaybackRules::ResumePositionMs("continue", 700), 700);
  EXPECT_EQ(PlaybackRules::ResumePositionMs("continue", -3), 0);
  EXPECT_EQ(PlaybackRules::ResumePositionMs("next", 700), 0);
}

TEST(SearchMatchTest, EveryPieceIsQuotedAndSpecialCharactersGo) {
  struct Case {
    std::string_view query, match;
  };
  // White space, the no-break space included, splits the query into pieces, and the last piece
  // gets the * that matches word beginnings. Special and control characters turn into blanks
  // inside a piece, so spider-man becomes the phrase "spider man", and a piece with nothing left
  // is dropped. Quoting makes OR and NEAR ordinary words and not operators. The rows with a NUL
  // state their length because the literal would otherwise end there.
  constexpr Case kCases[] = {
      {"star wars", R"("star" AND "wars"*)"},
      {"spider-man 2", R"("spider man" AND "2"*)"},
      {"-- * ()", ""},
      {"  \t ", ""},
      {"\"a\" OR b:c", R"("a" AND "OR" AND "b c"*)"},
      {"NEAR(x y", R"("NEAR x" AND "y"*)"},
      {"çekim\u00a0İstanbul", R"("çekim" AND "İstanbul"*)"},
      {std::string_view("a\0", 2), R"("a"*)"},
      {std::string_view("\0sum\x01mer\x1b x\x7f", 12), R"("sum mer" AND "x"*)"},
      {std::string_view("\0\x01\u009f", 4), ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(SearchEndpoints::BuildMatch(c.query), c.match) << c.query;
  // Case, the year in brackets and the quality tag do not count, so differently labelled copies of
  // a film share one key.
  EXPECT_EQ(SearchEndpoints::TitleKey("Heat (1995) 1080p"), SearchEndpoints::TitleKey("HEAT"));
  // Dashes and blanks at both ends go as well, together with the IMAX tag.
  EXPECT_EQ(SearchEndpoints::TitleKey(" — Dune IMAX – "), "dune");
}

TEST(MoviesRulesTest, BlankValuesAndTexts) {
  struct Case {
    const char* json;
    bool blank;
  };
  // Blank strings are matched exactly: "0" and "false" are blank, but "False", a single space and
  // a 0 wrapped in its own quotes are not. A list is blank only when it has no elements, so [0]
  // counts as a value.
  constexpr Case kCases[] = {{"null", true},   {"\"\"", true},       {"\"0\"", true},  {"0", true},
                             {"0.0", true},    {"\"false\"", true},  {"false", true},  {"[]", true},
                             {"{}", true},     {"\"False\"", false}, {"\" \"", false}, {"0.5", false},
                             {"[0]", false},   {"true", false},      {"\"\\\"0\\\"\"", false}};
  for (const auto& c : kCases) {
    const Json value = Json::parse(c.json);
    EXPECT_EQ(MoviesEndpoints::IsBlank(&value), c.blank) << c.json;
  }
  // A null pointer stands for a field that is not there and is treated like a blank one.
  EXPECT_TRUE(MoviesEndpoints::IsBlank(nullptr));
  const Json number = 7;
  EXPECT_EQ(MoviesEndpoints::Text(&number), "7");
  EXPECT_EQ(MoviesEndpoints::Text(nullptr), std::nullopt);
}

TEST(MoviesRulesTest, MergeFallsBackAndReadsTheRuntimeOnlyWhenBlank) {
  Json film = Json::parse(R"({"plot":"stored plot","cast":"stored cast","runtime_minutes":null})");
  // A blank provider value never replaces a stored one, so the plot stays. The cast "0" is blank
  // too, so actors is tried next and does replace the stored cast. The empty backdrop list adds no
  // field, rating and name are not taken over, and 5400 seconds fill the missing runtime with 90
  // minutes.
  MoviesEndpoints::Merge(film, Json::parse(R"({"plot":"","description":"","cast":"0","actors":"A, B",
      "backdrop_path":[],"duration_secs":"5400","rating":9.9,"name":"x"})"));
  EXPECT_EQ(film, Json::parse(R"({"plot":"stored plot","cast":"A, B","runtime_minutes":90,"duration_secs":"5400"})"));

  film = Json::parse(R"({"runtime_minutes":95})");
  // The stored 95 minutes stay although 7200 seconds would make 120. Of several backdrops the
  // first is used.
  MoviesEndpoints::Merge(film, Json::parse(R"({"backdrop_path":["a","b"],"duration_secs":7200})"));
  EXPECT_EQ(film, Json::parse(R"({"runtime_minutes":95,"backdrop":"a","duration_secs":7200})"));

  struct Runtime {
    const char* duration;
    Json runtime;
  };
  // Seconds become whole minutes with the rest cut off, so 119 gives 1. Blanks around the number
  // are accepted, but a decimal or a clock time leaves the runtime null, and so does 0. A negative
  // value is converted like any other: -120 gives -2.
  const Runtime runtimes[] = {{"119", 1}, {"\" 5400 \"", 90}, {"\"90.5\"", nullptr}, {"\"01:30:00\"", nullptr},
                              {"0", nullptr}, {"\"-120\"", -2}};
  for (const auto& r : runtimes) {
    film = Json::parse(R"({"runtime_minutes":null})");
    MoviesEndpoints::Merge(film, Json::parse(std::string(R"({"duration_secs":)") + r.duration + "}"));
    EXPECT_EQ(film["runtime_minutes"], r.runtime) << r.duration;
  }
}

// ---- handlers over a real database --------------------------------------------------------------

class FakeRatings final : public providers::ITmdbRatings {
 public:
  std::optional<providers::TmdbRating> Get(std::int64_t id, std::string_view kind, std::stop_token) override {
    // Every question is noted before the answer is chosen, so the tests also see those that found
    // nothing. The kind is copied because a string_view does not own its text.
    asked.emplace_back(id, std::string(kind));
    // The only id with a rating; all others give no value.
    if (id == 603) return providers::TmdbRating{8.7, 21000};
    return std::nullopt;
  }
  std::vector<std::pair<std::int64_t, std::string>> asked;
};

// Stands in for the provider's API without a network: each call is noted and gets whatever answer
// the test has set last.
class FakeXtream final : public providers::IXtreamApi {
 public:
  providers::XtreamAnswer Fetch(std::string_view, std::string_view, std::string_view password, std::string_view action,
                                const providers::XtreamPairs& extra, std::stop_token) override {
    // Each call becomes one line of text: the action, the first extra pair if there is one, and
    // the password, as in "get_vod_info vod_id=1 p w". Further pairs, the address and the user
    // name are not noted.
    calls.push_back(std::string(action) + (extra.empty() ? "" : " " + extra[0].first + "=" + extra[0].second) + " " +
                    std::string(password));
    return answer;
  }
  // Until a test sets an answer the provider counts as unreachable, so the failure path is the
  // default.
  providers::XtreamAnswer answer = providers::XtreamAnswer::Failed(providers::XtreamFailure::Unreachable);
  std::vector<std::string> calls;
};

// gtest builds a new fixture for each test, so the server row, the fake clock and the helpers
// start afresh every time. The handlers are called directly with this database and clock.
class CatalogueHandlers : public ::testing::Test {
 protected:
  CatalogueHandlers() {
    // The id comes from RETURNING, so no test relies on a fixed number. The blank in the password
    // is there to show the percent-encoding in the guide address test.
    server_ = (*db().QuerySingle("INSERT INTO servers(name, server_url, username, password) VALUES('A', "
                                 "'http://127.0.0.1:1/', 'u', 'p w') RETURNING id"))["id"]
                  .get<std::int64_t>();
  }
  const data::Database& db() const { return guide_.db(); }
  // Stores under the bare key and needs no channel, so a test can fill a provider key, a synthetic
  // one or both.
  void Programme(std::string_view key, std::int64_t start, std::int64_t end, std::string_view title) {
    db().Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES(@p0, @p1, @p2, @p3)",
                 {key, start, end, title});
  }
  // An absent guide id is stored as NULL and an empty one as an empty string; the tests expect
  // both to count as no id. num sets the channel's place in the listings.
  void Channel(std::int64_t stream_id, std::optional<std::string> guide_id, std::int64_t num) {
    db().Execute("INSERT INTO channels(stream_id, server_id, name, num, epg_channel_id) VALUES(@p0, @p1, @p2, @p3, @p4)",
                 {stream_id, server_, "Channel " + std::to_string(stream_id), num, guide_id});
  }
  std::string Synthetic(std::int64_t stream_id) const {
    return "xtream:" + std::to_string(server_) + ":" + std::to_string(stream_id);
  }

  testing::GuideDatabase guide_;
  // Stands still at kNow until a test advances it, which makes exact boundaries such as "ends now"
  // testable.
  host::ManualClock clock_{std::chrono::system_clock::time_point{} + std::chrono::seconds(kNow)};
  std::int64_t server_ = 0;
};

TEST_F(CatalogueHandlers, TheFiveWindowsDifferOnPurpose) {
  Channel(1, "k", 1);
  const std::int64_t h = 3600;
  // Shows how the two archives differ: the one by key goes by the start, 50 h ago, and leaves it
  // out by default, while the one by channel goes by the end, 47 h ago, and includes it.
  Programme("k", kNow - 50 * h, kNow - 47 * h, "began before 48 h, ended inside");
  Programme("k", kNow - 3 * h, kNow - 2 * h, "past");
  // Ends at the very second the next one starts. The end is exclusive and the start inclusive, so
  // this one is already archive and "starts now" is on air.
  Programme("k", kNow - 2 * h, kNow, "ended now");
  Programme("k", kNow, kNow + h, "starts now");
  // Ends after the 12 hour window but starts inside it, and the start is what counts for a
  // schedule.
  Programme("k", kNow + 11 * h, kNow + 13 * h, "in 11 h");
  Programme("k", kNow + 40 * h, kNow + 41 * h, "in 40 h");
  struct Case {
    std::string name;
    std::function<host::Reply()> call;
    Strings titles;
  };
  const std::string k = "k";
  // Zero and negative hours mean different things by route: the schedule by key becomes empty, the
  // archive by key falls back to 48 h, and the channel schedule turns -5 into its default of 12 h
  // and cuts 100 down to 48 h. In the 2 h channel archive "past" is missing because it ended
  // exactly at the limit. Schedules run forward in time, archives from the newest back.
  const Case cases[] = {
      {"schedule", [&] { return EpgEndpoints::Schedule(db(), clock_, k, std::nullopt, {}); },
       {"starts now", "in 11 h"}},
      {"schedule 0 h", [&] { return EpgEndpoints::Schedule(db(), clock_, k, 0, {}); }, {}},
      {"schedule -5 h", [&] { return EpgEndpoints::Schedule(db(), clock_, k, -5, {}); }, {}},
      {"archive", [&] { return EpgEndpoints::Archive(db(), clock_, k, std::nullopt, {}); }, {"ended now", "past"}},
      {"archive 0 h = 48 h", [&] { return EpgEndpoints::Archive(db(), clock_, k, 0, {}); }, {"ended now", "past"}},
      {"archive 1000 h", [&] { return EpgEndpoints::Archive(db(), clock_, k, 1000, {}); },
       {"ended now", "past", "began before 48 h, ended inside"}},
      {"channel schedule", [&] { return EpgEndpoints::ChannelSchedule(db(), clock_, 1, server_, std::nullopt, {}); },
       {"starts now", "in 11 h"}},
      {"channel schedule -5 h = 12 h",
       [&] { return EpgEndpoints::ChannelSchedule(db(), clock_, 1, server_, -5, {}); }, {"starts now", "in 11 h"}},
      {"channel schedule 100 h = 48 h",
       [&] { return EpgEndpoints::ChannelSchedule(db(), clock_, 1, server_, 100, {}); },
       {"starts now", "in 11 h", "in 40 h"}},
      {"channel archive", [&] { return EpgEndpoints::ChannelArchive(db(), clock_, 1, server_, std::nullopt, {}); },
       {"ended now", "past", "began before 48 h, ended inside"}},
      {"channel archive 2 h", [&] { return EpgEndpoints::ChannelArchive(db(), clock_, 1, server_, 2, {}); },
       {"ended now"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Column(Body(c.call()), "title"), c.titles) << c.name;
  EXPECT_EQ(Body(EpgEndpoints::NowPlaying(db(), clock_, "k", {}))["title"], "starts now");
  EXPECT_EQ(Body(EpgEndpoints::ChannelSchedule(db(), clock_, 1, server_, 1, {}))[0]["progress_percent"], 0);
  // 15 of the programme's 60 minutes give the 25 percent expected next.
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(Body(EpgEndpoints::ChannelSchedule(db(), clock_, 1, server_, 1, {}))[0]["progress_percent"], 25);
}

TEST_F(CatalogueHandlers, ChannelsChooseOneKeyAndNowPlayingTakesTheLatestStart) {
  Channel(1, "p1", 1);        // provider key on air
  Channel(2, "p2", 2);        // provider key with nothing on air: the short guide's key
  Channel(3, std::string(), 3);  // an empty provider key counts as none
  Channel(4, std::nullopt, 4);   // nothing on air under either key
  Programme("p1", kNow - 100, kNow + 100, "p1 early");
  Programme("p1", kNow - 50, kNow + 100, "p1 late");
  // On air and started later than both p1 programmes, yet it must not win: once the provider key
  // has something on air, the synthetic key is not looked at.
  Programme(Synthetic(1), kNow - 10, kNow + 10, "never mixed");
  Programme("p2", kNow + 5000, kNow + 6000, "p2 later");
  Programme(Synthetic(2), kNow - 10, kNow + 10, "s2 now");
  Programme(Synthetic(3), kNow - 10, kNow + 30, "s3 now");
  const Json rows = Body(EpgEndpoints::NowPlayingForServer(db(), clock_, server_, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(Column(rows, "title"), (Strings{"p1 late", "s2 now", "s3 now"}));
  // 50 of 150 seconds is 33 after cutting, 10 of 20 is 50 and 10 of 40 is 25. Channel 4 has
  // nothing on air and gets no row at all.
  EXPECT_EQ(Column(rows, "progress_percent"), (Strings{"33", "50", "25"}));
  EXPECT_EQ(Column(Body(EpgEndpoints::NowPlayingForServer(db(), clock_, server_, std::nullopt, 1, {})), "title"),
            (Strings{"p1 late"}));
  EXPECT_EQ(Body(EpgEndpoints::NowPlaying(db(), clock_, "p1", {}))["title"], "p1 late");
  // The provider key's programmes win whenever it has any in the window.
  EXPECT_EQ(Column(Body(EpgEndpoints::ChannelSchedule(db(), clock_, 2, server_, std::nullopt, {})), "title"),
            (Strings{"p2 later"}));
  // With a window of 1 hour "p2 later", 5000 s away, falls outside, so the choice goes to the
  // synthetic key. The key is chosen for each window anew, not once per channel.
  EXPECT_EQ(Column(Body(EpgEndpoints::ChannelSchedule(db(), clock_, 2, server_, 1, {})), "title"),
            (Strings{"s2 now"}));
  EXPECT_EQ(Body(EpgEndpoints::ChannelSchedule(db(), clock_, 9, server_, std::nullopt, {})), Json::array());

  const Json grid = Body(EpgEndpoints::Guide(db(), clock_, server_, std::nullopt, std::nullopt, std::nullopt, 0,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}));
  // kNow is 800 s past a half hour, so the grid starts at 22:00 and its one hour ends 2800 s after
  // now.
  EXPECT_EQ(grid["start_time"], kNow - kNow % 1800);
  EXPECT_EQ(grid["end_time"], kNow - kNow % 1800 + 3600);  // 0 hours is 1 hour
  // Programmes that overlap under one key are both kept, in order of their start.
  EXPECT_EQ(Column(grid["channels"][0]["programmes"], "title"), (Strings{"p1 early", "p1 late"}));
  EXPECT_EQ(Column(grid["channels"][1]["programmes"], "title"), (Strings{"s2 now"}));  // p2 is after the window
  // Unlike now-playing, the grid keeps a channel without programmes and gives it an empty list.
  EXPECT_EQ(grid["channels"][3]["programmes"], Json::array());

  const Json coverage = Body(EpgEndpoints::Coverage(db(), server_, {}));
  // Only p1 and p2 count as guide ids, not the empty string or NULL. The 6 programmes include
  // those under synthetic keys, and even the one hidden behind p1.
  EXPECT_EQ(coverage, Json::parse(R"({"server_id":)" + std::to_string(server_) +
                                  R"(,"channel_count":4,"with_epg_id":2,"programme_count":6,"last_end_time":)" +
                                  std::to_string(kNow + 6000) + R"(,"is_empty":false,"source_known":false})"));
  // An unknown server is no error: the counts are 0 and the last end is null.
  EXPECT_EQ(Body(EpgEndpoints::Coverage(db(), 999, {})),
            Json::parse(R"({"server_id":999,"channel_count":0,"with_epg_id":0,"programme_count":0,)"
                        R"("last_end_time":null,"is_empty":true,"source_known":false})"));
}

TEST_F(CatalogueHandlers, NowPlayingBreaksTiesByTitleThenChannelOrderAndCoverageCountsSharedKeysOnce) {
  // Channels 7, 5 and 6 share number and name: they follow in stream id order. 5 and 6 share a key.
  for (const std::int64_t id : {7, 5, 6}) {
    db().Execute("INSERT INTO channels(stream_id, server_id, name, num, epg_channel_id) VALUES(@p0, @p1, 'Same', 1, @p2)",
                 {id, server_, id == 7 ? "k7" : "k5"});
  }
  // Number 0 puts this channel ahead of the three that share number 1, although its stream id is
  // the highest.
  Channel(8, "k8", 0);
  Programme("k7", kNow - 100, kNow + 100, "b same start");
  Programme("k7", kNow - 100, kNow + 200, "a same start");
  // Its title would sort first among the three equal starts, so it shows that ended programmes are
  // removed before the tie is settled by title.
  Programme("k7", kNow - 100, kNow - 1, "0 same start, ended");
  Programme("k5", kNow - 3000, kNow + 3000, "long one");
  // Starts later than "long one" but is already over, so the latest start has to be sought among
  // running programmes only.
  Programme("k5", kNow - 60, kNow - 30, "later, ended");
  Programme("k8", kNow - 10, kNow, "ends now");
  Programme("k8", kNow - 20, kNow + 20, "earlier start");
  const Json rows = Body(EpgEndpoints::NowPlayingForServer(db(), clock_, server_, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(Column(rows, "stream_id"), (Strings{"8", "5", "6", "7"}));
  EXPECT_EQ(Column(rows, "title"), (Strings{"earlier start", "long one", "long one", "a same start"}));
  // The limit cuts the list after sorting, so channels 8 and 5 remain.
  EXPECT_EQ(Column(Body(EpgEndpoints::NowPlayingForServer(db(), clock_, server_, std::nullopt, 2, {})), "stream_id"),
            (Strings{"8", "5"}));
  const Json coverage = Body(EpgEndpoints::Coverage(db(), server_, {}));
  EXPECT_EQ(coverage["channel_count"], 4);
  // Channels 5 and 6 both use k5, whose two programmes count once: 3 + 2 + 2 makes 7, where
  // counting per channel would give 9.
  EXPECT_EQ(coverage["programme_count"], 7);
  EXPECT_EQ(coverage["last_end_time"], kNow + 3000);
}

TEST_F(CatalogueHandlers, FilmDetailAsksForAPublicRatingOnlyWithoutAStoredOne) {
  db().Execute("INSERT INTO movies(stream_id, server_id, name, rating) VALUES(1, @p0, 'Rated', 7.2)", {server_});
  db().Execute("INSERT INTO movies(stream_id, server_id, name, rating, release_date) VALUES(2, @p0, 'Unrated', 0, "
               "'2019-05-01')",
               {server_});
  FakeRatings ratings;
  FakeXtream xtream;
  Json film = Body(MoviesEndpoints::GetMovieInfo(security::PlainSecrets::Instance(), db(), xtream, ratings, 1, server_, {}));
  EXPECT_EQ(film["rating"], 7.2);
  EXPECT_TRUE(ratings.asked.empty());
  // The provider is asked for details even though the film has a stored rating; only the public
  // rating is spared.
  EXPECT_EQ(xtream.calls, (Strings{"get_vod_info vod_id=1 p w"}));

  // The id arrives as a string and still has to reach the ratings service as the number 603.
  xtream.answer = providers::XtreamAnswer::Ok(Json::parse(R"({"info":{"tmdb_id":"603"}})"));
  film = Body(MoviesEndpoints::GetMovieInfo(security::PlainSecrets::Instance(), db(), xtream, ratings, 2, server_, {}));
  EXPECT_EQ(ratings.asked, (std::vector<std::pair<std::int64_t, std::string>>{{603, "movie"}}));
  EXPECT_EQ(film["year"], "2019");
  EXPECT_EQ(film["rating"], 8.7);
  const Strings keys = testing::Keys(film);
  // The new fields are appended in this order. rating is not among them because the film already
  // had that field, with 0 standing for no rating, and it is overwritten in place.
  EXPECT_EQ(Strings(keys.end() - 3, keys.end()), (Strings{"tmdb_id", "rating_source", "vote_count"}));
  EXPECT_EQ(film["vote_count"], 21000);

  // A provider failure still completes the year and asks for the rating of the stored id.
  xtream.answer = providers::XtreamAnswer::Failed(providers::XtreamFailure::TimedOut);
  film = Body(MoviesEndpoints::GetMovieInfo(security::PlainSecrets::Instance(), db(), xtream, ratings, 2, server_, {}));
  EXPECT_FALSE(film.contains("rating_source"));
  // The id is 0, meaning none, so the 603 from the previous answer was not saved with the film.
  // The fake has no rating for 0, which is why rating_source is absent.
  EXPECT_EQ(ratings.asked.back(), (std::pair<std::int64_t, std::string>{0, "movie"}));
}

TEST_F(CatalogueHandlers, ResolvingAGuideAddress) {
  FakeXtream xtream;
  auto& secrets = security::PlainSecrets::Instance();
  auto server = *db().QuerySingle("SELECT * FROM servers WHERE id = @p0", {server_});
  // Nothing announced: the convention address, percent-encoded, never stored.
  auto [address, source] = EpgEndpoints::ResolveSource(secrets, db(), xtream, server, server_, {});
  // The blank in the password "p w" must appear as %20, or the address would be broken.
  EXPECT_EQ(address, "http://127.0.0.1:1/xmltv.php?username=u&password=p%20w");
  EXPECT_EQ(source, "convention");
  EXPECT_FALSE(data::ConfigStore::Get(db(), EpgEndpoints::EpgUrlKey(server_)).has_value());
  // Announced: stored from now on, and found stored without asking again.
  xtream.answer = providers::XtreamAnswer::Ok(Json::parse(R"({"server_info":{"epg_url":" http://g/x.xml "}})"));
  std::tie(address, source) = EpgEndpoints::ResolveSource(secrets, db(), xtream, server, server_, {});
  // The blanks around the announced address are removed before it is used.
  EXPECT_EQ(address, "http://g/x.xml");
  EXPECT_EQ(source, "provider");
  std::tie(address, source) = EpgEndpoints::ResolveSource(secrets, db(), xtream, server, server_, {});
  EXPECT_EQ(source, "stored");
  // The first two lookups each asked the provider and the third did not, since the stored address
  // comes first.
  EXPECT_EQ(xtream.calls.size(), 2u);
  // Changes only the row held in memory, which is the one passed to ResolveSource; the table keeps
  // its address.
  server["server_url"] = "";
  // Needed because a stored address would otherwise be found first and hide the case under test.
  data::ConfigStore::Delete(db(), EpgEndpoints::EpgUrlKey(server_));
  std::tie(address, source) = EpgEndpoints::ResolveSource(secrets, db(), xtream, server, server_, {});
  // The fake would still announce an address, yet without a server address the result is none at
  // all.
  EXPECT_EQ(address, std::nullopt);
  EXPECT_EQ(source, "none");
}

}  // namespace
}  // namespace morvanta::api::catalogue
