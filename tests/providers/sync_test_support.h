/*
 * Takes over the log sink and prepares a database for tests. The log capture keeps its lines
 * behind a mutex and hands out copies, so a test can inspect them while other threads still log.
 * The database fixture has the schema and one server in place before a test body starts, and its
 * helpers work on that same database.
 */
#pragma once
// Shared by the sync tests: a catalogue database in a fresh temporary folder with the schema
// applied and one account, and a capture of the diagnostic lines.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "data/database.h"
#include "data/schema.h"
#include "host/log.h"
#include "support/temp_folder.h"

namespace morvanta::providers {

class LogLines {
 public:
  LogLines() {
    // The callback captures `this`, so the destructor must install an empty sink before `mutex_`
    // and `lines_` go away.
    host::SetLogSinkForTests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { host::SetLogSinkForTests({}); }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `text`.
  std::vector<std::string> Containing(std::string_view text) const {
    std::vector<std::string> found;
    for (const auto& line : All()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class CatalogueDbTest : public ::testing::Test {
 protected:
  CatalogueDbTest() {
    data::Schema::Apply(db_);
    server_id_ = AddServer("Main", "http://127.0.0.1:1", "user", "pass");
  }

  std::int64_t AddServer(std::string_view name, std::string_view url, std::string_view user, std::string_view password,
                         std::string_view type = "xtream") {
    const auto row = db_.QuerySingle(
        "INSERT INTO servers(name, server_url, username, password, server_type) VALUES(@p0,@p1,@p2,@p3,@p4) RETURNING id",
        {name, url, user, password, type});
    return (*row)["id"].get<std::int64_t>();
  }

  std::int64_t Count(std::string_view sql, const data::DbArgs& args = {}) const {
    // The SQL must return a row and name its number `n`, as in `SELECT COUNT(*) AS n`.
    return (*db_.QuerySingle(sql, args))["n"].get<std::int64_t>();
  }
  morvanta::testing::TempFolder folder_;
  // Opened inside `folder_`, so it must stay declared after it; it is then also destroyed first.
  data::Database db_{folder_ / "rado.db"};
  std::int64_t server_id_ = 0;
};

}  // namespace morvanta::providers
