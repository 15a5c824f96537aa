/*
 * Sets glibc malloc's mapping threshold and trims its heap on request.
 */
#include "platform/heap.h"

#include <malloc.h>

void KeepLargeBlocksMapped() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void ReturnFreeMemory() { malloc_trim(0); }
