/*
 * Checks how wrong PINs are counted and held off, first on the counter class alone and then
 * through the endpoint that verifies a profile's PIN. Each check is handed in as a callable, so a
 * test sees whether it ran at all as well as what came back. Time comes from a clock moved by
 * hand, and the counts live in the PinAttempts object, so each test builds its own pair and starts
 * with no misses.
 */
#include "api/profiles/pin_attempts.h"

#include <vector>

#include <gtest/gtest.h>

#include "api/profiles/profiles_endpoints.h"
#include "security/profile_pin.h"
#include "support/guide_database.h"
#include "support/temp_folder.h"

namespace morvanta::api::profiles {
namespace {

using std::chrono::seconds;

TEST(PinAttemptsTest, FiveMissesHoldOffThenEachMissDoublesTheWaitUpToFifteenMinutes) {
  host::ManualClock clock;
  PinAttempts attempts(clock);
  int checks = 0;
  const auto wrong = [&] { ++checks; return false; };
  const std::string key = PinAttempts::ProfileKey(1);
  for (int miss = 1; miss <= 4; ++miss) EXPECT_EQ(attempts.Check(key, wrong).retry_after, 0) << miss;
  EXPECT_EQ(attempts.Check(key, wrong).retry_after, 30);
  // Held off: nothing is checked, not even for another counter's sake.
  EXPECT_EQ(attempts.Check(key, [] { return true; }).matched, false);
  EXPECT_EQ(checks, 5);
  EXPECT_EQ(attempts.Check(PinAttempts::ProfileKey(2), wrong).retry_after, 0);

  // The fifth miss cost 30 s and each later one doubles that: 60, 120, 240, 480. The next doubling
  // would give 960, so the wait stops at 900 and stays there.
  const std::int64_t expected[] = {60, 120, 240, 480, 900, 900};
  for (const std::int64_t wait : expected) {
    // Moving on by exactly SecondsLeft ends the wait but keeps the count, so the next miss
    // continues the doubling.
    clock.Advance(seconds(attempts.SecondsLeft(key)));
    EXPECT_EQ(attempts.Check(key, wrong).retry_after, wait);
  }
  clock.Advance(seconds(899));
  EXPECT_EQ(attempts.SecondsLeft(key), 1);
  clock.Advance(seconds(1));
  EXPECT_TRUE(attempts.Check(key, [] { return true; }).matched);
  EXPECT_EQ(attempts.Check(key, wrong).retry_after, 0);  // the right PIN cleared the count
}

TEST(PinAttemptsTest, TheRightPinPassesVerifyOnceTheWaitIsOver) {
  testing::GuideDatabase store;
  const data::Database& db = store.db();
  db.Execute("UPDATE profiles SET pin_hash=@p0 WHERE id=1", {security::ProfilePin::Derive("2468")});
  host::ManualClock clock;
  PinAttempts attempts(clock);
  ProfileChanges changes;
  auto verify = [&](const char* pin) {
    return ProfilesEndpoints::VerifyPin(db, changes, attempts, 1, std::string(pin), std::nullopt, {});
  };
  for (int miss = 0; miss < 5; ++miss) EXPECT_EQ(verify("0000").body, R"({"valid":false})");
  // While the wait runs, the right PIN gets the same body as a wrong one; the Retry-After header
  // is what tells them apart.
  const host::Reply held = verify("2468");
  EXPECT_EQ(held.body, R"({"valid":false})");
  ASSERT_EQ(held.headers.size(), 1u);
  EXPECT_EQ(held.headers[0], (std::pair<std::string, std::string>{"Retry-After", "30"}));
  clock.Advance(seconds(30));
  const host::Reply passed = verify("2468");
  EXPECT_EQ(passed.body, R"({"valid":true})");
  EXPECT_TRUE(passed.headers.empty());
}

TEST(PinAttemptsTest, ACheckOfSeveralPinsCountsOnEachFreeCounter) {
  host::ManualClock clock;
  PinAttempts attempts(clock);
  const std::vector<std::string> keys = {PinAttempts::ProfileKey(1), PinAttempts::ProfileKey(2)};
  std::vector<std::size_t> asked;
  const auto none = [&](std::size_t i) { asked.push_back(i); return false; };
  for (int miss = 1; miss <= 3; ++miss) EXPECT_EQ(attempts.CheckAny(keys, none).retry_after, 0);
  // Two more misses of profile 1 alone hold it off: the next check asks only profile 2's PIN.
  attempts.Check(keys[0], [] { return false; });
  EXPECT_EQ(attempts.Check(keys[0], [] { return false; }).retry_after, 30);
  asked.clear();
  EXPECT_EQ(attempts.CheckAny(keys, none).retry_after, 0);  // profile 2 is still free (4 misses)
  EXPECT_EQ(asked, std::vector<std::size_t>{1});
  // Profile 2 has missed in all five CheckAny calls, so this one starts its wait. While one
  // counter was still free the reply was 0.
  EXPECT_EQ(attempts.CheckAny(keys, none).retry_after, 30);  // now both are held off
  asked.clear();
  EXPECT_FALSE(attempts.CheckAny(keys, [&](std::size_t i) { asked.push_back(i); return true; }).matched);
  EXPECT_TRUE(asked.empty());
  clock.Advance(seconds(30));
  EXPECT_TRUE(attempts.CheckAny(keys, [](std::size_t i) { return i == 1; }).matched);
  EXPECT_EQ(attempts.SecondsLeft(keys[1]), 0);
}

}  // namespace
}  // namespace morvanta::api::profiles
