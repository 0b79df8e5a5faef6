/*
 * Checks how per-channel guide listings are asked for, throttled, parsed and stored. The fixture
 * joins a database, a manual clock and a scripted provider to one XtreamEpg; a test sets up rows,
 * an answer or the time, calls Refresh, then reads the counts, the ids asked and the rows left
 * behind. Time moves only when a test advances the clock, which a scripted answer may do as well.
 * The parser tests need no database, and the last test runs the real client against a local fake
 * provider.
 */
#include "providers/xtream_epg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/config_store.h"
#include "fake_provider.h"
#include "guide_database.h"
#include "host/cancellation.h"
#include "host/clock.h"
#include "host/http_client_factory.h"
#include "providers/xtream_short_epg.h"
#include "security/base64.h"

namespace morvanta::providers {
namespace {

using namespace std::chrono_literals;
using testing::GuideDatabase;
using testing::GuideLogCapture;

std::string B64(std::string_view text) { return security::Base64::Encode(text); }

// Timestamps go in as decimal strings here; ParsesListings covers the form with JSON numbers.
XtreamPayload Listing(int64_t start, int64_t stop, std::string_view title, std::string_view description = "") {
  return XtreamPayload{{"start_timestamp", std::to_string(start)},
                       {"stop_timestamp", std::to_string(stop)},
                       {"title", B64(title)},
                       {"description", B64(description)}};
}

XtreamPayload Listings(std::vector<XtreamPayload> listings) {
  return XtreamPayload{{"epg_listings", XtreamPayload(std::move(listings))}};
}

// Answers "get_short_epg" from a script and records the stream ids asked.
class ScriptedXtream final : public IXtreamApi {
 public:
  // By default a successful answer with no programmes, so an unscripted test sees channels counted
  // as refreshed and 0 stored.
  std::function<XtreamAnswer(int64_t stream_id)> answer = [](int64_t) {
    return XtreamAnswer::Ok(Listings({}));
  };
  // Filled before the answer runs, so a call that fails or is cancelled is still on record.
  std::vector<int64_t> asked;

  XtreamAnswer Fetch(std::string_view, std::string_view, std::string_view, std::string_view action,
                     const XtreamPairs& extra, std::stop_token) override {
    EXPECT_EQ(action, "get_short_epg");
    // The id is compared with itself, so this pins only the key, its place before the limit, and
    // that nothing else is sent. The id's value is checked through the recorded list.
    EXPECT_EQ(extra, (XtreamPairs{{"stream_id", extra.at(0).second}, {"limit", "12"}}));
    const int64_t stream_id = std::stoll(extra.at(0).second);
    asked.push_back(stream_id);
    return answer(stream_id);
  }
};

// The importer cannot be built without a source, but a short refresh must store its programmes
// without fetching a guide file. Any fetch throws.
class NoGuideSource final : public IEpgSource {
 public:
  EpgFile Fetch(std::string_view, std::stop_token) override { throw std::logic_error("not used"); }
};

class XtreamEpgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Account 1 can be asked, 2 is a playlist, and 3 has the right type but no address. Tests use
    // id 99 for an account that does not exist.
    db().Execute("INSERT INTO servers(id, name, server_url, username, password, server_type) "
                 "VALUES(1, 'Panel', 'http://panel.test:8080/', 'alice', 'secret', 'xtream'), "
                 "(2, 'List', 'http://list.test/get.php', '', '', 'm3u'), (3, 'Blank', '', 'u', 'p', 'xtream')");
  }
  const data::Database& db() const { return guide_db_.db(); }
  // Both ends of the range are included. Without an epg_channel_id the column is NULL, so the
  // channel has no link to an imported guide.
  void AddChannels(int64_t server_id, int64_t from, int64_t to, const char* epg_channel_id = nullptr) {
    data::Connection connection = db().Open();
    data::Transaction transaction(connection);
    for (int64_t id = from; id <= to; ++id) {
      connection.Execute("INSERT INTO channels(stream_id, server_id, name, epg_channel_id) VALUES(@p0, @p1, @p2, @p3)",
                   {id, server_id, "Channel " + std::to_string(id),
                    epg_channel_id ? data::DbValue(epg_channel_id) : data::DbValue()});
    }
    transaction.Commit();
  }
  XtreamEpgRefresh Refresh(int64_t server_id, std::vector<int64_t> ids, bool force = false) {
    return epg_.Refresh(server_id, ids, force, {});
  }
  int64_t Now() const { return clock_.UnixSeconds(); }

