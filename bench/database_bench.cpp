// Bulk store through one write transaction and one reused prepared statement: 300,000 rows of
// nine columns into a real database file, as a catalogue sync stores its streams.
#include <benchmark/benchmark.h>

#include <string>

#include "data/database.h"
#include "data/schema.h"
#include "support/temp_folder.h"

namespace {

using morvanta::data::Database;
using morvanta::data::Schema;
using morvanta::data::Transaction;

constexpr std::int64_t kRows = 300'000;

void BulkInsertNineColumns(benchmark::State& state) {
  morvanta::testing::TempFolder folder;
  Database db(folder / "rado.db");
  Schema::Apply(db);
  // The channel rows stored below all carry server_id 1, the id given here.
  db.Execute("INSERT INTO servers(id, name, server_url) VALUES (1, 'bench', 'http://127.0.0.1/')");
  std::string name;
  std::string icon;
  for (auto _ : state) {
    // Emptying the table is kept off the clock. Each pass stores the same stream ids, so without
    // the delete later passes would meet the rows of the one before.
    state.PauseTiming();
    db.Execute("DELETE FROM channels");
    state.ResumeTiming();
    // Opening the connection, preparing the statement and committing all count towards the
    // measured time, once per pass.
    auto connection = db.Open();
    Transaction transaction(connection);
    auto insert = connection.Prepare(
        "INSERT OR REPLACE INTO channels(stream_id, server_id, category_id, name, stream_icon, num, epg_channel_id, "
        "added, tv_archive) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (std::int64_t i = 1; i <= kRows; ++i) {
      name = "Channel number " + std::to_string(i) + " HD";
      icon = "http://127.0.0.1/icons/" + std::to_string(i) + ".png";
      // Positions count from 1 in the order of the column list, and all nine are bound again for
      // each row before Run.
      insert.Bind(1, i);
      insert.Bind(2, std::int64_t{1});
      // Category ids run from 0 to 39, which gives 7,500 rows each.
      insert.BindText(3, std::to_string(i % 40));
      insert.BindText(4, name);
      insert.BindText(5, icon);
      insert.Bind(6, i);
      insert.BindText(7, "channel" + std::to_string(i) + ".tv");
      insert.Bind(8, std::int64_t{1700000000} + i);
      insert.Bind(9, i % 2);
      insert.Run();
    }
    transaction.Commit();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
// Wall time rather than CPU time, so that waiting for the disk counts in the rate too.
BENCHMARK(BulkInsertNineColumns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
