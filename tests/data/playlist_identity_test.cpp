/*
 * Holds the ids that PlaylistIdentity derives from text to fixed numbers, byte-exact input and a
 * bounded range, and checks that counting up from the top of that range restarts at 1.
 */
#include "data/playlist_identity.h"

#include <gtest/gtest.h>

namespace morvanta::data {
namespace {

TEST(PlaylistIdentity, StableIdOfKnownTexts) {
  // Channels are stored under these ids, so a different result here would leave existing rows
  // unmatched.
  EXPECT_EQ(PlaylistIdentity::StableId("abc"), 4223841548531899);
  EXPECT_EQ(PlaylistIdentity::StableId(""), 3655430605943012);
  // Byte-sensitive: case, a trailing blank, and the two Unicode forms of one letter all differ.
  EXPECT_NE(PlaylistIdentity::StableId("http://a/X"), PlaylistIdentity::StableId("http://a/x"));
  EXPECT_NE(PlaylistIdentity::StableId("http://a/x"), PlaylistIdentity::StableId("http://a/x "));
  EXPECT_NE(PlaylistIdentity::StableId("\xC3\xA9"), PlaylistIdentity::StableId("e\xCC\x81"));
  for (int i = 0; i < 1000; ++i) {
    const auto id = PlaylistIdentity::StableId("http://host/" + std::to_string(i));
    EXPECT_GE(id, 1);
    EXPECT_LE(id, PlaylistIdentity::kLargest);
  }
}

TEST(PlaylistIdentity, NextFreeIdWrapsToOne) {
  struct Case { std::int64_t id, next; };
  // An id already past the top also restarts at 1.
  const Case cases[] = {{1, 2}, {4503599627370494, 4503599627370495}, {4503599627370495, 1}, {4503599627370496, 1}};
  for (const auto& c : cases) EXPECT_EQ(PlaylistIdentity::NextFreeId(c.id), c.next) << c.id;
}

}  // namespace
}  // namespace morvanta::data
