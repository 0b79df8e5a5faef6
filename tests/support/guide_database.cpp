/*
 * Gives guide tests a database with schema and then migrations applied, its programme rows as
 * sorted text that is easy to compare, and a log capture that lasts as long as its object.
 */
#include "guide_database.h"

#include <mutex>

#include "data/migrations.h"
#include "data/schema.h"
#include "host/log.h"

namespace morvanta::testing {

GuideDatabase::GuideDatabase() : db_(folder_ / "rado.db") {
  data::Schema::Apply(db_);
  data::Migrations::Apply(db_, nullptr);
}

std::vector<std::string> GuideDatabase::ProgrammeRows() const {
  std::vector<std::string> rows;
  for (const auto& row : db_.Query("SELECT channel_id, start_time, end_time, title, description, category "
                                   "FROM epg_programmes ORDER BY channel_id, start_time, title")) {
    std::string text;
    for (const auto& [name, value] : row.items()) {
      if (!text.empty()) text += "|";
      // Strings go in bare and other values as JSON text, so a null reads "null".
      text += value.is_string() ? value.get<std::string>() : value.dump();
    }
    rows.push_back(text);
  }
  return rows;
}

struct GuideLogCapture::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

GuideLogCapture::GuideLogCapture() : impl_(std::make_unique<Impl>()) {
  host::SetLogSinkForTests([impl = impl_.get()](std::string_view line) {
    std::lock_guard lock(impl->mutex);
    impl->lines.emplace_back(line);
  });
}

GuideLogCapture::~GuideLogCapture() {
  // The sink holds a raw pointer to Impl, so it is replaced here, before the members are
  // destroyed.
  host::SetLogSinkForTests({});
}

std::vector<std::string> GuideLogCapture::Lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace morvanta::testing
