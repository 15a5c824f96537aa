// Behaviour of the cache: lookups, the budget, removal, clearing, what Add
// refuses, what Load drops, and the add-in's start.
#include <utility>

#include "filecache_fixture.h"

namespace filecache_test {
namespace {

using Names_ = std::vector<std::wstring>;

// Load answers E_FAIL when there is no cache.txt, but leaves the cache usable and empty. Neither
// that nor a lookup of an unknown name may create the index, so its absence is checked last.
TEST_F(FileCacheTest, NoIndexAndNoFiles) {
  EXPECT_EQ(m_cache->Load(), E_FAIL);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(m_cache->Lookup(L"a", L"t"), E_FAIL);
  EXPECT_FALSE(fs::exists(IndexPath()));
}

// A lookup with the same name and stamp is a hit, moves the entry to the front and saves. The same
// name with another stamp answers FILECACHE_OTHER_VERSION, an unknown name E_FAIL, and neither
// touches the order or the disk.
TEST_F(FileCacheTest, LookupHitMovesToFrontOtherVersionChangesNothing) {
  MakeFile(L"a", 1);
  MakeFile(L"b", 2);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t1"), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"u", L"t1"), S_OK);
  EXPECT_EQ(Names(), (Names_{L"b", L"a"}));

  EXPECT_EQ(m_cache->Lookup(L"a", L"t1"), S_OK);
  EXPECT_EQ(Names(), (Names_{L"a", L"b"}));
  // The index is written most recently used first, so a file starting with "a" and a line feed
  // shows that the hit also saved the new order, not only changed it in memory.
  const std::string saved = ReadBytes(IndexPath());
  EXPECT_EQ(saved.substr(0, 4), std::string("a\0\n\0", 4));

  fs::remove(IndexPath());  // a -4 must not save
  EXPECT_EQ(m_cache->Lookup(L"b", L"t2"), FILECACHE_OTHER_VERSION);
  EXPECT_EQ(m_cache->Lookup(L"B", L"t1"), E_FAIL);  // case counts
  EXPECT_EQ(Names(), (Names_{L"a", L"b"}));
  EXPECT_FALSE(fs::exists(IndexPath()));
}

// The list can be out of step with the folder. A lookup that matches the entry but finds no file
// drops the entry, takes its 7 bytes off the count (12 becomes 5) and saves. The second lookup
// then finds no entry at all, hence the different result.
TEST_F(FileCacheTest, FileDeletedBehindTheCachesBack) {
  MakeFile(L"a", 7);
  MakeFile(L"b", 5);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"u", L"t"), S_OK);
  fs::remove(CachedPath(L"a"));

  EXPECT_EQ(m_cache->Lookup(L"a", L"t"), FILECACHE_FILE_GONE);
  EXPECT_EQ(Names(), Names_{L"b"});
  EXPECT_EQ(Used(), 5u);
  // Each entry is file name, stamp and user name, every one closed by a line feed in UTF-16LE: six
  // units, 12 bytes. The length is passed because the literal contains NUL bytes, where
  // std::string would otherwise stop.
  EXPECT_EQ(ReadBytes(IndexPath()), std::string("b\0\n\0t\0\n\0u\0\n\0", 12));
  EXPECT_EQ(m_cache->Lookup(L"a", L"t"), E_FAIL);
}

