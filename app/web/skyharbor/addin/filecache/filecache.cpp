#include "filecache.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "cached_file.h"
#include "platform/bstr.h"
#include "platform/files.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"

namespace {

constexpr size_t kReadPiece = 4096;

std::wstring TextOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// The temporary copy of cache.txt that a save writes before its rename.
bool IsIndexLeftover(std::string_view name) {
  return name.size() == sizeof("cache.txt.tmp.XXXXXX") - 1 && name.starts_with("cache.txt") &&
         EndsWithTempSuffix(name, ".tmp.");
}

}  // namespace

HRESULT CreateFileCache(IAddinModule** out) {
  if (out == nullptr) return E_POINTER;
  CFileCache* cache = new (std::nothrow) CFileCache();
  if (cache == nullptr) return E_FAIL;
  cache->AddRef();
  *out = static_cast<IAddinModule*>(cache);
  return S_OK;
}

HRESULT CFileCache::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = SysAllocString(L"AddinModule_FileCache");
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFileCache::Init(IWebSvrFrm* frame, IAddinMgr* manager) {
  HRESULT hr = S_OK;
  {
    CComBSTR bstrRoot;
    ERROR_CHECK_BOOLEX(frame != nullptr);
    ERROR_CHECK_BOOLEX(SUCCEEDED(frame->GetRootPath(&bstrRoot)) && !bstrRoot.IsNull());
    SetBaseDir(bstrRoot);
    // A save cut short by a crash leaves its temporary copy; nothing else
    // would ever remove it.
    const int nRemoved = DeleteMatchingFiles(std::wstring(bstrRoot.str()) + L"/", IsIndexLeftover);
    if (nRemoved > 0) SH_LOG(4, L"FileCache %d temporary copies of cache.txt removed", nRemoved);
    {
      CAutoLock lock(m_csList);
      m_maxSize = kDefaultMaxSize;
      m_used = 0;
    }
    // No cache.txt yet is the normal first start.
    Load();
    hr = frame->RegisterHandler("/filecache/_get_filecachelist", &CFileCache::OnGetFileCacheList, this);
    ERROR_CHECK_COM(hr);
    hr = frame->RegisterHandler("/filecache/_clear", &CFileCache::OnClear, this);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  return hr;
}

// The entries stay listed: the destructor drops them without touching files.
HRESULT CFileCache::Uninit() { return S_OK; }

HRESULT CFileCache::IsBusy(int* busy) {
  if (busy == nullptr) return E_POINTER;
  *busy = 0;
  return S_OK;
}

HRESULT CFileCache::Load() {
  CAutoLock lock(m_csList);
  const std::wstring strIndexPath = IndexPath();
  if (OpenCachedFile(strIndexPath, nullptr) == CachedFileState::kNoFile) return E_FAIL;
  std::ifstream file(NativePath(strIndexPath), std::ios::binary);
  if (!file.is_open()) return E_FAIL;

  CacheIndexReader reader([this](CacheEntry&& entry) {
    if (!IsPlainCacheName(entry.filename)) {
      SH_LOG(5, L"FileCache drops an entry whose name leaves the cache folder: %s", entry.filename.c_str());
      return;
    }
    // Add keeps one entry per name; a second one would count the file twice
    // and its eviction would delete the file the first one still lists.
    if (FindEntry(entry.filename) != m_entries.end()) {
      SH_LOG(5, L"FileCache drops a second entry of %s", entry.filename.c_str());
      return;
    }
    AddFile(std::move(entry), Where::kBack);
  });
  char buffer[kReadPiece];
  while (file) {
    file.read(buffer, sizeof(buffer));
    const std::streamsize got = file.gcount();
    if (got <= 0) break;
    reader.Feed(std::string_view(buffer, static_cast<size_t>(got)));
  }
  return S_OK;
}

HRESULT CFileCache::Save() {
  HRESULT hr = S_OK;
  {
    CAutoLock lock(m_csList);
    ERROR_CHECK_BOOLEX(WriteFileAtomic(IndexPath(), EncodeCacheIndex(m_entries), 0600));
  }
Exit0:
  return hr;
}

HRESULT CFileCache::SetMaxSize(int bytes) {
  CAutoLock lock(m_csList);
  m_maxSize = static_cast<uint32_t>(bytes);
  return S_OK;
}

HRESULT CFileCache::SetBaseDir(const wchar_t* path) {
  CAutoLock lock(m_csList);
  const std::wstring strBase = TextOrEmpty(path);
  m_indexDir = strBase + L"/";
  m_filesDir = strBase + L"/FileCache/";
  return S_OK;
}

HRESULT CFileCache::Clear(BOOL deleteFiles) {
  CAutoLock lock(m_csList);
  if (!deleteFiles) {
    m_entries.clear();
    m_used = 0;
    return S_OK;
  }
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    if (!m_pinned.count(it->filename)) {
      DeleteCachedFile(it->filename);
      DropEntry(it);
    }
    it = next;
  }
  Save();
  return S_OK;
}

HRESULT CFileCache::Lookup(const wchar_t* filename, const wchar_t* lastmodified) {
  CAutoLock lock(m_csList);
  auto it = FindEntry(TextOrEmpty(filename));
  if (it == m_entries.end()) return E_FAIL;
  if (it->lastmodified != TextOrEmpty(lastmodified)) return FILECACHE_OTHER_VERSION;

  HRESULT hr = S_OK;
  if (OpenCachedFile(CachedFilePath(it->filename), nullptr) == CachedFileState::kNoFile) {
    DropEntry(it);
    hr = FILECACHE_FILE_GONE;
  } else {
    m_entries.splice(m_entries.begin(), m_entries, it);
  }
  Save();
  return hr;
}

