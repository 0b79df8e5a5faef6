#include "providers/epg_importer.h"

#include <memory>
#include <string>

#include "host/cancellation.h"
#include "host/log.h"
#include "host/safe_url.h"
#include "providers/read_ahead.h"
#include "providers/xmltv_reader.h"

namespace morvanta::providers {
namespace {

constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO epg_programmes\n  (channel_id, start_time, end_time, title, description, category)\n"
    "VALUES(@channel_id,@start_time,@end_time,@title,@description,@category)";

// Programmes parsed ahead of the store and handed over a batch at a time.
constexpr std::size_t kBatchSize = 512;
constexpr std::size_t kBatchesAhead = 4;

// One write transaction of programmes through one prepared statement. The texts are bound in
// place (without a copy) and let go again once the programme is stored.
class ProgrammeWriter {
 public:
  ProgrammeWriter(const data::Database& database, std::stop_token stop)
      : stop_(stop),
        connection_(database.Open(std::move(stop))),
        transaction_(connection_),
        insert_(connection_.Prepare(kInsert)) {}

  void Add(const EpgProgramme& programme) {
    host::ThrowIfStopped(stop_);
    if (programme.channel_id.empty()) return;
    insert_.BindTextInPlace(1, programme.channel_id);
    insert_.Bind(2, programme.start_time);
    insert_.Bind(3, programme.end_time);
    insert_.BindTextInPlace(4, programme.title);
    insert_.BindTextInPlace(5, programme.description);
    insert_.BindTextInPlace(6, programme.category);
    insert_.Run();
    insert_.Reset();
    ++count_;
  }

  int64_t Commit() {
    transaction_.Commit();
    return count_;
  }

 private:
  std::stop_token stop_;
  data::Connection connection_;
  data::Transaction transaction_;
  data::Statement insert_;
  int64_t count_ = 0;
};

}  // namespace

EpgImporter::EpgImporter(const data::Database& database, IEpgSource& source) : database_(database), source_(source) {}

int64_t EpgImporter::Import(std::string_view address, std::stop_token stop) {
  // The download happens here; the parse runs on the reader thread, a few batches ahead of the store.
  ReadAhead<EpgProgramme> guide(
      [file = source_.Fetch(address, stop), parser = std::unique_ptr<EpgParser>()](EpgProgramme& next) mutable {
        if (!parser) parser = std::make_unique<EpgParser>(std::move(file));
        return parser->ReadNext(next);
      },
      kBatchSize, kBatchesAhead);
  ProgrammeWriter writer(database_, stop);
  for (std::span<EpgProgramme> batch = guide.NextBatch(); !batch.empty(); batch = guide.NextBatch()) {
    for (const EpgProgramme& programme : batch) writer.Add(programme);
  }
  const int64_t count = writer.Commit();
  host::LogLine("[epg] " + std::to_string(count) + " programmes stored from " + host::SafeUrl::ForLog(address));
  return count;
}

int64_t EpgImporter::Store(const EpgProgrammeSequence& programmes, std::stop_token stop) {
  EpgProgramme next;
  ProgrammeWriter writer(database_, std::move(stop));
  while (programmes(next)) writer.Add(next);
  return writer.Commit();
}

int64_t EpgImporter::Store(std::span<const EpgProgramme> programmes, std::stop_token stop) {
  ProgrammeWriter writer(database_, std::move(stop));
  for (const EpgProgramme& programme : programmes) writer.Add(programme);
  return writer.Commit();
}

}  // namespace morvanta::providers