  // Members are built in this order and destroyed in reverse. The importer takes the database and
  // the source, and epg_ takes the database, xtream_, importer_ and clock_, so it has to stay
  // last.
  GuideDatabase guide_db_;
  NoGuideSource no_source_;
  EpgImporter importer_{guide_db_.db(), no_source_};
  host::ManualClock clock_;
  ScriptedXtream xtream_;
  XtreamEpg epg_{guide_db_.db(), xtream_, importer_, clock_};
};

// The counts need not add up: ids without a channel row are in requested but in neither refreshed
// nor skipped. A channel whose answer failed still counts as refreshed, and complete turns false
// when the time budget ends the run early.
void ExpectRefresh(const XtreamEpgRefresh& got, int requested, int refreshed, int skipped, int stored, bool complete) {
  EXPECT_EQ(got.requested, requested);
  EXPECT_EQ(got.refreshed, refreshed);
  EXPECT_EQ(got.skipped, skipped);
  EXPECT_EQ(got.stored, stored);
  EXPECT_EQ(got.complete, complete);
}

TEST_F(XtreamEpgTest, TakesAtMostTwentyDistinctPositiveIds) {
  AddChannels(1, 1, 30);
  // Zero, a negative and a repeated 3 come first. Dropping them leaves 3, 1, 2, 4 and so on up to
  // 25, and the cap of 20 then cuts after id 20. Had the bad entries used up places, fewer than 20
  // ids would be asked.
  std::vector<int64_t> ids = {0, -5, 3, 3};
  for (int64_t id = 1; id <= 25; ++id) ids.push_back(id);
  ExpectRefresh(Refresh(1, ids), 20, 20, 0, 0, true);
  // Sorted because the test does not fix the order in which channels are asked.
  std::sort(xtream_.asked.begin(), xtream_.asked.end());
  std::vector<int64_t> expected;
  for (int64_t id = 1; id <= 20; ++id) expected.push_back(id);
  EXPECT_EQ(xtream_.asked, expected);

  ExpectRefresh(Refresh(1, {0, -5}), 0, 0, 0, 0, true);
  // Ids without a channel row take no part.
  ExpectRefresh(Refresh(1, {500, 501}), 2, 0, 0, 0, true);
}

TEST_F(XtreamEpgTest, AccountsThatCannotBeAskedSkipEveryId) {
  // The channels exist, so the skips below come from the account. Account 99 has no channel
  // either, yet its id counts as skipped and not as unknown: the account's state decides first.
  AddChannels(2, 1, 3);
  AddChannels(3, 1, 3);
  ExpectRefresh(Refresh(2, {1, 2, 3}), 3, 0, 3, 0, true);  // a playlist account
  ExpectRefresh(Refresh(3, {1, 2}), 2, 0, 2, 0, true);     // no server address
  ExpectRefresh(Refresh(99, {1}), 1, 0, 1, 0, true);       // no account
  EXPECT_TRUE(xtream_.asked.empty());
}

