// Reading one provider list whose elements are as small as they can be ("[0,0,...]", 100 MB by
// default): wall time, element index size and peak resident memory above the body, against the
// sync's memory target (largest reply + 64 MB).
//
//   sync_list_bench [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "providers/sync_list.h"
#include "support/process_status.h"

using namespace morvanta;

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  // An element takes two bytes, the digit and the comma or bracket after it, so 100 MB gives
  // 104,857,600 / 2 = 52,428,800 elements.
  const std::size_t elements = (megabytes << 20) / 2;
  providers::PaddedBody body;
  body.Reserve(2 * elements + 2);
  char* out = body.Spare(2 * elements + 2);
  out[0] = '[';
  for (std::size_t i = 0; i < elements; ++i) {
    out[1 + 2 * i] = '0';
    out[2 + 2 * i] = i + 1 < elements ? ',' : ']';
  }
  body.Commit(2 * elements + 1);
  // The baseline is read after the body has been written, so its pages are already resident and
  // not charged to the reader. Resetting the peak comes next, so that VmHWM covers the read and
  // not the filling.
  const long before_kib = testing::ProcessStatusKib("VmRSS");
  testing::ResetPeakResident();

  const auto start = std::chrono::steady_clock::now();
  const providers::SyncList list = providers::SyncList::Read(std::move(body));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto walk_start = std::chrono::steady_clock::now();
  std::size_t objects = 0;
  // The sum is printed below, which keeps the compiler from dropping the lookups being timed.
  for (std::size_t i = 0; i < list.size(); ++i) objects += list.IsObject(i);
  const double walk_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - walk_start).count() /
                         static_cast<double>(list.size());

  const double above_body_mb = static_cast<double>(testing::ProcessStatusKib("VmHWM") - before_kib) / 1024.0;
  if (list.is_list()) {
    std::printf("list: %zu MB, %zu elements (%zu objects), read in %.3f s\n", megabytes, list.size(), objects, seconds);
    std::printf("one element looked up in %.1f ns on average\n", walk_ns);
  } else {
    std::printf("list: %zu MB, %zu elements: refused as garbage (more than %zu) in %.3f s\n", megabytes, elements,
                providers::SyncList::kMaxElements, seconds);
  }
  std::printf("element index: %.1f MB; peak above the body: %.1f MB (target: at most 64 MB)\n",
              static_cast<double>(list.IndexBytes()) / (1024.0 * 1024.0), above_body_mb);
  // The exit status rests on memory alone: a list refused as garbage still gives 0 when the peak
  // stays within 64 MB, and the times are only printed.
  return above_body_mb <= 64.0 ? 0 : 1;
}
