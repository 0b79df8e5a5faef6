/*
 * Makes a uniquely named folder, whose name mkdtemp writes over the X's in place, and deletes it
 * on destruction, ignoring errors rather than throwing.
 */
#include "temp_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace morvanta::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "morvanta-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace morvanta::testing
