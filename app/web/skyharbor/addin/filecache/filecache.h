// CFileCache: the file cache add-in, "AddinModule_FileCache".
//
// One list lock guards the entry list, the byte count and every read or
// write of cache.txt, and is held while cached files are deleted, so the
// index and the files agree whenever the lock is free. No other add-in's
// lock is ever taken under it.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "cache_index.h"
#include "ifilecache.h"
#include "platform/sync.h"
#include "skyhaven/addin.h"
#include "skyhaven/websvr.h"

class CFileCache : public ComObject<IAddinModule, IFileCache> {
 public:
  static constexpr uint32_t kDefaultMaxSize = 268435456;  // 256 MiB

  CFileCache() = default;
  CFileCache(const CFileCache&) = delete;
  CFileCache& operator=(const CFileCache&) = delete;

  // IAddinModule
  HRESULT GetName(BSTR* name) override;
  HRESULT Init(IWebSvrFrm* frame, IAddinMgr* manager) override;
  HRESULT Uninit() override;
  HRESULT IsBusy(int* busy) override;

  // IFileCache
  HRESULT Load() override;
  HRESULT Save() override;
  HRESULT SetMaxSize(int bytes) override;
  HRESULT SetBaseDir(const wchar_t* path) override;
  HRESULT Clear(BOOL deleteFiles) override;
  HRESULT Lookup(const wchar_t* filename, const wchar_t* lastmodified) override;
  HRESULT Add(const wchar_t* filename, const wchar_t* username, const wchar_t* lastmodified) override;
  HRESULT Remove(const wchar_t* filename) override;
  HRESULT RemoveByUser(const wchar_t* username) override;
  HRESULT SetPinnedFiles(const wchar_t* names) override;

  // The list, most recently used first, and the bytes it counts, taken
  // together under the list lock.
  void Snapshot(std::list<CacheEntry>* entries, uint64_t* used);

  // Route handlers; `context` is the CFileCache.
  static HRESULT OnGetFileCacheList(IWebSvrOperator* op, void* context);
  static HRESULT OnClear(IWebSvrOperator* op, void* context);

 private:
  enum class Where { kFront, kBack };

  HRESULT AddFile(CacheEntry entry, Where where);
  HRESULT Evict();
  HRESULT RemoveEntry(const std::wstring& filename);
  void DropEntry(std::list<CacheEntry>::iterator it);
  void DeleteCachedFile(const std::wstring& filename);
  std::list<CacheEntry>::iterator FindEntry(const std::wstring& filename);
  std::wstring CachedFilePath(const std::wstring& filename) const;
  std::wstring IndexPath() const;

  CCriticalSection m_csList;
  std::list<CacheEntry> m_entries;  // most recently used first
  // The sum of the entries' sizes. 64 bits: an entry kept over the budget
  // plus a new one must not wrap around and hide the excess.
  uint64_t m_used = 0;
  uint32_t m_maxSize = kDefaultMaxSize;
  std::set<std::wstring> m_pinned;  // never evicted nor cleared
  std::wstring m_indexDir;  // ends with '/'
  std::wstring m_filesDir;  // ends with '/'
};
