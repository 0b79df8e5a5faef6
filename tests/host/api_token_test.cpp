/*
 * Exercises ApiToken against real files in a temporary folder: creating the token file, reading it
 * back, trimming or replacing its content, narrowing its permissions, and comparing candidates
 * with the token. The helpers reach the file without going through ApiToken, so a test can compare
 * what LoadOrCreate returned with what is on disk. One test forks processes to check that
 * simultaneous first starts settle on one token.
 */
#include "host/api_token.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "temp_folder.h"

namespace morvanta::host {
namespace {
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned Mode(const fs::path& path) {
  // The braces zero the struct, so a failed stat gives mode 0, which no expectation here accepts.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(ApiToken, FirstStartCreatesAPrivateTokenThatLaterStartsRead) {
  testing::TempFolder data;
  const ApiToken first = ApiToken::LoadOrCreate(data.Path());
  EXPECT_EQ(first.File(), data / "api_token");
  const std::string text = ReadAll(data / "api_token");
  // The exact size also shows that no line break follows the token in the file.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text, first.Value());
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(Mode(data / "api_token"), 0600u);
  EXPECT_EQ(ApiToken::LoadOrCreate(data.Path()).Value(), first.Value());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data.Path()), fs::directory_iterator{}), 1);
}

TEST(ApiToken, ExistingFilesAreTrimmedOrReplacedAndMadePrivate) {
  testing::TempFolder data;
  // One load has to do two things with this file: drop the line break from the value and narrow
  // 0644 to 0600.
  WriteAll(data / "api_token", "my-token\n");
  ::chmod((data / "api_token").c_str(), 0644);
  EXPECT_EQ(ApiToken::LoadOrCreate(data.Path()).Value(), "my-token");
  EXPECT_EQ(Mode(data / "api_token"), 0600u);

  // Nothing is left of this text after trimming, so it counts as no token and a new one is written
  // over it.
  WriteAll(data / "api_token", "  \n\t ");
  const ApiToken replaced = ApiToken::LoadOrCreate(data.Path());
  EXPECT_EQ(replaced.Value().size(), 43u);
  EXPECT_EQ(ReadAll(data / "api_token"), replaced.Value());
}

// Processes started at once on a new data folder all end up with the token that is in the file.
TEST(ApiToken, RacingFirstStartsAgreeOnTheFile) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 20; ++round) {
    testing::TempFolder data;
    // go holds the children back until they may start; tokens carries their answers to the parent.
    int go[2], tokens[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(tokens), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char start;
        // Nothing is written to go, so this read blocks until the last write end closes, then
        // returns 0. A copy of go[1] left open in any child would keep it waiting.
        if (::read(go[0], &start, 1) < 0) ::_exit(2);
        const std::string token = ApiToken::LoadOrCreate(data.Path()).Value() + "\n";
        ::_exit(::write(tokens[1], token.data(), token.size()) == static_cast<ssize_t>(token.size()) ? 0 : 3);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);  // every child starts now
    ::close(tokens[1]);
    // Waiting before reading works because four lines of 44 bytes fit in the pipe; much longer
    // output could block a child in write.
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string served;
    char buffer[512];
    // End of file comes only once each write end is closed, including the parent's own.
    for (ssize_t n; (n = ::read(tokens[0], buffer, sizeof buffer)) > 0;) served.append(buffer, static_cast<std::size_t>(n));
    ::close(tokens[0]);
    const std::string in_file = ReadAll(data / "api_token");
    std::string expected;
    for (int i = 0; i < kProcesses; ++i) expected += in_file + "\n";
    ASSERT_EQ(served, expected) << "round " << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(data.Path()), fs::directory_iterator{}), 1);
  }
}

TEST(ApiToken, MatchesOnlyTheExactToken) {
  const ApiToken token("/x/api_token", "Abc-123_xyz");
  struct Case {
    std::optional<std::string_view> candidate;
    bool matches;
  };
  const Case cases[] = {{"Abc-123_xyz", true},  {"abc-123_xyz", false}, {"Abc-123_xyZ", false},
                        {"Abc-123_xy", false},  {"Abc-123_xyzz", false}, {"", false},
                        {std::nullopt, false}, {"Abc-123_xyz,Abc-123_xyz", false}};
  for (const auto& c : cases) EXPECT_EQ(token.Matches(c.candidate), c.matches) << c.candidate.value_or("(none)");
}

TEST(ApiToken, Base64UrlEncoding) {
  auto encode = [](std::string_view text) {
    return ApiToken::Base64UrlEncode(
        std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  };
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg");
  EXPECT_EQ(encode("fo"), "Zm8");
  EXPECT_EQ(encode("foo"), "Zm9v");
  // The 24 bits split into 62, 63, 62, 63, the two values where the URL alphabet has - and _
  // instead of + and /.
  EXPECT_EQ(encode("\xfb\xff\xbf"), "-_-_");
}

}  // namespace
}  // namespace morvanta::host
