// Heap blocks for documents read into memory (container payloads, decoded
// documents, archive entries).
//
// Every such block comes from here so that the largest single request can
// be observed: a damaged file must never make the readers allocate by a
// size it merely declares. Blocks are released with free (AesFileBuffer).
#pragma once

#include <cstddef>

void* DocAlloc(size_t size);                 // at least one byte; null on failure
void* DocRealloc(void* block, size_t size);  // null on failure, block kept
// The largest size requested since the last reset, across all threads.
size_t LargestDocAllocation();
void ResetLargestDocAllocation();
