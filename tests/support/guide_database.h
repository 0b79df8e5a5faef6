#pragma once
// A database for the guide and ratings tests: a real SQLite file in a fresh temporary folder with
// the schema and the upgrade steps applied, and a capture of the diagnostic lines printed meanwhile.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/database.h"
#include "temp_folder.h"

namespace morvanta::testing {

class GuideDatabase {
 public:
  GuideDatabase();
  const data::Database& db() const { return db_; }
  const TempFolder& folder() const { return folder_; }
  // Every stored programme as "channel|start|end|title|description|category", ordered by channel,
  // start and title.
  std::vector<std::string> ProgrammeRows() const;

 private:
  TempFolder folder_;
  data::Database db_;
};

// Captures the diagnostic lines while it lives.
class GuideLogCapture {
 public:
  GuideLogCapture();
  ~GuideLogCapture();
  GuideLogCapture(const GuideLogCapture&) = delete;
  GuideLogCapture& operator=(const GuideLogCapture&) = delete;
  std::vector<std::string> Lines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::testing
