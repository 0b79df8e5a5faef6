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

}  // namespace

EpgImporter::EpgImporter(const data::Database& database, IEpgSource& source) : database_(database), source_(source) {}

int64_t EpgImporter::Import(std::string_view address, std::stop_token stop) {
  // The guide is parsed on the reader thread, a few batches ahead of the store.
  ReadAhead<EpgProgramme> guide([file = source_.Fetch(address, stop), parser = std::unique_ptr<EpgParser>()](
                                    EpgProgramme& next) mutable {
    if (!parser) parser = std::make_unique<EpgParser>(std::move(file));
    return parser->ReadNext(next);
  });
  const int64_t count = Store([&guide](EpgProgramme& next) { return guide.Next(next); }, stop);
  host::LogLine("[epg] " + std::to_string(count) + " programmes stored from " + host::SafeUrl::ForLog(address));
  return count;
}

int64_t EpgImporter::Store(const EpgProgrammeSequence& programmes, std::stop_token stop) {
  data::Connection connection = database_.Open(stop);
  data::Transaction transaction(connection);
  data::Statement insert = connection.Prepare(kInsert);
  int64_t count = 0;
  EpgProgramme next;
  while (programmes(next)) {
    host::ThrowIfStopped(stop);
    if (next.channel_id.empty()) continue;
    insert.BindText(1, next.channel_id);
    insert.Bind(2, next.start_time);
    insert.Bind(3, next.end_time);
    insert.BindText(4, next.title);
    insert.BindText(5, next.description);
    insert.BindText(6, next.category);
    insert.Run();
    ++count;
  }
  transaction.Commit();
  return count;
}

int64_t EpgImporter::Store(std::span<const EpgProgramme> programmes, std::stop_token stop) {
  std::size_t index = 0;
  return Store(
      [&](EpgProgramme& next) {
        if (index == programmes.size()) return false;
        next = programmes[index++];
        return true;
      },
      stop);
}

}  // namespace morvanta::providers
