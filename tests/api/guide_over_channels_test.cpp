// The guide over every channel of an account and its coverage, over loopback against the running
// back end, byte for byte against the single statements that define them: channels whose
// provider key has a programme on air, whose provider key has none and fall back to the
// synthetic key, without a key or with an empty one, sharing a key, without anything on air,
// with equal numbers and names, under categories and row limits.
#include <chrono>
#include <gtest/gtest.h>

#include "catalogue_backend.h"
#include "guide_reference.h"

namespace morvanta::testing {
namespace {

class GuideOverChannels : public SharedCatalogueBackend<GuideOverChannels> {
 protected:
  static void SetUpTestSuite() {
    Start();
    const auto& db = backend_->db();
    account_ = backend_->AddServer("Guide", "http://127.0.0.1:9/");
    const std::string a = std::to_string(account_);
    const std::int64_t now = Now();
    // stream, category, number, name, provider key
    db.Execute(
        "INSERT INTO channels(stream_id, server_id, category_id, num, name, epg_channel_id) VALUES "
        "(1, " + a + ", 'a', 1, 'One', 'one.key'),"          // on air under its provider key
        "(2, " + a + ", 'a', 2, 'Two', 'two.key'),"          // provider key empty now: synthetic
        "(3, " + a + ", 'b', 2, 'Two', NULL),"               // same number and name: by stream id
        "(4, " + a + ", 'b', NULL, 'Four', ''),"             // no number sorts first; empty key
        "(5, " + a + ", 'a', 5, 'Five', 'one.key'),"         // shares channel 1's key
        "(6, " + a + ", 'b', 6, 'Six', 'six.key'),"          // both keys on air: the provider key's
        "(7, " + a + ", 'a', 7, 'Seven', 'seven.key'),"      // nothing on air under either key
        "(8, " + a + ", 'a', 8, 'Eight', 'eight.key')");     // overlapping: latest start, then title
    const std::string s = "'xtream:" + a + ":";
    auto at = [&](std::int64_t offset) { return std::to_string(now + offset); };
    db.Execute(
        "INSERT INTO epg_programmes(channel_id, start_time, end_time, title, description, category) VALUES "
        "('one.key', " + at(-600) + ", " + at(1200) + ", 'One now', 'About one', 'News'),"
        "('one.key', " + at(1200) + ", " + at(3000) + ", 'One next', NULL, NULL),"
        "('two.key', " + at(-4000) + ", " + at(-600) + ", 'Two before', NULL, NULL),"
        "(" + s + "2', " + at(-600) + ", " + at(600) + ", 'Two synthetic', NULL, 'Sport'),"
        "(" + s + "3', " + at(-30) + ", " + at(3570) + ", 'Three', 'Keyless', NULL),"
        "(" + s + "4', " + at(-3600) + ", " + at(3600) + ", 'Four', NULL, NULL),"
        "('six.key', " + at(-600) + ", " + at(600) + ", 'Six provider', NULL, NULL),"
        "(" + s + "6', " + at(-600) + ", " + at(600) + ", 'Six synthetic', NULL, NULL),"
        "('seven.key', " + at(600) + ", " + at(1200) + ", 'Seven later', NULL, NULL),"
        "('eight.key', " + at(-900) + ", " + at(900) + ", 'Eight long', NULL, NULL),"
        "('eight.key', " + at(-300) + ", " + at(300) + ", 'Eight b', NULL, NULL),"
        "('eight.key', " + at(-300) + ", " + at(600) + ", 'Eight a', NULL, NULL)");
  }

  static inline std::int64_t account_ = 0;
};

TEST_F(GuideOverChannels, NowPlayingAnswersWhatTheSingleStatementAnswers) {
  struct Case {
    std::string query;
    std::string category;
    std::int64_t limit;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"limit=100000", "", 100'000,
       {"Four", "One now", "Two synthetic", "Three", "One now", "Six provider", "Eight a"}},
      {"", "", 500, {"Four", "One now", "Two synthetic", "Three", "One now", "Six provider", "Eight a"}},
      {"limit=0", "", 500, {"Four", "One now", "Two synthetic", "Three", "One now", "Six provider", "Eight a"}},
      {"limit=1", "", 1, {"Four"}},
      {"limit=3", "", 3, {"Four", "One now", "Two synthetic"}},
      {"category_id=a", "a", 500, {"One now", "Two synthetic", "One now", "Eight a"}},
      {"category_id=b&limit=2", "b", 2, {"Four", "Three"}},
      {"category_id=none", "none", 500, {}},
  };
  for (const auto& c : cases) {
    const std::string target = "/api/epg/now-playing?server_id=" + std::to_string(account_) +
                               (c.query.empty() ? "" : "&" + c.query);
    // The reply and the reference within one second of the clock, so both see one "now".
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::int64_t before = Now();
      const auto reply = backend_->Get(target);
      const std::string reference = NowPlayingReference(backend_->db(), account_, c.category, c.limit, before);
      if (Now() != before) continue;
      EXPECT_EQ(reply.status, 200) << target;
      EXPECT_EQ(reply.body, reference) << target;
      EXPECT_EQ(Column(JsonBody(reply), "title"), c.titles) << target;
      break;
    }
  }
}

TEST_F(GuideOverChannels, CoverageAnswersWhatTheSingleStatementAnswers) {
  for (const std::int64_t account : {account_, backend_->server_id()}) {
    const auto reply = backend_->Get("/api/epg/coverage?server_id=" + std::to_string(account));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, CoverageReference(backend_->db(), account)) << account;
  }
  // Channel 5 shares channel 1's key: its programmes count once; channel 6's count under both keys.
  const auto coverage = JsonBody(backend_->Get("/api/epg/coverage?server_id=" + std::to_string(account_)));
  EXPECT_EQ(coverage["channel_count"], 8);
  EXPECT_EQ(coverage["with_epg_id"], 6);
  EXPECT_EQ(coverage["programme_count"], 12);
}

}  // namespace
}  // namespace morvanta::testing
