/*
 * Turns the cache list into the bytes of cache.txt and back, and holds the rules for texts that
 * may enter it. On reading, Feed cuts the bytes into lines and TakeLine hands every third one on
 * as a finished entry.
 */
#include "cache_index.h"

#include "platform/text.h"

bool IsIndexLine(std::wstring_view text) { return text.find(L'\n') == std::wstring_view::npos; }

bool IsPlainCacheName(std::wstring_view name) {
  if (name.empty() || !IsIndexLine(name)) return false;
  // The explicit length 3 brings the NUL into the set; a view of the bare literal would end before
  // it.
  if (name.find_first_of(std::wstring_view(L"/\\\0", 3)) != std::wstring_view::npos) return false;
  return name.find(L"..") == std::wstring_view::npos;
}

std::string EncodeCacheIndex(const std::list<CacheEntry>& entries) {
  std::wstring text;
  for (const CacheEntry& entry : entries) {
    text += entry.filename;
    text += L'\n';
    text += entry.lastmodified;
    text += L'\n';
    text += entry.username;
    text += L'\n';
  }
  return WideToUtf16LE(text);
}

void CacheIndexReader::Feed(std::string_view bytes) {
  m_pending.append(bytes);
  size_t start = 0;
  size_t pos = m_scanned;
  // Only whole code units: an odd last byte waits for the next piece.
  for (; pos + 1 < m_pending.size(); pos += 2) {
    // Stepping by whole units matters: the units 0A41 0100 are stored as 41 0A 00 01, whose middle
    // bytes are no line feed.
    if (m_pending[pos] == '\n' && m_pending[pos + 1] == '\0') {
      TakeLine(std::string_view(m_pending).substr(start, pos - start));
      start = pos + 2;
    }
  }
  m_pending.erase(0, start);
  // The rest now starts at offset 0, so the scan position moves down with it and the next piece
  // resumes there.
  m_scanned = pos - start;
}

void CacheIndexReader::TakeLine(std::string_view bytes) {
  m_lines[m_lineCount++] = Utf16LEToWide(bytes);
  if (m_lineCount < 3) return;
  m_lineCount = 0;
  CacheEntry entry;
  entry.filename = std::move(m_lines[0]);
  entry.lastmodified = std::move(m_lines[1]);
  entry.username = std::move(m_lines[2]);
  m_sink(std::move(entry));
}