// Budget 100 bytes. Files are added in order; the expected list is most
// recently used first, and every file not listed must be gone from disk.
TEST_F(FileCacheTest, BudgetEvictsLeastRecentlyUsed) {
  // In "evicts as many as needed" the first three files make 90 bytes and d brings 160. Dropping a
  // leaves 130, dropping b leaves 100, and there eviction stops, since a total equal to the budget
  // is allowed.
  const struct {
    const char* what;
    std::vector<std::pair<std::wstring, size_t>> adds;
    Names_ kept;
    uint64_t used;
  } cases[] = {
      {"exactly at the budget", {{L"a", 40}, {L"b", 60}}, {L"b", L"a"}, 100},
      {"one byte over", {{L"a", 40}, {L"b", 60}, {L"c", 1}}, {L"c", L"b"}, 61},
      {"evicts as many as needed", {{L"a", 30}, {L"b", 30}, {L"c", 30}, {L"d", 70}}, {L"d", L"c"}, 100},
      {"new file over the budget stays alone", {{L"a", 40}, {L"b", 30}, {L"c", 150}}, {L"c"}, 150},
      {"and goes at the next add", {{L"a", 40}, {L"c", 150}, {L"d", 10}}, {L"d"}, 10},
      {"empty file", {{L"a", 100}, {L"z", 0}}, {L"z", L"a"}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Deletes the files of the previous case as well as its entries. Otherwise leftovers would
    // show up in the comparison with the folder below.
    ASSERT_EQ(m_cache->Clear(TRUE), S_OK);
    ASSERT_EQ(m_cache->SetMaxSize(100), S_OK);
    for (const auto& [name, size] : c.adds) {
      // The file has to be in place before Add, which is given no size and records the one it
      // finds on disk.
      MakeFile(name, size);
      ASSERT_EQ(m_cache->Add(name.c_str(), L"u", L"t"), S_OK);
    }
    EXPECT_EQ(Names(), c.kept);
    EXPECT_EQ(Used(), c.used);
    // Compared as sets because the folder has no order of use; the order itself is checked through
    // Names above.
    EXPECT_EQ(FilesOnDisk(), std::set<std::wstring>(c.kept.begin(), c.kept.end()));
  }
}

// Pinned files (containers of pending uploads) are passed over by eviction
// and by Clear(TRUE), even when the budget cannot be held; unpinned, they
// go like any other. Budget 100 bytes.
TEST_F(FileCacheTest, PinnedFilesAreNeverEvictedNorCleared) {
  m_cache->SetMaxSize(100);
  MakeFile(L"p", 60);
  MakeFile(L"a", 30);
  MakeFile(L"b", 30);
  // Pins are names separated by line feeds and need no entry or file yet: neither p nor q has been
  // added at this point.
  ASSERT_EQ(m_cache->SetPinnedFiles(L"p\nq"), S_OK);
  ASSERT_EQ(m_cache->Add(L"p", L"u", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"u", L"t"), S_OK);  // p is least recently used: a goes instead
  EXPECT_EQ(Names(), (Names_{L"b", L"p"}));
  EXPECT_EQ(FilesOnDisk(), (std::set<std::wstring>{L"b", L"p"}));

  MakeFile(L"q", 90);
  // The total is now 30 + 60 + 90 = 180. Dropping b leaves 150, still over 100, but q and p are
  // both pinned, so Add succeeds with the budget exceeded.
  ASSERT_EQ(m_cache->Add(L"q", L"u", L"t"), S_OK);  // only pinned files left: over the budget
  EXPECT_EQ(Names(), (Names_{L"q", L"p"}));
  EXPECT_EQ(Used(), 150u);

  // Clear answers S_OK even though the pinned entries and their files stay.
  ASSERT_EQ(m_cache->Clear(TRUE), S_OK);
  EXPECT_EQ(Names(), (Names_{L"q", L"p"}));
  EXPECT_EQ(FilesOnDisk(), (std::set<std::wstring>{L"p", L"q"}));

  // A restart lists them over the budget; nothing goes before the owner
  // has pinned them again.
  CComPtr<IAddinModule> module;
  // A second cache object on the same folder plays the restarted program: it knows the entries
  // only from the saved cache.txt and starts without pins.
  CComPtr<IFileCache> cache;
  ASSERT_EQ(CreateFileCache(&module), S_OK);
  ASSERT_EQ(module.QueryInterface(&cache), S_OK);
  cache->SetBaseDir(m_base.wstring().c_str());
  cache->SetMaxSize(100);
  ASSERT_EQ(cache->Load(), S_OK);
  EXPECT_EQ(FilesOnDisk(), (std::set<std::wstring>{L"p", L"q"}));
  ASSERT_EQ(cache->SetPinnedFiles(L"p\nq"), S_OK);
  EXPECT_EQ(FilesOnDisk(), (std::set<std::wstring>{L"p", L"q"}));
  MakeFile(L"c", 10);
  ASSERT_EQ(cache->Add(L"c", L"u", L"t"), S_OK);
  // SetPinnedFiles evicts by itself, without waiting for an Add. The list is c, q, p with 160
  // bytes; p is oldest but pinned, so q goes and 70 bytes remain.
  ASSERT_EQ(cache->SetPinnedFiles(L"p"), S_OK);  // q's upload ended: q goes now
  EXPECT_EQ(FilesOnDisk(), (std::set<std::wstring>{L"c", L"p"}));
  // The eviction must reach cache.txt too, or the next start would read an entry whose file is
  // gone.
  EXPECT_EQ(ReadBytes(IndexPath()).find(std::string("q\0\n\0", 4)), std::string::npos);

  ASSERT_EQ(cache->SetPinnedFiles(L""), S_OK);
  ASSERT_EQ(cache->Clear(TRUE), S_OK);
  EXPECT_TRUE(FilesOnDisk().empty());
  // Remove means the file it names, pinned or not.
  MakeFile(L"r", 1);
  ASSERT_EQ(m_cache->SetPinnedFiles(L"r"), S_OK);
  // r was never added, so the result is E_FAIL, yet the file is deleted despite its pin.
  EXPECT_EQ(m_cache->Remove(L"r"), E_FAIL);
  EXPECT_FALSE(HasFile(L"r"));
}

// After c is added the total is 101, one byte over. Without the lookup a would be the oldest and
// go; the hit moved it ahead of b, so b goes and 41 bytes remain.
TEST_F(FileCacheTest, LookupProtectsFromEviction) {
  m_cache->SetMaxSize(100);
  MakeFile(L"a", 40);
  MakeFile(L"b", 60);
  MakeFile(L"c", 1);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"u", L"t"), S_OK);
  ASSERT_EQ(m_cache->Lookup(L"a", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"c", L"u", L"t"), S_OK);
  EXPECT_EQ(Names(), (Names_{L"c", L"a"}));
  EXPECT_FALSE(HasFile(L"b"));
}

