#include "host/api_token.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(ApiToken, FirstStartCreatesAPrivateTokenThatLaterStartsRead) {
  testing::TempFolder data;
  const ApiToken first = ApiToken::LoadOrCreate(data.Path());
  EXPECT_EQ(first.File(), data / "api_token");
  const std::string text = ReadAll(data / "api_token");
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
  WriteAll(data / "api_token", "my-token\n");
  ::chmod((data / "api_token").c_str(), 0644);
  EXPECT_EQ(ApiToken::LoadOrCreate(data.Path()).Value(), "my-token");
  EXPECT_EQ(Mode(data / "api_token"), 0600u);

  WriteAll(data / "api_token", "  \n\t ");
  const ApiToken replaced = ApiToken::LoadOrCreate(data.Path());
  EXPECT_EQ(replaced.Value().size(), 43u);
  EXPECT_EQ(ReadAll(data / "api_token"), replaced.Value());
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
  EXPECT_EQ(encode("\xfb\xff\xbf"), "-_-_");
}

}  // namespace
}  // namespace morvanta::host
