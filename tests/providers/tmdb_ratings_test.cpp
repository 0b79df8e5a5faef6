/*
 * Checks the ratings lookup against a loopback provider, a guide database and a manual clock. A
 * test usually stores a key, routes a reply and calls `Get`, then compares the returned rating
 * with the row in `tmdb_ratings` and with what the provider was asked. The stored row is the state
 * that links the calls: once an id has one, later lookups are answered without a request. That is
 * why many cases use an id of their own.
 */
#include "providers/tmdb_ratings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "data/config_store.h"
#include "fake_provider.h"
#include "guide_database.h"
#include "host/cancellation.h"
#include "host/clock.h"
#include "security/subscription_secrets.h"

namespace morvanta::providers {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::GuideDatabase;

// Sets or clears the environment's ratings key for the life of the test.
class EnvironmentKey {
 public:
  // A null value clears the variable. The destructor clears it too instead of restoring an earlier
  // value, so after an inner scope ends the variable is unset until the next object sets it.
  explicit EnvironmentKey(const char* value) {
    if (value != nullptr) {
      ::setenv(TmdbRatings::kEnvironmentKey, value, 1);
    } else {
      ::unsetenv(TmdbRatings::kEnvironmentKey);
    }
  }
  ~EnvironmentKey() { ::unsetenv(TmdbRatings::kEnvironmentKey); }
};

class TmdbRatingsTest : public ::testing::Test {
 protected:
  const data::Database& db() const { return guide_db_.db(); }
  // Loopback answers get the default budget: a busy machine can take longer than a short one to
  // deliver even an immediate reply. Only the time-out case shortens it.
  TmdbRatings Ratings(std::string base, std::chrono::milliseconds timeout = TmdbRatings::kTimeout) {
    return TmdbRatings(db(), clients_, clock_, secrets_, std::move(base), timeout);
  }
  std::optional<data::Json> StoredRow(int64_t id) const {
    return db().QuerySingle("SELECT rating, vote_count, fetched_at FROM tmdb_ratings WHERE tmdb_id=@p0", {id});
  }

