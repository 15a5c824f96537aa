// Opening a cached file the way the cache needs it.
//
// The cache asks two things of a file in its files folder: can it be opened
// for reading, and how large is it. On Windows opening a folder as a file
// fails; here it would succeed, so only regular files (symbolic links
// followed) count as openable.
#pragma once

#include <cstdint>
#include <string>

enum class CachedFileState {
  kReadable,  // opened for reading, size known
  kNoFile,    // missing, not a regular file, or not readable
  kNoSize,    // opened, but its size could not be taken
};

// `size` (may be null) receives the size in bytes when kReadable.
CachedFileState OpenCachedFile(const std::wstring& path, uint64_t* size);
