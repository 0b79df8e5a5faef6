#include "host/trace.h"

#include <gtest/gtest.h>

namespace morvanta::host {
namespace {

TEST(Trace, OnlyExactOneOrTrueSwitchesTracingOn) {
  struct Case { std::optional<std::string_view> value; bool on; };
  const Case cases[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false},
                        {"", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(Trace::IsOnFor(c.value), c.on) << c.value.value_or("(none)");
}

}  // namespace
}  // namespace morvanta::host
