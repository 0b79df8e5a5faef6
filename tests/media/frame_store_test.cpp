/*
 * Exercises the folder of preview stills: the form of its keys, the decoding of uploaded Base64
 * text, and saving, opening and deleting files. A key joins a profile number and 32 hex digits,
 * and that number decides which stills a profile may replace or delete. Most folder tests compare
 * the complete list of file names, so a leftover temporary file fails them as surely as a missing
 * still. Each fixture test has its own temporary folder, and the frames folder inside it does not
 * exist until something is saved.
 */
#include "media/frame_store.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <iterator>
#include <set>

#include "host/cancellation.h"
#include "security/base64.h"
#include "support/temp_folder.h"

namespace morvanta::media {
namespace {

namespace fs = std::filesystem;

// The zero bytes in the middle would expose code that handles the picture as a C string. At 13
// bytes it is also longer than the 4-byte file limit used in the failed-write test.
const std::vector<uint8_t> kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
const std::string kHex32 = "0123456789abcdef0123456789abcdef";

// A missing folder counts as empty, because directory_iterator would throw on it. Subfolders are
// listed by name but not entered.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Stream buffer iterators take the raw bytes, whereas formatted reading would skip those that look
// like white space.
std::vector<uint8_t> Read(std::istream& stream) {
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Members are built in this order and destroyed in reverse: folder_ needs temp_, and store_ needs
// folder_. The temporary folder therefore goes last.
class FrameStoreTest : public ::testing::Test {
 protected:
  testing::TempFolder temp_;
  fs::path folder_ = temp_ / "frames";
  FrameStore store_{folder_};
};

// A valid key has 1 to 18 digits, a hyphen and exactly 32 lower-case hex digits. Any number of 18
// digits fits a signed 64-bit integer, which is not true of 19.
TEST(FrameStoreKeys, IsValidKey) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case kCases[] = {
      {"12-" + kHex32, true},
      {std::string(18, '9') + "-" + kHex32, true},
      {"12-0123456789ABCDEF0123456789abcdef", false},  // upper-case hex
      {"12-" + kHex32.substr(1), false},               // 31 digits
      {"12-" + kHex32 + "0", false},                   // 33 digits
      {std::string(19, '1') + "-" + kHex32, false},    // 19 leading digits
      {"-" + kHex32, false},
      {"+12-" + kHex32, false},
      {"-12-" + kHex32, false},
      {"1a-" + kHex32, false},
      {"12-" + kHex32.substr(0, 31) + "g", false},
      {"12_" + kHex32, false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(FrameStore::IsValidKey(c.key), c.valid) << c.key;
  const std::string key = FrameStore::NewKey(3);
  EXPECT_TRUE(key.starts_with("3-"));
  EXPECT_TRUE(FrameStore::IsValidKey(key));
  // Two keys for the same profile differ, so a new still does not overwrite the previous file
  // under its own name.
  EXPECT_NE(key, FrameStore::NewKey(3));
  // A negative profile puts a hyphen first, and the key form rejects that.
  EXPECT_FALSE(FrameStore::IsValidKey(FrameStore::NewKey(-3)));
  // The hyphen belongs to the prefix. Without it, profile 1 would also match the stills of profile
  // 11.
  EXPECT_EQ(FrameStore::Prefix(11), "11-");
}

// Covers the limits on the text and on the decoded bytes, then the check of the first bytes. Text
// that is absent or blank counts as Empty and not as a bad image.
TEST(FrameStoreDecode, Outcomes) {
  const std::string jpeg64 = security::Base64::Encode(std::span<const uint8_t>(kJpeg));
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The right three starting bytes with nothing after them are still not accepted as an image.
  const std::vector<uint8_t> three = {0xFF, 0xD8, 0xFF};
  // One byte over the limit. Both 204,800 and 204,801 bytes encode to 273,068 characters, below
  // the text limit, so the decoded length alone tells this case from the largest accepted one.
  std::vector<uint8_t> big(204'801, 0);
  big[0] = 0xFF, big[1] = 0xD8, big[2] = 0xFF;
  std::vector<uint8_t> biggest(204'800, 0);
  biggest[0] = 0xFF, biggest[1] = 0xD8, biggest[2] = 0xFF;
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    FrameOutcome outcome;
  };
  const Case kCases[] = {
      {"absent", std::nullopt, FrameOutcome::Empty},
      {"empty", "", FrameOutcome::Empty},
      {"blank", " \n\t", FrameOutcome::Empty},
      {"too many characters", std::string(409'601, 'A'), FrameOutcome::TooLarge},
      {"not base64", "not*base64!", FrameOutcome::NotAnImage},
      {"png", security::Base64::Encode(std::span<const uint8_t>(png)), FrameOutcome::NotAnImage},
      {"three bytes", security::Base64::Encode(std::span<const uint8_t>(three)), FrameOutcome::NotAnImage},
      {"too many bytes", security::Base64::Encode(std::span<const uint8_t>(big)), FrameOutcome::TooLarge},
      {"largest", security::Base64::Encode(std::span<const uint8_t>(biggest)), FrameOutcome::Ready},
      {"jpeg", jpeg64, FrameOutcome::Ready},
      {"jpeg with line breaks", jpeg64.substr(0, 8) + "\r\n" + jpeg64.substr(8), FrameOutcome::Ready},
  };
  for (const auto& c : kCases) {
    // The view points into the string held by the case, which outlives the call.
    const auto image = FrameStore::Decode(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(image.outcome, c.outcome) << c.name;
    EXPECT_EQ(image.bytes.empty(), c.outcome != FrameOutcome::Ready) << c.name;
  }
  EXPECT_EQ(FrameStore::Decode(jpeg64).bytes, kJpeg);
}

// Save returns the key of the new still and deletes the one passed as previous. A caller that
// keeps just the latest key thus leaves one file per profile.
TEST_F(FrameStoreTest, SavePublishesAtomicallyAndReplacesTheOwnPreviousStill) {
  const auto first = store_.Save(7, kJpeg, std::nullopt, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with("7-"));
  EXPECT_EQ(Names(folder_), std::set<std::string>{*first + ".jpg"});

  const auto second = store_.Save(7, kJpeg, first, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Names(folder_), std::set<std::string>{*second + ".jpg"});  // no ".tmp" left, the first gone
  auto stream = store_.Open(*second);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Read(*stream), kJpeg);
  EXPECT_EQ(store_.Open(*first), nullptr);
  // A key containing a path does not have the valid form, and Open answers null for it.
  EXPECT_EQ(store_.Open("../7-" + kHex32), nullptr);
}

// The previous key is supplied by the caller, so Save has to compare its profile before deleting.
// The new still is saved even when the old one belongs to someone else.
TEST_F(FrameStoreTest, AnotherProfilesStillIsNeverReplaced) {
  const auto other = store_.Save(8, kJpeg, std::nullopt, {});
  ASSERT_TRUE(other.has_value());
  const auto mine = store_.Save(78, kJpeg, other, {});  // "78-" does not own "8-…"
  ASSERT_TRUE(mine.has_value());
  EXPECT_NE(store_.Open(*other), nullptr);
  EXPECT_EQ(Names(folder_).size(), 2u);
  const auto again = store_.Save(7, kJpeg, *mine, {});  // nor does "7-" own "78-…"
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(store_.Open(*mine), nullptr);
}

TEST_F(FrameStoreTest, NegativeProfileSavesNothing) {
  EXPECT_EQ(store_.Save(-1, kJpeg, std::nullopt, {}), std::nullopt);
  EXPECT_TRUE(Names(folder_).empty());
}

TEST_F(FrameStoreTest, FailedWriteKeepsThePreviousStill) {
  const auto first = store_.Save(1, kJpeg, std::nullopt, {});
  ASSERT_TRUE(first.has_value());
  // A file-size limit below the still's size makes the write fail, whatever rights the test has.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that Save can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Just the soft limit is lowered, because a process without privileges could not raise a lowered
  // hard limit again.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit applies to the whole process, so it is lifted right after this call, before any
  // check can write output.
  const auto second = store_.Save(1, kJpeg, first, {});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(Names(folder_), std::set<std::string>{*first + ".jpg"});  // no ".tmp" left either
}

// Cancellation is reported by an exception, unlike a failed write, which gives nullopt.
TEST_F(FrameStoreTest, CancelledWriteLeavesNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(store_.Save(1, kJpeg, std::nullopt, stop.get_token()), host::OperationCancelled);
  EXPECT_TRUE(Names(folder_).empty());
}

TEST_F(FrameStoreTest, ForgetProfileDeletesItsStillsOnly) {
  EXPECT_EQ(store_.ForgetProfile(1, {}), 0);  // no folder yet
  const auto a = store_.Save(1, kJpeg, std::nullopt, {});
  // Without a previous key, a second save for the same profile adds a still instead of replacing
  // one.
  const auto b = store_.Save(1, kJpeg, std::nullopt, {});
  const auto c = store_.Save(11, kJpeg, std::nullopt, {});
  ASSERT_TRUE(a && b && c);
  // These decoys start with "1-" but must survive: one has no valid key, one has another
  // extension, and one lies in a subfolder.
  Touch(folder_ / "1-notes.jpg");
  Touch(folder_ / ("1-" + kHex32 + ".png"));
  fs::create_directory(folder_ / "sub");
  Touch(folder_ / "sub" / ("1-" + kHex32 + ".jpg"));

  EXPECT_EQ(store_.ForgetProfile(1, {}), 2);
  EXPECT_EQ(Names(folder_), (std::set<std::string>{*c + ".jpg", "1-notes.jpg", "1-" + kHex32 + ".png", "sub"}));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / ("1-" + kHex32 + ".jpg")));
  EXPECT_EQ(store_.ForgetProfile(2, {}), 0);
}

// On POSIX systems an open file stays readable after its name is removed. A still being sent is
// therefore complete even if its profile is deleted meanwhile, while a new Open finds nothing.
TEST_F(FrameStoreTest, OpenSurvivesDeletionWhileReading) {
  const auto key = store_.Save(4, kJpeg, std::nullopt, {});
  ASSERT_TRUE(key.has_value());
  auto stream = store_.Open(*key);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(store_.ForgetProfile(4, {}), 1);
  EXPECT_EQ(Read(*stream), kJpeg);
  EXPECT_EQ(store_.Open(*key), nullptr);
}

}  // namespace
}  // namespace morvanta::media