// Adding a name again must first take the old size off the count: the result is 25 bytes, not 35,
// and one entry, not two.
TEST_F(FileCacheTest, AddReplacesTheEntryOfThatName) {
  MakeFile(L"a", 10);
  ASSERT_EQ(m_cache->Add(L"a", L"u1", L"t1"), S_OK);
  MakeFile(L"a", 25);
  ASSERT_EQ(m_cache->Add(L"a", L"u2", L"t2"), S_OK);
  const std::list<CacheEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().username, L"u2");
  EXPECT_EQ(entries.front().lastmodified, L"t2");
  EXPECT_EQ(entries.front().size, 25u);
  EXPECT_EQ(Used(), 25u);

  // A file that cannot be opened is not added, and the old entry is gone.
  fs::remove(CachedPath(L"a"));
  // The old entry is dropped before the new file is examined, so a failed Add still changes the
  // list and saves it, here as an empty index.
  EXPECT_EQ(m_cache->Add(L"a", L"u", L"t3"), E_FAIL);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Used(), 0u);
  EXPECT_EQ(fs::file_size(IndexPath()), 0u);

  // A folder is no cached file.
  fs::create_directory(CachedPath(L"dir"));
  EXPECT_EQ(m_cache->Add(L"dir", L"u", L"t"), E_FAIL);
}

// A line feed inside a text would shift all later fields of cache.txt, and a separator or ".." in
// a name could lead out of the files folder. Such texts are refused before anything changes: the
// first two cases name the listed file a, and its entry must survive, unlike after an Add whose
// file cannot be opened.
TEST_F(FileCacheTest, AddRefusesTextsThatCannotBeStored) {
  MakeFile(L"a", 3);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  const std::string saved = ReadBytes(IndexPath());
  WriteBytes(m_base / "outside", "keep");
  const struct {
    const wchar_t* filename;
    const wchar_t* username;
    const wchar_t* lastmodified;
  } cases[] = {
      {L"a", L"u\nb", L"t"},  {L"a", L"u", L"t\n"},  {L"a\n", L"u", L"t"}, {L"../outside", L"u", L"t"},
      {L"..", L"u", L"t"},    {L"x/y", L"u", L"t"},  {L"x\\y", L"u", L"t"}, {L"", L"u", L"t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << WideToUtf8(c.filename) << "|" << WideToUtf8(c.username) << "|"
                                    << WideToUtf8(c.lastmodified));
    EXPECT_EQ(m_cache->Add(c.filename, c.username, c.lastmodified), E_FAIL);
    EXPECT_EQ(Names(), Names_{L"a"});
    EXPECT_EQ(ReadBytes(IndexPath()), saved);
  }
  // With a budget of 0 the next Add evicts everything but the newest entry. Had one of the refused
  // names entered the list, its file would be deleted now, which the last check would show.
  m_cache->SetMaxSize(0);
  MakeFile(L"b", 1);
  ASSERT_EQ(m_cache->Add(L"b", L"u", L"t"), S_OK);  // evicts a
  EXPECT_EQ(ReadBytes(m_base / "outside"), "keep");
}

// The result tells whether the name was listed, not whether a file was deleted: b goes from disk
// although the answer is E_FAIL. A name that leads out of the folder deletes nothing.
TEST_F(FileCacheTest, RemoveDeletesTheFileListedOrNot) {
  MakeFile(L"a", 1);
  MakeFile(L"b", 2);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  EXPECT_EQ(m_cache->Remove(L"a"), S_OK);
  EXPECT_FALSE(HasFile(L"a"));
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(fs::file_size(IndexPath()), 0u);

  EXPECT_EQ(m_cache->Remove(L"b"), E_FAIL);
  EXPECT_FALSE(HasFile(L"b"));

  WriteBytes(m_base / "outside", "keep");
  EXPECT_EQ(m_cache->Remove(L"../outside"), E_FAIL);
  EXPECT_TRUE(fs::exists(m_base / "outside"));
}

