// The cost of keeping a run's libav lines: plain lines, lines holding provider addresses (cut to
// their log form on the way in) and progress lines (rejected before the buffer's lock).
#include <benchmark/benchmark.h>

#include "media/ffmpeg_log_buffer.h"

namespace {

using morvanta::media::FFmpegLogBuffer;

void BM_AddPlainLine(benchmark::State& state) {
  FFmpegLogBuffer buffer;
  const std::string line = "[h264 @ 0x55d0c0a1b2c0] non-existing PPS 0 referenced";
  for (auto _ : state) buffer.Add(line);
}
BENCHMARK(BM_AddPlainLine);

void BM_AddLineWithProviderAddress(benchmark::State& state) {
  FFmpegLogBuffer buffer;
  const std::string line =
      "[hls @ 0x55d0c0a1b2c0] Opening 'http://provider.example:8080/live/someuser/somepassword/123456.ts' for reading";
  for (auto _ : state) buffer.Add(line);
}
BENCHMARK(BM_AddLineWithProviderAddress);

void BM_RejectProgressLine(benchmark::State& state) {
  FFmpegLogBuffer buffer;
  const std::string line = "frame=  250 fps= 25 q=-1.0 size=    2048kB time=00:00:10.00 bitrate=1677.7kbits/s";
  for (auto _ : state) buffer.Add(line);
}
BENCHMARK(BM_RejectProgressLine);

}  // namespace

BENCHMARK_MAIN();
