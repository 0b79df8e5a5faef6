#include "security/base64.h"

#include <gtest/gtest.h>

namespace morvanta::security {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case { std::string_view plain, encoded; };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                        {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64::Encode(c.plain), c.encoded);
    const auto decoded = Base64::Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
}

TEST(Base64, RefusesWhatIsNotCanonicalPaddedBase64) {
  const std::string_view refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding too long
      "Z===",      // one character cannot make a byte
      "Zh==",      // stray bits after the last byte
      "Zm9=",      // stray bits after the last byte
      "Zm 9v",     // white space inside
      " Zm9v",     // white space outside
      "Zm9v\n",    // line end
      "Z=9v",      // padding in the middle
      "Zm9v-_==",  // URL-safe alphabet
      "!!!!",
  };
  for (const auto text : refused) EXPECT_FALSE(Base64::Decode(text)) << text;
}

}  // namespace
}  // namespace morvanta::security
