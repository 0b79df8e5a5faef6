#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/download_rules.h"

namespace morvanta::library {
namespace {
using namespace std::chrono_literals;

TEST(DownloadRulesTest, FileNames) {
  struct Case {
    const char* name;
    int64_t id;
    std::string title, extension, expected;
  };
  const std::string hundred(100, 'a');
  const std::string eighty_then_blanks = std::string(78, 'b') + "   tail";
  const Case cases[] = {
      {"colon beside a blank", 42, "Act 1: Dawn", ".MKV", "Act 1  Dawn [42].mkv"},
      {"blank title, no extension", 7, "   ", "", "Indirme [7].mp4"},
      {"dots and a padded extension", 7, "a.b", " .MP4 ", "a b [7].mp4"},
      {"cut at 80", 1, hundred, "mkv", std::string(80, 'a') + " [1].mkv"},
      {"cut ends in blanks", 1, eighty_then_blanks, "mkv", std::string(78, 'b') + " [1].mkv"},
      {"negative id", -3, "x", "ts", "x [-3].ts"},
      {"path characters", 5, "../../etc/passwd", "mkv", "etc passwd [5].mkv"},
      {"control characters", 5, "a\nb\tc\x7f", "mkv", "a b c [5].mkv"},
      {"an extension with a slash", 5, "a", "x/../y", "a [5].mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadRules::FileName(c.id, c.title, c.extension), c.expected) << c.name;
}

TEST(DownloadRulesTest, TheCutCountsUtf16UnitsAndNeverSplitsACharacter) {
  // 79 letters then an emoji (two UTF-16 units): the emoji does not fit and is left out whole.
  const std::string title = std::string(79, 'a') + "\xF0\x9F\x8E\xAC" + "zz";
  EXPECT_EQ(DownloadRules::FileName(1, title, "mkv"), std::string(79, 'a') + " [1].mkv");
  // 40 two-byte letters count 40 units, not 80 bytes.
  std::string accents;
  for (int i = 0; i < 85; ++i) accents += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 80; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(DownloadRules::FileName(1, accents, "mkv"), kept + " [1].mkv");
}

TEST(DownloadRulesTest, RecognisesItsOwnNames) {
  struct Case {
    const char* name;
    bool expected;
  };
  const Case cases[] = {{"Film [12].mkv.part", true}, {"Film [12].mkv", true}, {"Film [12]", true},
                        {"Film [].mkv", false},       {"Film [1a].mkv", false}, {"Film.mkv", false},
                        {".part", false},             {"[3].mp4", true},        {"Film [12] x.mkv", false}};
  for (const auto& c : cases) EXPECT_EQ(DownloadRules::WasWrittenByUs(c.name), c.expected) << c.name;
}

TEST(DownloadRulesTest, ExtensionsAndContentTypes) {
  EXPECT_EQ(DownloadRules::ExtensionFromUrl("http://h/movie/u/p/5.MKV?token=1#frag"), "mkv");
  EXPECT_EQ(DownloadRules::ExtensionFromUrl("http://h/movie/u/p/5.mpegts"), "mp4");
  EXPECT_EQ(DownloadRules::ExtensionFromUrl("http://h/movie/u/p/5.m-4"), "mp4");
  EXPECT_EQ(DownloadRules::ExtensionFromUrl("http://h/movie/u/p/5"), "mp4");
  EXPECT_EQ(DownloadRules::ExtensionFromUrl("http://h.example/path/5."), "mp4");
  EXPECT_EQ(DownloadRules::ExtensionFromUrl("http://h/a.mkv/5?x=a.avi"), "mp4");

  EXPECT_EQ(DownloadRules::ContentTypeFor("/d/Film [3].M4V"), "video/mp4");
  EXPECT_EQ(DownloadRules::ContentTypeFor("/d/Film [3].ts"), "video/mp2t");
  EXPECT_EQ(DownloadRules::ContentTypeFor("/d/Film [3].webm"), "video/webm");
  EXPECT_EQ(DownloadRules::ContentTypeFor("/d/Film [3]"), "application/octet-stream");
  EXPECT_EQ(DownloadRules::ContentTypeFor("/d.mkv/Film"), "application/octet-stream");
}

TEST(DownloadRulesTest, ErrorPages) {
  EXPECT_TRUE(DownloadRules::LooksLikeErrorPage("Text/Plain", true, 100'000'000));
  EXPECT_TRUE(DownloadRules::LooksLikeErrorPage("application/xhtml+xml", false, 0));
  EXPECT_TRUE(DownloadRules::LooksLikeErrorPage("video/mp4", true, 65'535));
  EXPECT_FALSE(DownloadRules::LooksLikeErrorPage("video/mp4", true, 65'536));
  EXPECT_FALSE(DownloadRules::LooksLikeErrorPage("video/mp4", true, 0));
  EXPECT_FALSE(DownloadRules::LooksLikeErrorPage("video/mp4", false, 10));
  EXPECT_FALSE(DownloadRules::LooksLikeErrorPage(std::nullopt, false, 0));
}

TEST(DownloadRulesTest, PercentAndRetries) {
  EXPECT_EQ(DownloadRules::Percent(5, 0), std::nullopt);
  EXPECT_EQ(DownloadRules::Percent(150, 100), 100);
  EXPECT_EQ(DownloadRules::Percent(-1, 100), 0);
  EXPECT_EQ(DownloadRules::Percent(1, 3), 33);
  EXPECT_EQ(DownloadRules::Percent(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()), 100);
  EXPECT_TRUE(DownloadRules::CanBeRetried("failed"));
  EXPECT_TRUE(DownloadRules::CanBeRetried("cancelled"));
  EXPECT_FALSE(DownloadRules::CanBeRetried("Failed"));
  EXPECT_FALSE(DownloadRules::CanBeRetried("completed"));
}

TEST(DownloadPaceTest, BlendAndRemaining) {
  EXPECT_EQ(DownloadPace::Blend(1'000'000, 200ms, 500), 500);
  EXPECT_EQ(DownloadPace::Blend(1'000'000, 1s, 0), 1'000'000);
  EXPECT_DOUBLE_EQ(DownloadPace::Blend(1'000'000, 1s, 500'000), 675'000);
  EXPECT_EQ(DownloadPace::Blend(0, 1s, 7), 7);

  EXPECT_EQ(DownloadPace::RemainingMs(50, 100, 10), 5'000);
  EXPECT_EQ(DownloadPace::RemainingMs(100, 100, 10), std::nullopt);
  EXPECT_EQ(DownloadPace::RemainingMs(0, 0, 10), std::nullopt);
  EXPECT_EQ(DownloadPace::RemainingMs(0, 100, 0), std::nullopt);
  // Neither NaN nor an infinity ever reaches the integer cast.
  EXPECT_EQ(DownloadPace::RemainingMs(0, 100, std::nan("")), std::nullopt);
  EXPECT_EQ(DownloadPace::RemainingMs(0, 100, std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(DownloadPace::RemainingMs(0, std::numeric_limits<int64_t>::max(), 1e-300),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace morvanta::library
