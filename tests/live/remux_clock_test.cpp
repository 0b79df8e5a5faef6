#include "live/remux_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/cancellation.h"
#include "support/temp_folder.h"

namespace morvanta::live {
namespace {

TEST(RemuxClock, EachBudgetMeasuresFromItsOwnStart) {
  RemuxClock clock;
  EXPECT_EQ(clock.Poll(), std::chrono::milliseconds(300));
  const auto first = clock.StartBudget();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto second = clock.StartBudget();
  const auto a = first();
  const auto b = second();
  EXPECT_GE(a, std::chrono::milliseconds(30));
  EXPECT_LT(b, a);
  EXPECT_GE(first(), a);  // read afresh on every call
}

// A wait on the session folder ends once a file there is written whole (closed after writing, or
// renamed in, as the muxer writes its playlist), answering the time it waited; a file that is
// only opened does not end it; a stop ends it with a cancellation. The writer writes until the
// wait has ended and the limit is a minute, so a loaded machine cannot make the test fail.
TEST(RemuxClock, WaitForFilesEndsWhenAFileIsWrittenWhole) {
  using namespace std::chrono_literals;
  testing::TempFolder folder;
  RemuxClock clock;
  const auto waited = [&](auto write) {
    std::atomic<bool> done{false};
    std::jthread writer([&] {
      for (int i = 0; !done; ++i) {
        write(i);
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto answered = clock.WaitForFiles(folder.Path(), 60s, {});
    done = true;
    EXPECT_LE(answered, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    return answered;
  };
  EXPECT_LT(waited([&](int i) { std::ofstream(folder / ("seg" + std::to_string(i) + ".ts")) << "segment"; }), 60s);
  EXPECT_LT(waited([&](int) {
              std::ofstream(folder / "stream.m3u8.tmp") << "#EXTM3U\n";
              std::filesystem::rename(folder / "stream.m3u8.tmp", folder / "stream.m3u8");
            }),
            60s);

  // Nothing written whole: the whole limit passes.
  std::ofstream open_only(folder / "seg-open.ts");
  EXPECT_EQ(clock.WaitForFiles(folder.Path(), 50ms, {}), 50ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_THROW(clock.WaitForFiles(folder.Path(), 60s, stop.get_token()), host::OperationCancelled);
  // A folder that cannot be watched: the whole limit, as a plain wait.
  EXPECT_EQ(clock.WaitForFiles(folder / "missing", 30ms, {}), 30ms);
}

}  // namespace
}  // namespace morvanta::live