TEST_F(XtreamEpgTest, ImportedGuideOnAirSkipsUnlessForced) {
  AddChannels(1, 7, 7, "one.guide");
  // Stored under the channel's own guide id and running from a minute ago to a minute ahead, so it
  // covers the present moment.
  db().Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES('one.guide', @p0, @p1, 'On air')",
               {Now() - 60, Now() + 60});
  ExpectRefresh(Refresh(1, {7}), 1, 0, 1, 0, true);
  ExpectRefresh(Refresh(1, {7}, true), 1, 1, 0, 0, true);
  // Asked a minute ago, yet forced: asked again.
  clock_.Advance(60s);
  ExpectRefresh(Refresh(1, {7}, true), 1, 1, 0, 0, true);
  // Two forced calls, two questions: the unforced call never reached the provider.
  EXPECT_EQ(xtream_.asked.size(), 2u);
}

TEST_F(XtreamEpgTest, AsksAChannelAgainAfterThreeHours) {
  AddChannels(1, 5, 5);
  ExpectRefresh(Refresh(1, {5}), 1, 1, 0, 0, true);
  // The time of the last ask is kept per account and channel, as Unix seconds in decimal text.
  EXPECT_EQ(data::ConfigStore::Get(db(), "epg_short_1_5"), std::to_string(Now()));
  clock_.Advance(std::chrono::seconds(10800 - 1));
  ExpectRefresh(Refresh(1, {5}), 1, 0, 1, 0, true);
  // At 10799 s the channel was skipped, at 10800 s it is due. This also shows that a skip leaves
  // the stored time alone; had it been renewed, only one second would have passed.
  clock_.Advance(1s);
  ExpectRefresh(Refresh(1, {5}), 1, 1, 0, 0, true);

  // A stored time in the future counts as recent; one that does not read as digits does not.
  struct Case {
    const char* value;
    bool asked;
  };
  // The 20-digit value is all digits but does not fit 64 bits, so it counts as unreadable and not
  // as a time in the future.
  const Case cases[] = {{"99999999999", false}, {"abc", true}, {"-5", true}, {" 1700000000", true},
                        {"99999999999999999999", true}, {"", true}};
  for (const Case& c : cases) {
    xtream_.asked.clear();
    // Set anew for each case, because a refresh that asks writes the current time over it.
    data::ConfigStore::Set(db(), "epg_short_1_5", c.value);
    Refresh(1, {5});
    EXPECT_EQ(xtream_.asked.size(), c.asked ? 1u : 0u) << c.value;
  }
}

TEST_F(XtreamEpgTest, SlowProviderEndsTheRefreshWhenTheBudgetRunsOut) {
  AddChannels(1, 1, 5);
  // The clock moves inside the answer, which stands in for a slow call without any real waiting.
  xtream_.answer = [this](int64_t) {
    clock_.Advance(8s);
    return XtreamAnswer::Failed(XtreamFailure::TimedOut);
  };
  // Asks at 0 s, 8 s and 16 s; the fourth channel is considered at 24 s.
  ExpectRefresh(Refresh(1, {1, 2, 3, 4, 5}), 5, 3, 0, 0, false);
  // A failed answer stores nothing but counts as asked.
  EXPECT_TRUE(data::ConfigStore::Get(db(), "epg_short_1_1").has_value());
  // The channel that was never reached has no stored time, so a later refresh does not take it for
  // recently asked.
  EXPECT_FALSE(data::ConfigStore::Get(db(), "epg_short_1_4").has_value());
}