HRESULT CFileCache::Add(const wchar_t* filename, const wchar_t* username, const wchar_t* lastmodified) {
  HRESULT hr = S_OK;
  {
    CacheEntry entry;
    entry.filename = TextOrEmpty(filename);
    entry.username = TextOrEmpty(username);
    entry.lastmodified = TextOrEmpty(lastmodified);
    // A line feed would shift every later entry of cache.txt by one line.
    ERROR_CHECK_BOOLEX(IsPlainCacheName(entry.filename));
    ERROR_CHECK_BOOLEX(IsIndexLine(entry.username));
    ERROR_CHECK_BOOLEX(IsIndexLine(entry.lastmodified));

    CAutoLock lock(m_csList);
    RemoveEntry(entry.filename);
    hr = AddFile(std::move(entry), Where::kFront);
    Save();
  }
Exit0:
  return hr;
}

HRESULT CFileCache::Remove(const wchar_t* filename) {
  CAutoLock lock(m_csList);
  const std::wstring strFileName = TextOrEmpty(filename);
  const HRESULT hr = RemoveEntry(strFileName);
  DeleteCachedFile(strFileName);
  Save();
  return hr;
}

HRESULT CFileCache::RemoveByUser(const wchar_t* username) {
  CAutoLock lock(m_csList);
  const std::wstring strUserName = TextOrEmpty(username);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    if (it->username == strUserName) {
      DeleteCachedFile(it->filename);
      DropEntry(it);
    }
    it = next;
  }
  Save();
  return S_OK;
}

HRESULT CFileCache::SetPinnedFiles(const wchar_t* names) {
  std::vector<std::wstring> pieces;
  SplitString(names, L'\n', &pieces);
  std::set<std::wstring> pinned;
  for (std::wstring& piece : pieces) {
    if (!piece.empty()) pinned.insert(std::move(piece));
  }
  CAutoLock lock(m_csList);
  m_pinned.swap(pinned);
  // Evictions that Load or earlier pins held back happen now.
  const size_t nBefore = m_entries.size();
  Evict();
  if (m_entries.size() != nBefore) Save();
  return S_OK;
}

void CFileCache::Snapshot(std::list<CacheEntry>* entries, uint64_t* used) {
  CAutoLock lock(m_csList);
  if (entries) *entries = m_entries;
  if (used) *used = m_used;
}

HRESULT CFileCache::AddFile(CacheEntry entry, Where where) {
  const std::wstring strPath = CachedFilePath(entry.filename);
  uint64_t qwSize = 0;
  switch (OpenCachedFile(strPath, &qwSize)) {
    case CachedFileState::kNoFile:
      WriteLog(5, __FILE__, __LINE__, L"%s--MSG:%s", L"ERROR_CHECK_BOOLEX:INVALID_HANDLE_VALUE != hFile",
               strPath.c_str());
      return E_FAIL;
    case CachedFileState::kNoSize:
      WriteLog(5, __FILE__, __LINE__, L"%s", L"ERROR_CHECK_BOOLEX:INVALID_FILE_SIZE != dwSize");
      return E_FAIL;
    case CachedFileState::kReadable:
      break;
  }
  entry.size = static_cast<uint32_t>(qwSize);
  m_used += entry.size;
  if (where == Where::kBack) {
    // Load: evicting here could delete the container of a pending upload
    // before its owner has pinned it. SetPinnedFiles or the next Add evicts.
    m_entries.push_back(std::move(entry));
    return S_OK;
  }
  m_entries.push_front(std::move(entry));
  return Evict();
}

// Least recently used first, skipping pinned files and the front entry,
// even when it alone is over the budget: it is the one just added, whose
// caller is about to read the file (a finished download, an upload in
// progress). It goes first at the next Add instead. When only kept entries
// remain, the cache stays over its budget.
HRESULT CFileCache::Evict() {
  auto it = m_entries.end();
  while (m_used > m_maxSize) {
    if (m_entries.empty()) {
      m_used = 0;
      return E_FAIL;
    }
    if (it == m_entries.begin()) break;
    auto victim = std::prev(it);
    if (victim == m_entries.begin() || m_pinned.count(victim->filename)) {
      it = victim;
      continue;
    }
    DeleteCachedFile(victim->filename);
    DropEntry(victim);
    SH_LOG(4, L"FileCache Pop File");
  }
  return S_OK;
}

HRESULT CFileCache::RemoveEntry(const std::wstring& filename) {
  auto it = FindEntry(filename);
  if (it == m_entries.end()) return E_FAIL;
  DropEntry(it);
  return S_OK;
}

void CFileCache::DropEntry(std::list<CacheEntry>::iterator it) {
  m_used -= std::min<uint64_t>(m_used, it->size);
  m_entries.erase(it);
}

void CFileCache::DeleteCachedFile(const std::wstring& filename) {
  // Whatever a caller names, only files directly in the files folder go.
  if (!IsPlainCacheName(filename)) return;
  DeleteFileW(CachedFilePath(filename));
}

std::list<CacheEntry>::iterator CFileCache::FindEntry(const std::wstring& filename) {
  return std::find_if(m_entries.begin(), m_entries.end(),
                      [&](const CacheEntry& entry) { return entry.filename == filename; });
}

std::wstring CFileCache::CachedFilePath(const std::wstring& filename) const { return m_filesDir + filename; }

std::wstring CFileCache::IndexPath() const { return m_indexDir + L"cache.txt"; }