// The list is b, c, a, so the entries of u1 lie on both sides of the one to keep, and the walk has
// to go on correctly after erasing an entry.
TEST_F(FileCacheTest, RemoveByUserKeepsOtherUsers) {
  MakeFile(L"a", 1);
  MakeFile(L"b", 2);
  MakeFile(L"c", 4);
  ASSERT_EQ(m_cache->Add(L"a", L"u1", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"c", L"u2", L"t"), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"u1", L"t"), S_OK);
  EXPECT_EQ(m_cache->RemoveByUser(L"u1"), S_OK);
  EXPECT_EQ(Names(), Names_{L"c"});
  EXPECT_EQ(Used(), 4u);
  EXPECT_EQ(FilesOnDisk(), std::set<std::wstring>{L"c"});
  // The literal is split before the 2 because "\02" would be read as a single octal escape instead
  // of a NUL followed by a digit.
  EXPECT_EQ(ReadBytes(IndexPath()), std::string("c\0\n\0t\0\n\0u\0" "2\0\n\0", 14));
  // User names are compared with case, and matching no entry still counts as success.
  EXPECT_EQ(m_cache->RemoveByUser(L"U2"), S_OK);
  EXPECT_EQ(Names(), Names_{L"c"});
}

// Clear(FALSE) only empties the list in memory; files and cache.txt stay, so Load can bring the
// entry back. Clear(TRUE) deletes the files and saves the empty list.
TEST_F(FileCacheTest, ClearWithAndWithoutFiles) {
  MakeFile(L"a", 1);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"t"), S_OK);
  const std::string saved = ReadBytes(IndexPath());
  ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(Used(), 0u);
  EXPECT_TRUE(HasFile(L"a"));
  EXPECT_EQ(ReadBytes(IndexPath()), saved);

  ASSERT_EQ(m_cache->Load(), S_OK);
  ASSERT_EQ(m_cache->Clear(TRUE), S_OK);
  EXPECT_FALSE(HasFile(L"a"));
  EXPECT_EQ(fs::file_size(IndexPath()), 0u);
}

// A damaged index must not reach outside the files folder, even when every
// loaded entry is evicted at once.
TEST_F(FileCacheTest, LoadDropsUnsafeNamesAndDuplicates) {
  WriteBytes(m_base / "victim", "keep");
  fs::create_directory(FilesDir() / "sub");
  WriteBytes(FilesDir() / "sub" / "x", "keep");
  MakeFile(L"ok", 10);
  MakeFile(L"a..b", 10);
  std::list<CacheEntry> entries;
  for (const wchar_t* name : {L"../victim", L"ok", L"sub/x", L"ok", L"sub\\x", L"a..b", L"..", L"gone"}) {
    // The size given here is not part of the index format. Load takes it from the file, which is
    // why 10 bytes are counted for "ok" below.
    entries.push_back({name, L"u", L"t", 0});
  }
  WriteBytes(IndexPath(), EncodeCacheIndex(entries));

  ASSERT_EQ(m_cache->Load(), S_OK);
  // "a..b" is dropped although its file exists, since ".." is refused anywhere in a name. "gone"
  // has no file, and the second "ok" would count the same 10 bytes twice.
  EXPECT_EQ(Names(), Names_{L"ok"});
  EXPECT_EQ(Used(), 10u);

  // Only the memory is emptied, so the same index and files serve for a second Load, now with no
  // room in the budget.
  ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
  m_cache->SetMaxSize(0);
  ASSERT_EQ(m_cache->Load(), S_OK);
  EXPECT_EQ(Names(), Names_{L"ok"});  // nothing goes before the pins are known
  MakeFile(L"new", 1);
  ASSERT_EQ(m_cache->Add(L"new", L"u", L"t"), S_OK);  // evicts every loaded entry
  EXPECT_EQ(Names(), Names_{L"new"});
  EXPECT_FALSE(HasFile(L"ok"));
  EXPECT_EQ(ReadBytes(m_base / "victim"), "keep");
  EXPECT_EQ(ReadBytes(FilesDir() / "sub" / "x"), "keep");
}

