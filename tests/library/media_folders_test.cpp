/*
 * Checks how the download and recording folders are chosen and when a folder counts as usable. An
 * environment variable pins a folder; otherwise a stored choice applies, and a blank or absent
 * choice falls back to a default. The tests drive the path holders directly, then through the code
 * that applies stored settings or a JSON change to both. Because the rules read the process
 * environment, variables are set through a scope guard that restores them.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "data/config_store.h"
#include "data/database.h"
#include "data/schema.h"
#include "library/chosen_folders.h"
#include "library/download_paths.h"
#include "library/recording_paths.h"
#include "support/temp_folder.h"

namespace morvanta::library {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  // The old value is copied before the change, since the pointer from getenv may no longer be
  // valid after setenv. A null value removes the variable for the test.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  // Holds the pointer, not a copy, so the name must outlive the object; the literals and constants
  // used here do.
  const char* name_;
  // Empty when the variable was not set before, which lets the destructor tell "unset" from "set
  // to an empty string".
  std::optional<std::string> old_;
};

host::AppPaths PathsIn(const fs::path& data) { return {data, data / "rado.db", data / "hls"}; }

// The environment's folder, else the chosen one, else the holder's own default.
TEST(FolderChoiceTest, StartFolderRules) {
  const fs::path fallback = "/data/downloads";
  const auto cwd = fs::current_path();
  EXPECT_EQ(FolderChoice::StartFolder("/pinned", "/chosen", fallback), "/pinned");
  // A variable holding only blanks counts as not set, and the chosen path has its dot segments
  // resolved: /chosen/../films becomes /films.
  EXPECT_EQ(FolderChoice::StartFolder(" \t", "/chosen/../films", fallback), "/films");
  // A relative choice is taken from the working directory of the process.
  EXPECT_EQ(FolderChoice::StartFolder(std::nullopt, "rel", fallback), cwd / "rel");
  EXPECT_EQ(FolderChoice::StartFolder(std::nullopt, "  ", fallback), fallback);
  EXPECT_EQ(FolderChoice::StartFolder(std::nullopt, std::nullopt, fallback), fallback);
  EXPECT_EQ(DownloadPaths::DefaultFolder("/data"), "/data/downloads");
}

TEST(FolderPathsTest, AFolderIsTheSameWrittenWithAFinalSeparatorOrDotSegments) {
  // The root keeps its separator, because stripping it would leave an empty path.
  const struct {
    const char* written;
    const char* full;
  } cases[] = {{"/home/u/Films/", "/home/u/Films"}, {"/home/u/Films//", "/home/u/Films"},
               {"/home/u/./Films/.", "/home/u/Films"}, {"/home/u/x/../Films/", "/home/u/Films"}, {"/", "/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FullFolderPath(c.written), fs::path(c.full)) << c.written;
    EXPECT_TRUE(SameFolder(c.written, c.full)) << c.written;
  }
  // Comparison is on the whole path, so a shared beginning is not enough.
  EXPECT_FALSE(SameFolder("/home/u/Films", "/home/u/Films2"));
  // The constructor normalises its default too, so it compares equal to a folder written without
  // the final separator.
  const DownloadPaths with_separator(false, "/data/downloads/");
  EXPECT_EQ(with_separator.Default(), "/data/downloads");
}

TEST(DownloadPathsTest, VariablePinsTheFolder) {
  {
    // The inner block ends this override before the next one starts, so the second half runs with
    // the variable absent.
    ScopedVariable pinned(DownloadPaths::kVariable, "/pinned/downloads");
    auto paths = DownloadPaths::Resolve(PathsIn("/data"), std::nullopt);
    EXPECT_TRUE(paths.Fixed());
    // While the folder is pinned, neither a new choice nor a blank one has an effect.
    paths.KeepIn("/elsewhere");
    paths.KeepIn("");
    EXPECT_EQ(paths.Current(), "/pinned/downloads");
  }
  ScopedVariable unset(DownloadPaths::kVariable, nullptr);
  auto paths = DownloadPaths::Resolve(PathsIn("/data"), std::nullopt);
  EXPECT_FALSE(paths.Fixed());
  EXPECT_EQ(paths.Default(), "/data/downloads");
  paths.KeepIn("/films/");
  EXPECT_EQ(paths.Current(), "/films");
  // A blank choice drops the earlier one and brings back the default.
  paths.KeepIn(" ");
  EXPECT_EQ(paths.Current(), "/data/downloads");
}

TEST(RecordingPathsTest, DefaultFolderPerPlatform) {
  struct Case {
    const char* name;
    std::optional<fs::path> videos;
    std::optional<fs::path> home;
    bool data_dir_set;
    fs::path expected;
  };
  const fs::path data = "/data";
  // A data folder set by the environment wins even when a videos folder is known. Next comes the
  // videos folder, then "Videos" under the home, each with "Morvanta" added, and last "recordings"
  // in the data folder.
  const Case cases[] = {
      {"data folder set by environment", "/home/ana/Videos", "/home/ana", true, "/data/recordings"},
      {"macOS movies", "/Users/ana/Movies", "/Users/ana", false, "/Users/ana/Movies/Morvanta"},
      {"Linux with a videos folder", "/home/ana/Filme", "/home/ana", false, "/home/ana/Filme/Morvanta"},
      {"Linux without one", std::nullopt, "/home/ana", false, "/home/ana/Videos/Morvanta"},
      {"no home either", std::nullopt, std::nullopt, false, "/data/recordings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecordingPaths::DefaultFolder(c.videos, c.home, data, c.data_dir_set), c.expected) << c.name;
  }
}

TEST(RecordingPathsTest, VariablePinsTheFolder) {
  ScopedVariable pinned(RecordingPaths::kVariable, "/pinned/rec");
  auto paths = RecordingPaths::Resolve(PathsIn("/data"), std::nullopt);
  EXPECT_TRUE(paths.Fixed());
  paths.KeepIn("/elsewhere");
  EXPECT_EQ(paths.Current(), "/pinned/rec");
}

// The Linux videos folder: the session's variable, else the desktop's "user-dirs.dirs".
TEST(RecordingPathsTest, LinuxVideosFolderFromTheVariableOrTheDesktopsFile) {
  TempFolder temp;
  const fs::path home = temp / "home";
  fs::create_directories(home / ".config");
  fs::create_directories(temp / "xdg");
  const auto write = [](const fs::path& file, const std::string& text) { std::ofstream(file) << text; };
  write(home / ".config" / "user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  write(temp / "xdg" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos/\"\n");
  const std::optional<fs::path> at_home = home;
  using V = std::optional<std::string>;
  // The arguments are the videos variable, the configuration folder and the home. A non-blank
  // variable wins over both files.
  EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V("/mnt/v"), V(), at_home), fs::path("/mnt/v"));
  EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V(), V(), at_home), home / "Filme");
  EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V(" "), V(""), at_home), home / "Filme");
  // A configuration folder replaces the one under the home, and the value is returned as written,
  // with its final separator.
  EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V(), V((temp / "xdg").string()), at_home), fs::path("/srv/videos/"));
  // When the given configuration folder has no such file, the result is empty; the file under the
  // home is not tried instead.
  EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V(), V((temp / "none").string()), at_home), std::nullopt);
  EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V(), V(), std::nullopt), std::nullopt);
  // None of these lines yields a folder: the home itself with or without a separator, a relative
  // path, a value without quotes, and a longer variable name that merely begins with $HOME.
  for (const char* line : {"XDG_VIDEOS_DIR=\"$HOME\"", "XDG_VIDEOS_DIR=\"$HOME/\"", "XDG_VIDEOS_DIR=\"Videos\"",
                           "XDG_VIDEOS_DIR=$HOME/Videos", "XDG_VIDEOS_DIR=\"$HOMEX/v\""}) {
    write(home / ".config" / "user-dirs.dirs", std::string(line) + "\n");
    EXPECT_EQ(RecordingPaths::LinuxVideosFolder(V(), V(), at_home), std::nullopt) << line;
  }

  // The whole rule in the running process's environment: recordings go to "Morvanta" there.
  write(home / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  // Every variable that could decide the result is set or cleared, so the settings of the machine
  // running the test cannot leak in.
  ScopedVariable home_variable("HOME", home.c_str());
  ScopedVariable no_videos("XDG_VIDEOS_DIR", nullptr);
  ScopedVariable no_config("XDG_CONFIG_HOME", nullptr);
  ScopedVariable no_pin(RecordingPaths::kVariable, nullptr);
  ScopedVariable no_data("RADO_DATA_DIR", nullptr);
  if (host::AppPaths::CurrentPlatform() == host::AppPaths::kLinux) {
    EXPECT_EQ(RecordingPaths::Resolve(PathsIn("/data"), std::nullopt).Current(), home / "Filme" / "Morvanta");
  }
}

class ChosenFoldersTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  ScopedVariable no_downloads_{DownloadPaths::kVariable, nullptr};
  DownloadPaths downloads_{false, "/data/downloads"};
  RecordingPaths recordings_{false, "/data/recordings"};
};

TEST_F(ChosenFoldersTest, StartUpAppliesStoredChoices) {
  data::Database db(temp_ / "rado.db");
  data::Schema::Apply(db);
  // No download choice is stored, so applying the stored settings must replace this earlier folder
  // with the default instead of leaving it.
  downloads_.KeepIn("/stale");
  data::ConfigStore::Set(db, "recordings_dir", "/chosen/rec");
  ChosenFolders::Apply(db, downloads_, recordings_, {});
  EXPECT_EQ(downloads_.Current(), "/data/downloads");
  EXPECT_EQ(recordings_.Current(), "/chosen/rec");
}

TEST_F(ChosenFoldersTest, ChangeAppliesOnlyTheKeysItHolds) {
  downloads_.KeepIn("/films");
  recordings_.KeepIn("/rec");
  // An absent key leaves its folder alone, while a key that is present with an empty string or
  // null resets it to the default.
  ChosenFolders::Apply(data::Json::parse(R"({"recordings_dir":""})"), downloads_, recordings_);
  EXPECT_EQ(downloads_.Current(), "/films");
  EXPECT_EQ(recordings_.Current(), "/data/recordings");
  ChosenFolders::Apply(data::Json::parse(R"({"downloads_dir":null,"theme":"dark"})"), downloads_, recordings_);
  EXPECT_EQ(downloads_.Current(), "/data/downloads");

  DownloadPaths pinned(true, "/pinned");
  ChosenFolders::Apply(data::Json::parse(R"({"downloads_dir":"/other"})"), pinned, recordings_);
  EXPECT_EQ(pinned.Current(), "/pinned");
}

TEST_F(ChosenFoldersTest, WriteTest) {
  // Blank text stands for the default folder, so it is accepted.
  EXPECT_TRUE(ChosenFolders::CanBeUsed(""));
  EXPECT_TRUE(ChosenFolders::CanBeUsed(" \t "));

  // Missing parents are created, and the file written as a trial is removed again, leaving the new
  // folder empty.
  const auto fresh = temp_ / "new" / "films";
  EXPECT_TRUE(ChosenFolders::CanBeUsed(fresh.string()));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(fs::is_empty(fresh));

  // CI runs as root, so an unusable folder is one under a regular file.
  const auto file = temp_ / "plain-file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(ChosenFolders::CanBeUsed(file.string()));
  EXPECT_FALSE(ChosenFolders::CanBeUsed((file / "below").string()));
  // The length of 8 keeps the zero byte inside the string. C file calls would stop there and see
  // /tmp/a, a different folder from the one given.
  EXPECT_FALSE(ChosenFolders::CanBeUsed(std::string("/tmp/a\0b", 8)));
}

TEST_F(ChosenFoldersTest, PlantedLinkNeverRedirectsTheWrite) {
  const auto folder = temp_ / "films";
  fs::create_directories(folder);
  const auto target = temp_ / "target";
  std::ofstream(target) << "precious";
  // One link points at a file with content, the other at nothing. Writing through the first would
  // overwrite "precious"; writing through the second would create "absent".
  fs::create_symlink(target, folder / ChosenFolders::kWriteTestFile);
  const auto dangling = temp_ / "dangling-films";
  fs::create_directories(dangling);
  fs::create_symlink(temp_ / "absent", dangling / ChosenFolders::kWriteTestFile);

  EXPECT_TRUE(ChosenFolders::CanBeUsed(folder.string()));
  EXPECT_TRUE(ChosenFolders::CanBeUsed(dangling.string()));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
  EXPECT_FALSE(fs::exists(temp_ / "absent"));
  // The links themselves are gone as well, while the file behind the first is untouched.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(fs::is_empty(dangling));
}

}  // namespace
}  // namespace morvanta::library
