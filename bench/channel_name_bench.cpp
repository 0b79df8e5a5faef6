// Splitting channel names into base name and quality: runs for every channel at every sync and
// for every row of every channel reply. Reports names per second over 1,000,000 names.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "providers/quality_groups.h"

namespace {

// Builds the same list on every run, since each part is picked from the index alone. For example,
// i = 9 takes prefix 1, name 9 / 8 = 1, the number 9 because 9 divides by 3, and quality 9 / 7 =
// 1, giving "TR: Sport Max 9 HD".
std::vector<std::string> MakeNames(std::size_t count) {
  constexpr std::array<std::string_view, 8> kPrefixes = {"", "TR: ", "UK| ", "DE : ", "", "FR|", "", "\xD0\xA0\xD0\xA4: "};
  constexpr std::array<std::string_view, 8> kNames = {"News One",  "Sport Max",    "Music Channel", "Cinema 2",
                                                      "Kids Zone", "Belgesel TV",  "World Movies",  "\xD0\x9F\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB9"};
  constexpr std::array<std::string_view, 10> kQualities = {"", " HD", " FHD", " 4K UHD", " (HD)", " \xE1\xB4\xB4\xE1\xB4\xB0",
                                                           " uhd 1080p", " HD \xC2\xB0", " RAW", " Avrupa"};
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name(kPrefixes[i % kPrefixes.size()]);
    name += kNames[(i / kPrefixes.size()) % kNames.size()];
    if (i % 3 == 0) name += " " + std::to_string(i % 997);
    // A quality holds for seven names in a row while the prefixes repeat every eight, so the two
    // cycles drift apart and pair up differently.
    name += kQualities[(i / 7) % kQualities.size()];
    names.push_back(std::move(name));
  }
  return names;
}

void SplitMillionNames(benchmark::State& state) {
  // Static, so the names are built once, before the timed loop, even if the library calls this
  // function again.
  static const std::vector<std::string> names = MakeNames(1'000'000);
  for (auto _ : state) {
    // The result is otherwise unused; DoNotOptimize keeps the compiler from dropping the split.
    for (const auto& name : names) benchmark::DoNotOptimize(morvanta::providers::QualityGroups::Split(name));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
  state.SetLabel("items_per_second = names split per second");
}
BENCHMARK(SplitMillionNames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