TEST_F(XtreamEpgTest, NewAnswerReplacesOnlyTheOverlappedProgrammes) {
  AddChannels(1, 9, 9);
  // Channel 9 has no guide id of its own. Its programmes are kept under a key made from account
  // and stream id.
  const std::string key = EpgChannelKey::Synthetic(1, 9);
  for (auto [start, end, title] : {std::tuple{100, 200, "Old A"}, {200, 300, "Old B"}, {500, 600, "Later"}, {0, 150, "Earlier"}}) {
    db().Execute("INSERT INTO epg_programmes(channel_id, start_time, end_time, title) VALUES(@p0, @p1, @p2, @p3)",
                 {key, start, end, title});
  }
  xtream_.answer = [](int64_t) {
    // Old A (100 to 200) and Old B (200 to 300) both overlap the span of these two listings, so
    // both must go, although neither has the same times as a new one.
    return XtreamAnswer::Ok(Listings({Listing(150, 250, "New A", "first"), Listing(250, 350, "New B")}));
  };
  GuideLogCapture log;
  ExpectRefresh(Refresh(1, {9}), 1, 1, 0, 2, true);
  auto rows = db().Query("SELECT title FROM epg_programmes WHERE channel_id=@p0 ORDER BY start_time", {key});
  std::vector<std::string> titles;
  for (const auto& row : rows) titles.push_back(row["title"]);
  // The new span is 150 to 350: what ends at its start or begins after its end stays.
  EXPECT_EQ(titles, (std::vector<std::string>{"Earlier", "New A", "New B", "Later"}));
  // The account's address has port 8080, and the line leaves it out along with the user name and
  // password.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[epg] 2 programmes for 1 channel(s) from http://panel.test/"});
}

TEST_F(XtreamEpgTest, CancellationEndsTheRefresh) {
  AddChannels(1, 1, 3);
  std::stop_source stop;
  // The stop arrives during the first call, which then reports an ordinary failure. A failure
  // alone would let the refresh go on to id 2, so the stop has to be noticed and thrown.
  xtream_.answer = [&](int64_t) {
    stop.request_stop();
    return XtreamAnswer::Failed(XtreamFailure::Unreachable);
  };
  std::vector<int64_t> ids = {1, 2, 3};
  EXPECT_THROW(epg_.Refresh(1, ids, false, stop.get_token()), host::OperationCancelled);
  EXPECT_EQ(xtream_.asked.size(), 1u);
}

TEST(XtreamShortEpgTest, ParsesListings) {
  // Three of the twelve entries survive. The first and third share start 100 and, once trimmed,
  // the title Film, so the later one takes over the earlier one's place with end 250. An unusable
  // time or title drops an entry; an unusable description only becomes empty.
  const XtreamPayload payload = Listings({
      Listing(100, 200, "  Film  ", " About it "),
      XtreamPayload{{"start_timestamp", 300}, {"stop_timestamp", 400.9}, {"title", B64("Numbers")}},
      Listing(100, 250, "Film", "replaces the first, in its place"),
      Listing(500, 500, "Stop equals start"),
      Listing(0, 500, "No start"),
      XtreamPayload{{"start_timestamp", "x"}, {"stop_timestamp", "600"}, {"title", B64("Unreadable start")}},
      XtreamPayload{{"start_timestamp", "700"}, {"stop_timestamp", "800"}, {"title", "not base64!"}},
      XtreamPayload{{"start_timestamp", "700"}, {"stop_timestamp", "800"}, {"title", B64("\xff\xfe")}},
      XtreamPayload{{"start_timestamp", "700"}, {"stop_timestamp", "800"}, {"title", B64("   ")}},
      XtreamPayload{{"start_timestamp", "700"}, {"stop_timestamp", "800"}, {"title", 42}},
      XtreamPayload{{"start_timestamp", "900"}, {"stop_timestamp", "1000"}, {"title", B64("Bad description")},
                    {"description", "%%%"}},
      XtreamPayload("not an object"),
  });
  auto programmes = XtreamShortEpg::Parse(&payload, "xtream:1:2");
  ASSERT_EQ(programmes.size(), 3u);
  EXPECT_EQ(programmes[0].title, "Film");
  EXPECT_EQ(programmes[0].end_time, 250);
  EXPECT_EQ(programmes[0].description, "replaces the first, in its place");
  EXPECT_EQ(programmes[0].channel_id, "xtream:1:2");
  EXPECT_EQ(programmes[1].title, "Numbers");
  EXPECT_EQ(programmes[1].start_time, 300);
  // The stop was given as 400.9; the fraction is cut off, not rounded.
  EXPECT_EQ(programmes[1].end_time, 400);
  EXPECT_EQ(programmes[2].title, "Bad description");
  EXPECT_EQ(programmes[2].description, "");
  EXPECT_EQ(programmes[2].category, "");

  // Nothing can be stored without a key, and a payload that is absent or of the wrong shape gives
  // an empty list, not an exception.
  EXPECT_TRUE(XtreamShortEpg::Parse(&payload, "").empty());
  EXPECT_TRUE(XtreamShortEpg::Parse(nullptr, "k").empty());
  const XtreamPayload not_array = {{"epg_listings", {{"a", 1}}}};
  EXPECT_TRUE(XtreamShortEpg::Parse(&not_array, "k").empty());
  const XtreamPayload array = XtreamPayload::array();
  EXPECT_TRUE(XtreamShortEpg::Parse(&array, "k").empty());
}

