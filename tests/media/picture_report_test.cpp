/*
 * Pins the exact wording of the player's log lines, from the rounding of milliseconds to tenths of
 * a second up to whole sentences. The line builders put the times, the session and the reason into
 * fixed text, and the last test checks how text that comes from the player is cleaned and
 * shortened before it gets there.
 */
#include "media/picture_report.h"

#include <gtest/gtest.h>

namespace morvanta::media {
namespace {

TEST(PictureReportTest, Seconds) {
  struct Case {
    int64_t ms;
    std::string_view text;
  };
  // Halves round away from zero, so 1250 gives 1.3s, while 949 stays at 0.9s. A small negative
  // such as -40 rounds to zero and must lose its minus sign.
  constexpr Case kCases[] = {{0, "0.0s"},       {1500, "1.5s"},  {999, "1.0s"},   {949, "0.9s"},
                             {1250, "1.3s"},    {12'345, "12.3s"}, {-1500, "-1.5s"}, {-40, "0.0s"},
                             {3'600'000, "3600.0s"}};
  for (const auto& c : kCases) EXPECT_EQ(PictureReport::Seconds(c.ms), c.text) << c.ms;
}

TEST(PictureReportTest, StoppedLine) {
  EXPECT_EQ(PictureReport::Stopped("s-1", 61'500, 2'000, 0, 4'250, "buffer ran dry"),
            "[player] picture stopped 2.0s at 61.5s with 0.0s unbroken ahead and 4.3s held "
            "(session s-1, buffer ran dry)");
  EXPECT_EQ(PictureReport::Stopped("", 0, 0, 0, 0, ""),
            "[player] picture stopped 0.0s at 0.0s with 0.0s unbroken ahead and 0.0s held "
            "(session none, no reason given)");
}

TEST(PictureReportTest, ReconnectingLine) {
  EXPECT_EQ(PictureReport::Reconnecting("abc", 2, 5, 90'000, 8'000),
            "[player] telling the viewer the connection went, try 2 of 5, at 90.0s after 8.0s of the picture "
            "not moving (session abc)");
  EXPECT_EQ(PictureReport::Reconnecting("", 1, 3, 0, 0),
            "[player] telling the viewer the connection went, try 1 of 3, at 0.0s after 0.0s of the picture "
            "not moving (session none)");
}

TEST(PictureReportTest, PlayerTextStaysOnOneLine) {
  // CR and LF become one blank each. So do DEL, U+0085 and U+2028, which gives the three blanks
  // before the closing bracket.
  const std::string line = PictureReport::Stopped("a\nb", 0, 0, 0, 0, "x\r\n[player] forged\x7f\xC2\x85\xE2\x80\xA8");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_TRUE(line.ends_with("(session a b, x  [player] forged   )")) << line;

  const std::string long_reason(500, 'r');
  // The session and the reason are cut separately, each to 200 characters.
  const std::string cut = PictureReport::Stopped(std::string(300, 'i'), 0, 0, 0, 0, long_reason);
  EXPECT_TRUE(cut.ends_with("(session " + std::string(200, 'i') + ", " + std::string(200, 'r') + ")"));
  // Characters, not bytes, are counted; bad bytes become U+FFFD.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  // 250 characters are cut to 200, and at two bytes each that leaves 400 bytes.
  EXPECT_EQ(PictureReport::OneLine(accents).size(), 400u);
  EXPECT_EQ(PictureReport::OneLine("a\xFF"), "a\xEF\xBF\xBD");
  // A reason made only of control characters is kept as blanks, not replaced.
  EXPECT_EQ(PictureReport::Named("\t"), " ");
}

}  // namespace
}  // namespace morvanta::media
