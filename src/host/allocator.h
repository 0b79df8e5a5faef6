#pragma once
// The memory allocator's set-up for this process.

namespace morvanta::host {

// The allocator keeps at most a few arenas, whatever the number of threads. By default every
// thread that allocates while the others hold their arenas gets one of its own (up to eight per
// core), and each keeps the memory freed into it: a server whose copies and workers come and go
// would hold many megabytes per thread it ever had. Call once at start-up, before threads start.
void LimitAllocatorArenas();

}  // namespace morvanta::host
