#pragma once
// Moves the user's chosen download and recording folders ("downloads_dir", "recordings_dir")
// into the live folder holders, and decides whether a typed folder can be used.
#include <stop_token>
#include <string_view>

#include "data/database.h"
#include "library/download_paths.h"
#include "library/recording_paths.h"

namespace morvanta::library {

class ChosenFolders {
 public:
  static constexpr const char* kWriteTestFile = ".morvanta-write-test";

  // Start-up, after the schema is current: applies both stored settings (blank selects the
  // default). A failure to read the settings reaches the caller.
  static void Apply(const data::Database& database, DownloadPaths& downloads, RecordingPaths& recordings,
                    std::stop_token stop);

  // After a settings change: applies each of the two keys present in `settings`; a key that
  // is absent leaves its folder as it is.
  static void Apply(const data::Json& settings, DownloadPaths& downloads, RecordingPaths& recordings);

  // True for a blank path (the default folder). Otherwise creates the folder and its parents and
  // writes and deletes an empty ".morvanta-write-test" in it; false when any of that fails.
  // The test file is opened without following links, so a planted link never redirects it.
  static bool CanBeUsed(std::string_view path);
};

}  // namespace morvanta::library
