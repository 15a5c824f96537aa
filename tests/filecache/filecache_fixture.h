// Shared pieces of the file cache tests: a private base folder per test,
// files of given sizes in its FileCache folder, a cache pointed at it, and
// an independent writer of cache.txt bytes (Python's UTF-16 codec).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/web/skyharbor/addin/filecache/filecache.h"
#include "platform/bstr.h"
#include "platform/com.h"
#include "platform/text.h"

namespace filecache_test {

namespace fs = std::filesystem;

// create_directory answers false without an error when the name already exists, so a clash with
// another run just draws a new random number. Only a folder this very call created is returned, so
// no two callers share one.
inline fs::path MakeTempDir(const char* tag) {
  std::random_device rd;
  for (;;) {
    fs::path dir = fs::temp_directory_path() / (std::string("sh-filecache-") + tag + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
  }
}

// Keeps the log's named mutex and any user folder out of the real user's
// folders, once for the whole test program.
class PrivateFoldersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    m_dir = MakeTempDir("env");
    fs::create_directories(m_dir / "runtime");
    // Replace sets the mode to exactly 0700, dropping whatever group and other bits the umask had
    // left.
    fs::permissions(m_dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // The final 1 overwrites values inherited from the shell, which would otherwise win.
    // GoogleTest runs this SetUp before the first test's own, so tests see these paths from the
    // start.
    setenv("SKYHARBOR_RUNTIME_DIR", (m_dir / "runtime").c_str(), 1);
    setenv("SKYHARBOR_USER_DIR", (m_dir / "user").c_str(), 1);
    setenv("SKYHARBOR_APPDATA_DIR", (m_dir / "appdata").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

 private:
  fs::path m_dir;
};

// The initializer registers the environment during static initialization, so including the header
// is enough. Being an inline variable, it is one object across all sources that include it, and
// the environment is added once. GoogleTest owns the pointer and deletes it.
inline const bool kEnvironmentRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new PrivateFoldersEnvironment);
  return true;
}();

// A file that can't be opened reads as an empty string, the same as an empty file; use HasFile or
// fs::exists to tell them apart.
inline std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a Python program (standard library only); fails the test when it fails.
inline void RunPython(const std::string& program, const fs::path& scratch) {
  const fs::path script = scratch / "gen.py";
  WriteBytes(script, program);
  const std::string command = "python3 '" + script.string() + "'";
  // ASSERT_EQ returns from this helper only. A caller that can't go on without the output must
  // check HasFatalFailure() itself.
  ASSERT_EQ(std::system(command.c_str()), 0) << program;
}

// A frame that records route registrations and answers a root folder.
class FakeFrame : public ComObject<IWebSvrFrm> {
 public:
  struct Route {
    std::string uri;
    WebSvrHandler handler;
    void* context;
  };
  HRESULT Init() override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT RegisterHandler(const char* uri, WebSvrHandler handler, void* context) override {
    // A refused route isn't recorded, while those registered before it stay in m_routes. With
    // m_failOn left empty, every non-empty uri is accepted.
    if (m_failOn == uri) return E_OUTOFMEMORY;
    m_routes.push_back({uri, handler, context});
    return S_OK;
  }
  HRESULT Poll(int) override { return S_OK; }
  HRESULT GetRootPath(BSTR* path) override {
    // With no root set, the call fails and leaves *path untouched; otherwise the caller owns the
    // new BSTR.
    if (m_root.empty()) return E_FAIL;
    *path = SysAllocString(m_root.c_str());
    return S_OK;
  }

  std::wstring m_root;
  std::string m_failOn;
  std::vector<Route> m_routes;
};

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_base = MakeTempDir("base");
    fs::create_directory(FilesDir());
    ASSERT_EQ(CreateFileCache(&m_module), S_OK);
    ASSERT_EQ(m_module.QueryInterface(&m_cache), S_OK);
    m_cache->SetBaseDir(m_base.wstring().c_str());
  }
  // Both references are dropped before the folder is deleted, so the fixture no longer holds the
  // cache when its files go.
  void TearDown() override {
    m_cache.Release();
    m_module.Release();
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }

  fs::path FilesDir() const { return m_base / "FileCache"; }
  fs::path IndexPath() const { return m_base / "cache.txt"; }
  fs::path CachedPath(const std::wstring& name) const { return FilesDir() / WideToUtf8(name); }

  // A cached file of `size` bytes.
  void MakeFile(const std::wstring& name, size_t size) { WriteBytes(CachedPath(name), std::string(size, 'x')); }
  bool HasFile(const std::wstring& name) const { return fs::exists(CachedPath(name)); }

  // A set, because directory iteration has no defined order; subfolders would be listed too.
  std::set<std::wstring> FilesOnDisk() const {
    std::set<std::wstring> names;
    for (const auto& item : fs::directory_iterator(FilesDir())) names.insert(Utf8ToWide(item.path().filename().string()));
    return names;
  }

  // The cast is unchecked and relies on CreateFileCache having made a CFileCache. Use it only
  // between SetUp and TearDown.
  CFileCache* Impl() const { return static_cast<CFileCache*>(m_module.get()); }

  std::list<CacheEntry> Entries() const {
    std::list<CacheEntry> entries;
    Impl()->Snapshot(&entries, nullptr);
    return entries;
  }
  // Keeps the order and any duplicates of the snapshot, unlike FilesOnDisk, so tests can check
  // entry order.
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    for (const CacheEntry& entry : Entries()) names.push_back(entry.filename);
    return names;
  }
  uint64_t Used() const {
    uint64_t used = 0;
    Impl()->Snapshot(nullptr, &used);
    return used;
  }

  fs::path m_base;
  CComPtr<IAddinModule> m_module;
  CComPtr<IFileCache> m_cache;
};

}  // namespace filecache_test
