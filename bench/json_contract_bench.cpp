// Reading and writing of a 10,000-element array of a catalogue-sized record with the JSON
// contract's reader and writer; throughput is reported as bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/json_record.h"

namespace morvanta::contract {

// About the size of one film row of a provider catalogue.
struct CatalogueItem {
  std::int64_t stream_id = 0;
  std::int64_t server_id = 0;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> category_id;
  std::optional<std::string> stream_icon;
  std::optional<std::string> container_extension;
  std::optional<std::string> genre;
  std::optional<std::string> plot;
  std::optional<std::string> cast;
  std::optional<std::string> director;
  std::optional<std::string> release_date;
  std::optional<double> rating;
  std::optional<std::int64_t> added;
  std::optional<std::int32_t> year;
  std::optional<std::int64_t> duration_secs;
  std::optional<std::int64_t> tmdb_id;
  bool is_adult = false;
  std::optional<std::vector<std::int64_t>> backdrop_ids;
};
// Names the same members as the struct, in the same order. The macro sees only what is listed
// here, so a member added above has to be added here too.
MORVANTA_RECORD(CatalogueItem, stream_id, server_id, name, title, category_id, stream_icon, container_extension,
                genre, plot, cast, director, release_date, rating, added, year, duration_secs, tmdb_id, is_adult,
                backdrop_ids)

namespace {

// Shared by both benchmarks through MakeItems, so changing it changes the size of the text they
// read and write.
constexpr int kItems = 10000;

// Each value is a constant or derived from the index, with no randomness, so repeated runs work on
// identical data.
std::vector<CatalogueItem> MakeItems() {
  std::vector<CatalogueItem> items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    CatalogueItem item;
    item.stream_id = 100000 + i;
    item.server_id = 3;
    item.name = "TR: Film Nummer " + std::to_string(i) + " (2019) [Altyazılı] 1080p";
    item.title = "Film Nummer " + std::to_string(i);
    item.category_id = std::to_string(40 + i % 30);
    item.stream_icon = "https://images.example.invalid/t/p/w600_and_h900_bestv2/" + std::to_string(i) + ".jpg";
    item.container_extension = "mkv";
    item.genre = "Drama, Gerilim & Aksiyon";
    // The quotes inside the text must be escaped in JSON, and the accented letters take more than
    // one byte each in UTF-8.
    item.plot = "Ein Mann kehrt nach Jahren in seine Heimatstadt zurück und findet dort \"alles\" verändert. "
                "Une histoire d'été, racontée à travers trois générations.";
    item.cast = "Ayşe Yılmaz, Jean-Luc Dupré, Ólafur Jónsson";
    item.director = "Zeynep Çelik";
    item.release_date = "2019-05-17";
    // Runs from 6.5 to 9.4 in steps of 0.1; item 29 gets 6.5 + 2.9.
    item.rating = 6.5 + (i % 30) / 10.0;
    item.added = 1700000000 + i * 60;
    item.year = 1990 + i % 35;
    item.duration_secs = 5400 + i % 1800;
    // Items 0, 3, 6 and so on keep no value, so 3,334 of the 10,000 records exercise the empty
    // optional.
    if (i % 3) item.tmdb_id = 500000 + i;
    // The LL suffix makes the products 64-bit, matching the element type, since braces reject a
    // narrowing conversion. Item 7 gets 70 and 71.
    item.backdrop_ids = std::vector<std::int64_t>{i * 10LL, i * 10LL + 1};
    items.push_back(std::move(item));
  }
  return items;
}

void BM_ReadCatalogueArray(benchmark::State& state) {
  // Built once before the loop, so the writing is not part of the measured time.
  const std::string text = HttpJson::Write(MakeItems());
  for (auto _ : state) {
    // Declared inside the loop so that each pass starts empty; freeing the records of the pass is
    // therefore timed as well.
    std::optional<std::vector<CatalogueItem>> items;
    JsonReadError error;
    if (!HttpJson::Read(text, items, error)) state.SkipWithError(error.message.c_str());
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCatalogueArray)->Unit(benchmark::kMillisecond);

void BM_WriteCatalogueArray(benchmark::State& state) {
  const auto items = MakeItems();
  const auto escaping = state.range(0) == 0 ? JsonEscaping::kMinimal : JsonEscaping::kDefault;
  // Carries the length out of the loop. Each pass writes the same items, so the last length holds
  // for all of them.
  std::size_t size = 0;
  for (auto _ : state) {
    // A new string for each pass, so the growth of its buffer counts towards the measured time.
    std::string out;
    JsonWriter writer(out, escaping);
    WriteJsonValue(writer, items);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetLabel(escaping == JsonEscaping::kMinimal ? "minimal escaping" : "default escaping");
}
// Two runs: argument 0 selects minimal escaping, 1 the default.
BENCHMARK(BM_WriteCatalogueArray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvanta::contract

BENCHMARK_MAIN();
