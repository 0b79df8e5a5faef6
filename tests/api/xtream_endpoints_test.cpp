// The pure rules of the Xtream account routes, as tables.
#include "api/sources/xtream_endpoints.h"

#include <gtest/gtest.h>

namespace morvanta::api::sources {
namespace {

using Json = XtreamEndpoints::Json;

// The refusing set is narrow: the numbers 0 and 0.0, the value false, and the texts "0", "0.0" and
// "false", matched exactly. Anything else lets the login through, including null, a missing
// "auth", a "user_info" that is text, "False" with a capital and " 0" with a leading blank.
TEST(XtreamEndpoints, OnlyAnAuthThatReadsAsZeroOrFalseRefusesALogin) {
  struct Case {
    const char* payload;
    bool accepted;
  };
  constexpr Case kCases[] = {
      {R"({"user_info":{"auth":0}})", false},      {R"({"user_info":{"auth":"0"}})", false},
      {R"({"user_info":{"auth":0.0}})", false},    {R"({"user_info":{"auth":"0.0"}})", false},
      {R"({"user_info":{"auth":"false"}})", false}, {R"({"user_info":{"auth":false}})", false},
      {R"({"user_info":{"auth":"False"}})", true}, {R"({"user_info":{"auth":1}})", true},
      {R"({"user_info":{"auth":null}})", true},    {R"({"user_info":{}})", true},
      {R"({"user_info":"text"})", true},           {R"({"server_info":{}})", true},
      {R"({"user_info":{"auth":" 0"}})", true},
      // A number reads as the provider wrote it.
      {R"({"user_info":{"auth":0.00}})", true},    {R"({"user_info":{"auth":-0}})", true},
      {R"({"user_info":{"auth":0e0}})", true},     {R"({"user_info":{"auth":-0.0}})", true},
      {R"({"user_info":{"auth":0.0e0}})", true},
  };
  for (const Case& c : kCases) {
    const providers::XtreamAnswer answer = providers::XtreamApi::Parse(c.payload);
    ASSERT_TRUE(answer.payload) << c.payload;
    // The spellings go in beside the parsed payload because 0.0 and 0.00 are the same number once
    // parsed. Only the written text lets the first refuse and the second pass.
    EXPECT_EQ(XtreamEndpoints::IsAuthenticated(*answer.payload, answer.spellings.get()), c.accepted) << c.payload;
  }
}

TEST(XtreamEndpoints, EveryProviderFailureHasItsKey) {
  using providers::XtreamFailure;
  EXPECT_EQ(XtreamEndpoints::CouldNotConnect(XtreamFailure::TimedOut), "source.provider_timed_out");
  EXPECT_EQ(XtreamEndpoints::CouldNotConnect(XtreamFailure::Unreachable), "source.address_unreachable");
  EXPECT_EQ(XtreamEndpoints::CouldNotConnect(XtreamFailure::Refused), "source.provider_refused");
  // Failures without a key of their own share one fallback, so None gets it as well.
  for (const XtreamFailure other : {XtreamFailure::None, XtreamFailure::Garbage, XtreamFailure::Empty}) {
    EXPECT_EQ(XtreamEndpoints::CouldNotConnect(other), "source.not_an_rado_server");
  }
  // Lookups are exact: "Live" fails on its capital and "movie" is no stream type, while "vod" maps
  // to the table "movies".
  EXPECT_EQ(XtreamEndpoints::CategoryAction("Live"), std::nullopt);
  EXPECT_EQ(XtreamEndpoints::StreamTable("movie"), std::nullopt);
  EXPECT_EQ(XtreamEndpoints::StreamTable("vod"), "movies");
}

}  // namespace
}  // namespace morvanta::api::sources
