/*
 * Tests a path in three steps, regular file, trial opening and size, and closes the file again on
 * return.
 */
#include "cached_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files.h"

CachedFileState OpenCachedFile(const std::wstring& path, uint64_t* size) {
  const std::filesystem::path native(NativePath(path));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(native, ec)) return CachedFileState::kNoFile;
  std::ifstream file(native, std::ios::binary);
  if (!file.is_open()) return CachedFileState::kNoFile;
  const uintmax_t bytes = std::filesystem::file_size(native, ec);
  if (ec) return CachedFileState::kNoSize;
  // Written only on success; otherwise the caller's variable keeps its old value.
  if (size) *size = bytes;
  return CachedFileState::kReadable;
}
