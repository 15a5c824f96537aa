// What the programs ask of the C library's allocator (glibc malloc) so that
// memory a burst of large data took goes back to the system afterwards.
//
// glibc raises its mapping threshold after the first large block is freed,
// so later large blocks come from the heap and stay there; and freed small
// blocks stay in the heap (and in the per-thread arenas) until trimmed.
#pragma once

// Blocks of 128 KiB and more are mapped of their own and unmapped when
// freed, for the rest of the process. Call once at start.
void KeepLargeBlocksMapped();
// Gives the free pages of every arena back to the system (malloc_trim).
// Costs a walk over the heap: call after a large amount was freed, not on
// every small change.
void ReturnFreeMemory();