  // Declared first, so a key in the machine's own environment is gone before the other members are
  // built and cannot reach a test that expects none.
  EnvironmentKey no_environment_key_{nullptr};
  GuideDatabase guide_db_;
  FakeProvider provider_;
  host::HttpClientFactory clients_;
  host::ManualClock clock_;
  security::PlainSecrets secrets_;
  // Must stay the last member: its initialiser calls `Ratings`, which uses the database, clients,
  // clock, secrets and the provider's address, and all of these have to exist by then.
  TmdbRatings ratings_ = Ratings(provider_.Url("/3/"));
};

TEST_F(TmdbRatingsTest, AsksOnceAndRemembersTheAnswer) {
  // `&` and `+` have a meaning of their own in a query string, so reading the same key back from
  // the request shows that it was escaped.
  data::ConfigStore::Set(db(), "tmdb_api_key", "k&y+1");
  provider_.Route("/3/movie/603", FakeReply::Json(R"({"id":603,"vote_average":8.2,"vote_count":25000})"));
  auto rating = ratings_.Get(603, "movie", {});
  ASSERT_TRUE(rating.has_value());
  EXPECT_DOUBLE_EQ(rating->rating, 8.2);
  EXPECT_EQ(rating->vote_count, 25000);
  EXPECT_EQ(provider_.LastRequest().QueryValue("api_key"), "k&y+1");
  EXPECT_EQ((*StoredRow(603))["fetched_at"], clock_.UnixSeconds());

  rating = ratings_.Get(603, "movie", {});
  ASSERT_TRUE(rating.has_value());
  EXPECT_DOUBLE_EQ(rating->rating, 8.2);
  // Still one request after two lookups: the second answer came from the row the first one stored.
  EXPECT_EQ(provider_.RequestCount(), 1u);
}

TEST_F(TmdbRatingsTest, StoredRowsAnswerWithoutARequest) {
  data::ConfigStore::Set(db(), "tmdb_api_key", "key");
  // Row 2 holds the rating 0, which means that no rating is known. `Get` returns nothing for it,
  // yet the row still spares the request, so the count stays at 0.
  db().Execute("INSERT INTO tmdb_ratings(tmdb_id, rating, vote_count, fetched_at) VALUES(1, 7.3, 1204, 0), (2, 0, 0, 0)");
  auto rating = ratings_.Get(1, "movie", {});
  ASSERT_TRUE(rating.has_value());
  EXPECT_DOUBLE_EQ(rating->rating, 7.3);
  EXPECT_EQ(rating->vote_count, 1204);
  EXPECT_FALSE(ratings_.Get(2, "series", {}).has_value());
  EXPECT_EQ(provider_.RequestCount(), 0u);

  // Ids of 0 or below never reach the database.
  data::Database missing(guide_db_.folder() / "no such folder" / "rado.db");
  TmdbRatings offline(missing, clients_, clock_, secrets_, provider_.Url("/3/"));
  EXPECT_FALSE(offline.Get(0, "movie", {}).has_value());
  EXPECT_FALSE(offline.Get(-4, "movie", {}).has_value());
}

TEST_F(TmdbRatingsTest, KeyComesFromConfigThenEnvironment) {
  provider_.Route("/3/*", FakeReply::Json(R"({"vote_average":6.5,"vote_count":3})"));
  // No key anywhere: nothing asked, nothing remembered.
  EXPECT_FALSE(ratings_.Get(10, "movie", {}).has_value());
  EXPECT_EQ(provider_.RequestCount(), 0u);
  EXPECT_FALSE(StoredRow(10).has_value());

  {
    // An empty stored key falls back to the environment.
    data::ConfigStore::Set(db(), "tmdb_api_key", "");
    EnvironmentKey environment("from-env");
    // This lookup stores a row for id 10, which the earlier one without a key did not.
    EXPECT_TRUE(ratings_.Get(10, "movie", {}).has_value());
    EXPECT_EQ(provider_.LastRequest().QueryValue("api_key"), "from-env");
  }
  // A sealed stored key is opened; the stored key wins over the environment.
  EnvironmentKey environment("from-env");
  testing::TempFolder keys;
  security::SubscriptionSecrets sealing(keys / "secret.key");
  data::ConfigStore::Set(db(), "tmdb_api_key", sealing.Seal("sealed-key"));
  // The fixture's object works with `PlainSecrets`, so opening the sealed key takes a second one
  // built with the secrets that sealed it.
  TmdbRatings sealed_ratings(db(), clients_, clock_, sealing, provider_.Url("/3/"));
  // Id 11 rather than 10: id 10 has a stored row by now, so no request would go out and the last
  // key seen would still be the one from the environment.
  EXPECT_TRUE(sealed_ratings.Get(11, "movie", {}).has_value());
  EXPECT_EQ(provider_.LastRequest().QueryValue("api_key"), "sealed-key");
}

TEST_F(TmdbRatingsTest, KindChoosesThePath) {
  data::ConfigStore::Set(db(), "tmdb_api_key", "key");
  provider_.Route("/3/*", FakeReply::Json(R"({"vote_average":5})"));
  struct Case {
    const char* kind;
    const char* path;
  };
  // Only the exact lower-case `series` leads to `tv`. Other kinds, the empty one and `Series`
  // included, fall back to `movie`.
  const Case cases[] = {{"series", "/3/tv/21"}, {"movie", "/3/movie/22"}, {"", "/3/movie/23"},
                        {"Series", "/3/movie/24"}, {"episode", "/3/movie/25"}};
  int64_t id = 21;
  for (const Case& c : cases) {
    // The id moves on with each case, 21 to 25, to match the expected paths. With a repeated id
    // the stored row would answer, and the last request would still show the previous case's path.
    ratings_.Get(id++, c.kind, {});
    EXPECT_EQ(provider_.LastRequest().path, c.path) << c.kind;
  }
}

TEST_F(TmdbRatingsTest, OnlyAnswersAndNotFoundAreRemembered) {
  data::ConfigStore::Set(db(), "tmdb_api_key", "key");
  // `remembered` separates a verdict on the title from a failure to get one. A complete successful
  // reply counts as a verdict even if no rating can be read from it, and so does 404; refusals,
  // server errors and broken connections say nothing about the title.
  struct Case {
    const char* name;
    FakeReply reply;
    bool remembered;
  };
  FakeReply dropped = FakeReply::Json("{}");
  dropped.cut = FakeReply::Cut::Drop;
  // A cut body must be told apart from a complete one that is not JSON. The latter is remembered,
  // so mistaking one for the other would store a row here.
  FakeReply truncated = FakeReply::Json(R"({"vote_average":9,"vote_count":1,"padding":"................"})");
  truncated.cut = FakeReply::Cut::Truncate;
  const Case cases[] = {
      {"no rating in the answer", FakeReply::Json(R"({"vote_average":0,"vote_count":0})"), true},
      {"no vote_average at all", FakeReply::Json(R"({"id":1})"), true},
      {"vote_average as text", FakeReply::Json(R"({"vote_average":"7.1"})"), true},
      {"not JSON", FakeReply::Text("<html>oops</html>"), true},
      {"JSON null", FakeReply::Json("null"), true},
      {"JSON but not an object", FakeReply::Json("[1,2,3]"), true},
      {"not found", FakeReply::Status(404), true},
      {"wrong key", FakeReply::Json(R"({"status_code":7})", 401), false},
      {"too many requests", FakeReply::Status(429), false},
      {"server failure", FakeReply::Status(500), false},
      {"unavailable", FakeReply::Status(503), false},
      {"connection dropped", dropped, false},
      {"body cut short", truncated, false},
  };
  // Ids follow the position in the table: the first case gets 100, the wrong key, as the eighth,
  // gets 107, and after the thirteenth the id stands at 113 for the slow reply below.
  int64_t id = 100;
  for (const Case& c : cases) {
    provider_.Route("/3/movie/" + std::to_string(id), c.reply);
    EXPECT_FALSE(ratings_.Get(id, "movie", {}).has_value()) << c.name;
    auto row = StoredRow(id);
    EXPECT_EQ(row.has_value(), c.remembered) << c.name;
    // An answer without a rating is kept as zeros, the same form that the stored-row test reads
    // back as no rating.
    if (row) {
      EXPECT_EQ((*row)["rating"], 0.0) << c.name;
      EXPECT_EQ((*row)["vote_count"], 0) << c.name;
    }
    ++id;
  }

  // A reply slower than the budget is not remembered. The reply is held back far longer than the
  // budget, so the time-out ends the request however busy the machine is.
  FakeReply slow = FakeReply::Json(R"({"vote_average":9})");
  slow.delay = 3s;
  provider_.Route("/3/movie/" + std::to_string(id), slow);
  TmdbRatings hasty = Ratings(provider_.Url("/3/"), 300ms);
  EXPECT_FALSE(hasty.Get(id, "movie", {}).has_value());
  EXPECT_FALSE(StoredRow(id).has_value());

  // Failures are asked again: the second lookup gets through.
  provider_.Route("/3/movie/107", FakeReply::Json(R"({"vote_average":7.7,"vote_count":2})"));
  // 107 is the id that was refused with 401 above. Had that refusal been stored, the new route
  // would not be asked.
  EXPECT_TRUE(ratings_.Get(107, "movie", {}).has_value());

  // Nothing listens: not remembered either.
  TmdbRatings unreachable = Ratings("http://127.0.0.1:" + std::to_string(FakeProvider::UnusedPort()) + "/3/");
  EXPECT_FALSE(unreachable.Get(200, "movie", {}).has_value());
  EXPECT_FALSE(StoredRow(200).has_value());
}

TEST_F(TmdbRatingsTest, CancellationStoresNothing) {
  data::ConfigStore::Set(db(), "tmdb_api_key", "key");
  FakeReply slow = FakeReply::Json(R"({"vote_average":9})");
  slow.delay = 5s;
  provider_.Route("/3/movie/5", slow);
  TmdbRatings patient = TmdbRatings(db(), clients_, clock_, secrets_, provider_.Url("/3/"));
  std::stop_source stop;
  // Declared after `stop`, so the thread is joined before the source it uses is destroyed. It
  // waits 100 ms to let the lookup get under way, while the reply is held back for 5 s.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // Cancellation throws, whereas running out of time, as in the test above, just returns no
  // rating.
  EXPECT_THROW(patient.Get(5, "movie", stop.get_token()), host::OperationCancelled);
  EXPECT_FALSE(StoredRow(5).has_value());
}

}  // namespace
}  // namespace morvanta::providers
