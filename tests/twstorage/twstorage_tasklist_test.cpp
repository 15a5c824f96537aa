// tasklist.xml on its own: element names that read back, old files, files
// that cannot be read, atomic saves. The resumption is tested end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/web/skyharbor/addin/filecache/ifilecache.h"
#include "app/web/skyharbor/addin/twstorage/twstorage.h"
#include "app/web/skyharbor/addin/twstorage/twstorage_tasklist.h"
#include "skyhaven/md5.h"

namespace fs = std::filesystem;

namespace {

class TaskListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sh_tasklist_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Reopen();
  }
  void TearDown() override {
    if (storage_) storage_->Release();
    fs::remove_all(dir_);
  }
  // A fresh add-in object reading the list from disk, as after a restart.
  void Reopen() {
    if (storage_) storage_->Release();
    storage_ = new CTwStorage();
    storage_->AddRef();
    storage_->m_strCacheDir = dir_.wstring() + L"/";
    storage_->LoadTaskList();
  }
  HRESULT Add(const wchar_t* user, const wchar_t* fileId, const wchar_t* name = L"a.doc") {
    return storage_->AddPersistTask(user, fileId, name, nullptr, nullptr, nullptr, L"/elsewhere/x", 7, TRUE);
  }
  fs::path ListPath() const { return dir_ / "tasklist.xml"; }
  std::string ListText() const {
    std::ifstream in(ListPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Python's parser, as an independent reader of what we wrote.
  bool PythonParses() const {
    const std::string cmd = "python3 -c 'import sys,xml.etree.ElementTree as E; E.parse(sys.argv[1])' '" +
                            ListPath().string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  fs::path dir_;
  CTwStorage* storage_ = nullptr;
};

TEST(TaskListNames, ValidNamesKeepTheirOldFormOthersBecomeHex) {
  struct Case {
    const wchar_t* user;
    const char* element;
  } cases[] = {
      {L"alice@example.com", "alice_example.com"},
      {L"bob", "bob"},
      {L"张三", "张三"},
      {L"123_qq.com", "user-3132335f71712e636f6d"},
      {L"john smith", "user-6a6f686e20736d697468"},
      {L"a&b", "user-612662"},
      {L"", "user-"},
      {L"<x>", "user-3c783e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskListElementName(c.user), c.element);
    EXPECT_TRUE(IsTaskListXmlName(TaskListElementName(c.user)));
  }
}

TEST_F(TaskListTest, EveryUserNameSurvivesARestart) {
  const wchar_t* users[] = {L"123_qq.com", L"john smith", L"a&b", L"a@b", L"a_b", L"alice@example.com",
                            L"\"q\" <x>", L"张三"};
  int n = 0;
  for (const wchar_t* user : users) {
    EXPECT_EQ(Add(user, (L"id-" + std::to_wstring(n++)).c_str()), S_OK);
  }
  ASSERT_TRUE(PythonParses()) << ListText();
  struct stat st {};
  ASSERT_EQ(stat(ListPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Reopen();
  // a@b and a_b share the old element name but stay apart.
  EXPECT_EQ(storage_->DeletePersistTask(L"a_b", L"id-3"), E_FAIL);
  EXPECT_EQ(storage_->DeletePersistTask(L"a@b", L"id-4"), E_FAIL);
  n = 0;
  for (const wchar_t* user : users) {
    EXPECT_EQ(storage_->DeletePersistTask(user, (L"id-" + std::to_wstring(n++)).c_str()), S_OK) << user;
  }
  // The "local" attribute is derived from the file id, never taken as given.
  EXPECT_EQ(Add(L"bob", L"f/../../x"), S_OK);
  const std::string local = (dir_ / fs::path(MD5String(L"f/../../x"))).string();
  EXPECT_NE(ListText().find("local=\"" + local + "\""), std::string::npos) << ListText();
}

TEST_F(TaskListTest, FilesOfEarlierVersionsStillRead) {
  std::ofstream(ListPath()) << "<usertasks><alice_example.com>"
                               "<task fileid=\"f1\" filename=\"plan.doc\" local=\"C:\\x\\y\" fileorgsize=\"3\" "
                               "showprocess=\"1\" /></alice_example.com></usertasks>";
  Reopen();
  // Already listed: a later save takes the task over, in the same element
  // of the old file.
  EXPECT_EQ(Add(L"alice@example.com", L"f1", L"other.doc"), S_OK);
  EXPECT_EQ(ListText().find("plan.doc"), std::string::npos);
  EXPECT_NE(ListText().find("<alice_example.com>"), std::string::npos) << ListText();
  EXPECT_EQ(ListText().find("fileid=\"f1\""), ListText().rfind("fileid=\"f1\"")) << ListText();
  EXPECT_NE(ListText().find("fileid=\"f1\" filename=\"other.doc\""), std::string::npos) << ListText();
  EXPECT_TRUE(HasPersistTaskForFile(storage_, L"f1"));
  EXPECT_EQ(storage_->DeletePersistTask(L"alice@example.com", L"f1"), S_OK);
  EXPECT_FALSE(HasPersistTaskForFile(storage_, L"f1"));
}

TEST_F(TaskListTest, AnUnreadableFileIsKeptAsideNeverOverwritten) {
  const std::string broken = "<usertasks><john smith><task fileid=\"f1\"/></john smith></usertasks>";
  std::ofstream(ListPath()) << broken;
  Reopen();
  EXPECT_FALSE(fs::exists(ListPath()));
  EXPECT_EQ(Add(L"bob", L"f2"), S_OK);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("tasklist.xml.unreadable-", 0) != 0) continue;
    ++aside;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), broken);
  }
  EXPECT_EQ(aside, 1);
  // A second broken file in the same second gets a name of its own.
  std::ofstream(ListPath()) << "\x01garbage";
  Reopen();
  aside = 0;
  for (const auto& e : fs::directory_iterator(dir_)) aside += e.path().filename().string().rfind("tasklist.xml.unr", 0) == 0;
  EXPECT_EQ(aside, 2);
  // Well-formed but nested far deeper than a parse could take on the stack.
  std::string deep = "<usertasks>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  std::ofstream(ListPath()) << deep << "</usertasks>";
  Reopen();
  EXPECT_FALSE(fs::exists(ListPath()));
  aside = 0;
  for (const auto& e : fs::directory_iterator(dir_)) aside += e.path().filename().string().rfind("tasklist.xml.unr", 0) == 0;
  EXPECT_EQ(aside, 3);
}

TEST_F(TaskListTest, UserRemovalAndAbsentAttributes) {
  EXPECT_EQ(storage_->AddPersistTask(L"u", L"f1", L"a.doc", L"p", nullptr, L"", L"x", 0, FALSE), S_OK);
  const std::string text = ListText();
  EXPECT_NE(text.find("parent=\"p\""), std::string::npos);
  EXPECT_EQ(text.find("tags="), std::string::npos);
  EXPECT_NE(text.find("descript=\"\""), std::string::npos);
  EXPECT_NE(text.find("showprocess=\"0\""), std::string::npos);
  EXPECT_EQ(storage_->DeleteUserPersistTasks(L"u"), S_OK);
  EXPECT_EQ(storage_->DeleteUserPersistTasks(L"u"), E_FAIL);
  Reopen();
  EXPECT_FALSE(HasPersistTaskForFile(storage_, L"f1"));
}

// The containers of pending uploads are pinned in the real file cache as
// tasklist.xml lists them (added, restarted, removed, user dropped): a
// budget that would evict them evicts other files instead.
TEST_F(TaskListTest, PendingUploadsArePinnedInTheFileCache) {
  const fs::path cacheDir = dir_ / "FileCache";
  fs::create_directories(cacheDir);
  CComPtr<IFileCache> cache;
  auto reopen = [&] {
    CComPtr<IAddinModule> module;
    ASSERT_EQ(CreateFileCache(&module), S_OK);
    cache.Release();
    ASSERT_EQ(module.QueryInterface(&cache), S_OK);
    cache->SetBaseDir(dir_.wstring().c_str());
    cache->SetMaxSize(100);
    cache->Load();
    if (storage_) storage_->Release();
    storage_ = new CTwStorage();
    storage_->AddRef();
    storage_->m_strCacheDir = cacheDir.wstring() + L"/";
    storage_->m_spFileCache = cache;  // bound before the list is read, as Init does
    storage_->LoadTaskList();
  };
  auto put = [&](const wchar_t* fileId, size_t size) {
    const std::wstring name = MD5String(fileId);
    std::ofstream(cacheDir / fs::path(name), std::ios::binary) << std::string(size, 'c');
    ASSERT_EQ(cache->Add(name.c_str(), L"alice", L"t"), S_OK);
  };
  auto cached = [&](const wchar_t* fileId) { return fs::exists(cacheDir / fs::path(MD5String(fileId))); };
  reopen();

  put(L"pending", 60);
  ASSERT_EQ(storage_->AddPersistTask(L"alice", L"pending", L"a.doc", nullptr, nullptr, nullptr, L"x", 1, TRUE), S_OK);
  put(L"d1", 30);
  put(L"d2", 30);  // over the budget: the pending container is least recently used
  EXPECT_TRUE(cached(L"pending"));
  EXPECT_FALSE(cached(L"d1"));

  ASSERT_EQ(storage_->AddPersistTask(L"bob", L"p2", L"b.doc", nullptr, nullptr, nullptr, L"x", 1, TRUE), S_OK);
  put(L"p2", 80);
  EXPECT_FALSE(cached(L"d2"));
  EXPECT_TRUE(cached(L"pending"));

  reopen();  // both pending containers, 140 bytes, survive a restart over the budget
  put(L"d3", 10);
  EXPECT_TRUE(cached(L"pending"));
  EXPECT_TRUE(cached(L"p2"));

  ASSERT_EQ(storage_->DeletePersistTask(L"alice", L"pending"), S_OK);  // its upload ended
  put(L"d4", 10);
  EXPECT_FALSE(cached(L"pending"));
  EXPECT_TRUE(cached(L"p2"));

  ASSERT_EQ(storage_->DeleteUserPersistTasks(L"bob"), S_OK);
  put(L"d5", 10);
  EXPECT_FALSE(cached(L"p2"));
  EXPECT_TRUE(cached(L"d3") && cached(L"d4") && cached(L"d5"));
}

}  // namespace
