#include "host/allocator.h"

#include <malloc.h>

namespace morvanta::host {

void LimitAllocatorArenas() {
  // Two: the threads that run at once are mostly waiting on sockets, and contention on two
  // arenas was not measurable in the proxy's benchmark.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace morvanta::host
