/*
 * Fills a store limited to two keys and checks that a third one pushes out the least recently
 * used, with a lookup counting as use.
 */
#include "live/variant_holders.h"

#include <gtest/gtest.h>

namespace morvanta::live {
namespace {

TEST(VariantHolders, KeepsTheMostRecentlyUsed) {
  VariantHolders holders(2);
  holders.Record("a", "watching:1:1");
  holders.Record("b", "watching:1:2");
  EXPECT_EQ(holders.HolderOf("a"), "watching:1:1");  // a is now the most recently used
  holders.Record("c", "watching:1:3");
  EXPECT_EQ(holders.HolderOf("b"), std::nullopt);
  EXPECT_EQ(holders.HolderOf("a"), "watching:1:1");
  EXPECT_EQ(holders.HolderOf("c"), "watching:1:3");
  // Recording a known key again replaces its holder.
  holders.Record("c", "watching:2:3");
  EXPECT_EQ(holders.HolderOf("c"), "watching:2:3");
  EXPECT_EQ(holders.HolderOf("never"), std::nullopt);
}

}  // namespace
}  // namespace morvanta::live