TEST_F(FileCacheTest, SaveFailureIsReportedAndKeepsTheOldIndex) {
  // A folder standing at the path of cache.txt makes the final replacement fail; the second half
  // fails earlier, as the base folder itself does not exist.
  fs::create_directory(IndexPath());  // cache.txt cannot be replaced
  EXPECT_EQ(m_cache->Save(), E_FAIL);
  EXPECT_TRUE(fs::is_directory(IndexPath()));
  fs::remove(IndexPath());

  m_cache->SetBaseDir((m_base / "missing").wstring().c_str());
  EXPECT_EQ(m_cache->Save(), E_FAIL);
}

TEST_F(FileCacheTest, InitLoadsTheIndexAndRegistersTheRoutes) {
  MakeFile(L"a", 5);
  WriteBytes(IndexPath(), std::string("a\0\n\0t\0\n\0u\0\n\0", 12));
  CComPtr<FakeFrame> frame(new FakeFrame);
  frame->m_root = m_base.wstring();
  m_cache->SetMaxSize(1);  // Init restores the default budget

  ASSERT_EQ(m_module->Init(frame, nullptr), S_OK);
  ASSERT_EQ(frame->m_routes.size(), 2u);
  EXPECT_EQ(frame->m_routes[0].uri, "/filecache/_get_filecachelist");
  EXPECT_EQ(frame->m_routes[1].uri, "/filecache/_clear");
  // The context is handed back to the handler on each request, so it has to be the object that
  // holds the entries.
  EXPECT_EQ(frame->m_routes[0].context, static_cast<void*>(Impl()));
  EXPECT_EQ(Names(), Names_{L"a"});
  // Shutting down must leave the cached files on disk for the next start.
  EXPECT_EQ(m_module->Uninit(), S_OK);
  EXPECT_TRUE(HasFile(L"a"));

  CComBSTR name;
  ASSERT_EQ(m_module->GetName(&name), S_OK);
  EXPECT_EQ(name.str(), L"AddinModule_FileCache");
  // Starts at a value other than 0 to show that IsBusy really writes its result.
  int busy = 7;
  EXPECT_EQ(m_module->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 0);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(m_cache.QueryInterface(&unknown), S_OK);
  // COM requires that asking any interface of an object for IUnknown gives the same pointer, so
  // both interfaces must belong to one object.
  EXPECT_EQ(unknown.get(), static_cast<IUnknown*>(m_module.get()));
}

// A crash during a save leaves cache.txt's temporary copy; the next start
// removes it and nothing that only looks alike.
TEST_F(FileCacheTest, InitRemovesTemporaryIndexCopiesOfACrash) {
  WriteBytes(IndexPath(), "");
  // Only "cache.txt.tmp." followed by exactly six letters or digits may be removed. Each name here
  // misses that in one way: five characters, a further suffix, another file's name, a character in
  // front, an underscore.
  const std::vector<std::string> kept = {"cache.txt",           "cache.txt.tmp.short",     "cache.txt.tmp.Ab12Cd.x",
                                         "users.ini.tmp.Ab12Cd", "xcache.txt.tmp.Ab12Cd", "cache.txt.tmp.Ab_2Cd"};
  for (const std::string& name : kept) WriteBytes(m_base / name, "x");
  WriteBytes(m_base / "cache.txt.tmp.Ab12Cd", "partial");
  WriteBytes(FilesDir() / "cache.txt.tmp.Zz9yY8", "a cached file's folder is not the index's");
  CComPtr<FakeFrame> frame(new FakeFrame);
  frame->m_root = m_base.wstring();
  ASSERT_EQ(m_module->Init(frame, nullptr), S_OK);
  std::vector<std::string> names;
  // Directory order is unspecified, so both lists are sorted before comparing, and the filter
  // leaves out the files folder, which lies beside the index.
  for (const auto& item : fs::directory_iterator(m_base))
    if (item.is_regular_file()) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::exists(FilesDir() / "cache.txt.tmp.Zz9yY8"));
}

// Without a root folder Init stops before registering a route. If the second registration fails,
// Init must report it rather than succeed with half of its routes.
TEST_F(FileCacheTest, InitFailures) {
  CComPtr<FakeFrame> noRoot(new FakeFrame);
  EXPECT_EQ(m_module->Init(noRoot, nullptr), E_FAIL);
  EXPECT_TRUE(noRoot->m_routes.empty());

  CComPtr<FakeFrame> failing(new FakeFrame);
  failing->m_root = m_base.wstring();
  failing->m_failOn = "/filecache/_clear";
  EXPECT_EQ(m_module->Init(failing, nullptr), E_OUTOFMEMORY);
}

}  // namespace
}  // namespace filecache_test
