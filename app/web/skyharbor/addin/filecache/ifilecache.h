// The file cache add-in's second interface and its factory.
//
// The cache keeps an index (cache.txt in the base folder) of the documents
// that lie in <base>/FileCache/, most recently used first, and holds their
// total size to a byte budget by deleting the least recently used files.
// Callers reach it through the add-in manager: FindModule
// ("AddinModule_FileCache"), then QueryInterface for IFileCache.
//
// Every method may be called from any thread; one lock inside serialises
// them. Texts are compared letter for letter, case included. A null text
// counts as empty.
#pragma once

#include "platform/com.h"
#include "skyhaven/addin.h"

// Results of Lookup besides S_OK and E_FAIL.
constexpr HRESULT FILECACHE_FILE_GONE = -3;      // listed, but its file has gone: entry dropped
constexpr HRESULT FILECACHE_OTHER_VERSION = -4;  // listed with another stamp: nothing changed

struct IFileCache : IUnknown {
  static constexpr IID iid{0x931DE077, 0x3C68, 0x4559, {0xA3, 0xEE, 0xDE, 0x94, 0xD7, 0x7C, 0xCB, 0x3A}};

  // Reads cache.txt and appends its entries behind those already listed;
  // entries whose file is missing are dropped. Nothing is evicted before
  // the next SetPinnedFiles or Add: at start the pinned files are not known
  // yet. E_FAIL (nothing changed) when cache.txt cannot be opened.
  virtual HRESULT Load() = 0;
  // Replaces cache.txt with the current list. E_FAIL when it cannot be
  // written; the previous cache.txt is then left as it was.
  virtual HRESULT Save() = 0;
  // Byte budget; takes effect at the next Add.
  virtual HRESULT SetMaxSize(int bytes) = 0;
  // cache.txt lies in `path`, the files in `path`/FileCache/.
  virtual HRESULT SetBaseDir(const wchar_t* path) = 0;
  // Drops every entry; with deleteFiles also deletes the files and saves,
  // keeping pinned files and their entries.
  virtual HRESULT Clear(BOOL deleteFiles) = 0;
  // S_OK: listed with this stamp and its file is there (moved to the front);
  // FILECACHE_FILE_GONE, FILECACHE_OTHER_VERSION, or E_FAIL when the name
  // is not listed.
  virtual HRESULT Lookup(const wchar_t* filename, const wchar_t* lastmodified) = 0;
  // Lists the file `filename` of the files folder at the front, replacing
  // an entry of that name, then evicts least recently used entries beyond
  // the budget (never the one just added) and saves. E_FAIL when the file
  // cannot be opened (the previous entry of that name is then gone too), or
  // when a text could not be stored (a line feed anywhere, a file name that
  // is not a plain name inside the files folder); those leave all as it was.
  virtual HRESULT Add(const wchar_t* filename, const wchar_t* username, const wchar_t* lastmodified) = 0;
  // Drops the entry and deletes the file of that name whether or not it was
  // listed; saves. E_FAIL when no entry was listed.
  virtual HRESULT Remove(const wchar_t* filename) = 0;
  // Drops every entry of that user and deletes its files; saves.
  virtual HRESULT RemoveByUser(const wchar_t* username) = 0;
  // The files that eviction and Clear(TRUE) must keep: the containers of
  // uploads that have not reached the server yet, whose only copy they are.
  // `names` is the whole set, one name per line ('\n' between names); it
  // replaces the set given before, and evicts what the budget no longer
  // holds (saving when it did). Remove and RemoveByUser still delete a
  // pinned file: their callers mean that file. Entries stay listed and
  // counted, so a cache whose pinned files exceed the budget stays over it
  // until they are unpinned.
  virtual HRESULT SetPinnedFiles(const wchar_t* names) = 0;
};

// Creates the add-in with one reference for the caller. E_FAIL when the
// object cannot be made.
HRESULT CreateFileCache(IAddinModule** out);