TEST(XtreamShortEpgTest, DecodesBase64OfStrictUtf8) {
  EXPECT_EQ(XtreamShortEpg::Decode(B64("Caf\u00e9")), "Caf\u00e9");
  // Line ends inside the text are accepted here, although Base64::Decode refuses white space.
  EXPECT_EQ(XtreamShortEpg::Decode("ZmFr\r\nZQ=="), "fake");
  EXPECT_EQ(XtreamShortEpg::Decode(std::nullopt), std::nullopt);
  EXPECT_EQ(XtreamShortEpg::Decode("  "), std::nullopt);
  EXPECT_EQ(XtreamShortEpg::Decode("ZmFrZQ"), std::nullopt);  // padding missing
  EXPECT_EQ(XtreamShortEpg::Decode("Zm*rZQ=="), std::nullopt);
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue one. The base64 is sound; the text is
  // what gets refused.
  EXPECT_EQ(XtreamShortEpg::Decode(B64("\xc3\x28")), std::nullopt);
}

TEST(XtreamEpgEndToEnd, StoresTheProviderAnswerUnderTheSyntheticKey) {
  testing::FakeProvider provider;
  provider.ServeXtream("alice", "secret");
  GuideDatabase guide_db;
  // The server_type is left to the column's default, and the account is still asked.
  guide_db.db().Execute("INSERT INTO servers(id, name, server_url, username, password) VALUES(4, 'P', @p0, 'alice', 'secret')",
                        {provider.BaseUrl()});
  guide_db.db().Execute("INSERT INTO channels(stream_id, server_id, name, epg_channel_id) "
                        "VALUES(1, 4, 'One', 'C679.262.ersatztv.org'), (1000, 4, 'Empty', NULL)");
  host::HttpClientFactory clients;
  XtreamApi xtream(clients.CreateClient(host::HttpClientNames::kXtreamApi));
  NoGuideSource no_source;
  EpgImporter importer(guide_db.db(), no_source);
  host::ManualClock clock;
  XtreamEpg epg(guide_db.db(), xtream, importer, clock);

  GuideLogCapture log;
  std::vector<int64_t> ids = {1, 1000};
  ExpectRefresh(epg.Refresh(4, ids, false, {}), 2, 2, 0, 4, true);
  ASSERT_EQ(guide_db.ProgrammeRows().size(), 4u);
  // Channel 1 has a guide id of its own, yet the row is under the synthetic key, so short listings
  // do not mix with an imported guide's rows.
  EXPECT_EQ(guide_db.ProgrammeRows().front(),
            "xtream:4:1|1741010222|1741012393|fake programme|fake description|");
  ASSERT_FALSE(provider.Requests().empty());
  const auto request = provider.Requests().front();
  EXPECT_EQ(request.QueryValue("action"), "get_short_epg");
  EXPECT_EQ(request.QueryValue("limit"), "12");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[epg] 4 programmes for 2 channel(s) from http://127.0.0.1/"});
}

}  // namespace
}  // namespace morvanta::providers
