// Catch-up: the archive window, the provider's addresses, and the route against the running back
// end with the fake provider as the account's server.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "api/catalogue/catchup.h"
#include "data/database.h"
#include "fake_provider.h"
#include "media_fixtures.h"
#include "running_backend.h"

namespace morvanta::api::catalogue {
namespace {

TEST(CatchupWindow, StartMustLieInsideTheArchive) {
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t start, days;
    bool inside;
  } cases[] = {
      {now - 3 * 86400, 3, true},       {now - 3 * 86400 - 1, 3, false}, {now - 1, 3, true},
      {now, 3, false},                  {now + 60, 3, false},            {now - 60, 0, false},
      {now - 60, -2, false},            {INT64_MIN, INT64_MAX, false},   {now - 3650LL * 86400, INT64_MAX, true},
      {now - 3651LL * 86400, 9999, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CatchupWindow::IsInsideArchive(c.start, now, c.days), c.inside) << c.start << " " << c.days;
}

TEST(CatchupUrl, AddressesInTheirOrder) {
  // 22:13:20 and 22:13:59 UTC on 14 November 2023: the seconds are dropped.
  EXPECT_EQ(CatchupUrl::FormatStart(1700000000), "2023-11-14:22-13");
  EXPECT_EQ(CatchupUrl::FormatStart(1700000039), "2023-11-14:22-13");
  const auto urls = CatchupUrl::Candidates("http://host:8080//", "us er&/", "p+ä", 42, 1700000000, 90);
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0],
            "http://host:8080/streaming/timeshift.php?username=us%20er%26%2F&password=p%2B%C3%A4&stream=42"
            "&start=2023-11-14:22-13&duration=90");
  EXPECT_EQ(urls[1], "http://host:8080/timeshift/us%20er%26%2F/p%2B%C3%A4/90/2023-11-14:22-13/42.m3u8");
  EXPECT_EQ(urls[2], "http://host:8080/timeshift/us%20er%26%2F/p%2B%C3%A4/90/2023-11-14:22-13/42.ts");
  EXPECT_EQ(CatchupUrl::Candidates("http://host", "u", "p", 1, 1700000000, 0)[1],
            "http://host/timeshift/u/p/1/2023-11-14:22-13/1.m3u8");
}

}  // namespace
}  // namespace morvanta::api::catalogue
