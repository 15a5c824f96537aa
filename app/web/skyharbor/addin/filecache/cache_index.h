// The cache entry and the stored form of the index, cache.txt.
//
// cache.txt is UTF-16LE without byte-order mark or terminating zero. Each
// entry, most recently used first, is three lines: file name, modification
// stamp, user name; each line ends with one line feed (0A 00) and nothing
// else (a carriage return before it belongs to the text). An empty index is
// an empty file.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>

struct CacheEntry {
  std::wstring filename;
  std::wstring username;
  std::wstring lastmodified;
  uint32_t size = 0;  // low 32 bits of the file's size when it was added
};

// Whether `text` can be stored as one line of cache.txt.
bool IsIndexLine(std::wstring_view text);
// Whether `name` names a file directly inside the files folder: not empty,
// no line feed, no NUL, no '/' or '\', no "..". A damaged index must never
// reach a file outside the cache folder.
bool IsPlainCacheName(std::wstring_view name);

// The bytes of cache.txt for `entries` in list order.
std::string EncodeCacheIndex(const std::list<CacheEntry>& entries);

// Cuts the bytes of cache.txt, fed in pieces of any size, into entries.
// Lines are split on whole UTF-16 code units and decoded only when
// complete, so a character (or a surrogate pair, or a code unit) that
// straddles two pieces comes out whole. Entries carry no size: the caller
// measures the file. A group cut short by the end of the file, and a last
// line without a line feed, are never delivered.
class CacheIndexReader {
 public:
  using EntrySink = std::function<void(CacheEntry&& entry)>;
  explicit CacheIndexReader(EntrySink sink) : m_sink(std::move(sink)) {}

  void Feed(std::string_view bytes);

 private:
  void TakeLine(std::string_view bytes);

  EntrySink m_sink;
  std::string m_pending;  // bytes after the last line feed
  size_t m_scanned = 0;   // even offset in m_pending up to which no line feed lies
  std::wstring m_lines[3];
  int m_lineCount = 0;
};
