// Routes at the same time, skyhost (a TSan build in the sanitizer pass)
// ending cleanly after each case:
// - logins, folder calls and login-information polls: every poll sees one
//   whole session, never the name of one login with the kind of another;
// - get_file of a cached document while an upload waits on a stalled
//   service or packs a large document: it answers in its own time, and a
//   document being saved again reads whole, old or new;
// - folder routes while another route's remote call waits on a stalled
//   service;
// - a save of one document while another's container waits on the disk.
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/fake_server.h"
#include "storage_host_fixture.h"
#include "upload_fixture.h"

namespace {

class StorageThreadsTest : public StorageHostTest {};

TEST_F(StorageThreadsTest, LoginInfoIsAlwaysOneWholeSession) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  ASSERT_TRUE(server.ok()) << server.error();
  env_["SKYHARBOR_CA_BUNDLE"] = server.caFile();
  server.Route("*", R"({"body": "<Ro2dav><Result>OK</Result></Ro2dav>", "set_cookies": ["sid=1; Path=/"]})");
  env_["SKYHARBOR_DEBUG_SERVER_ROOT"] = server.Url();
  Start();
  const std::string key(64, 'b');
  std::atomic<bool> stop{false};
  std::set<std::string> seen;
  std::mutex seenLock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string reply = Call("get_logininfo");
        std::lock_guard<std::mutex> lock(seenLock);
        seen.insert(reply);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) Call("dir", "folder=1");
  });
  for (int i = 0; i < 12; ++i) {
    Call("login", "username=pri&password=p&type=PRIVATE&filekey=" + key);
    Call("login", "username=pub&password=p&filekey=" + key);
    Call("logout");
  }
  stop = true;
  for (auto& t : threads) t.join();
  const std::set<std::string> allowed = {"code=ok&name=&type=PUBLIC", "code=ok&name=&type=PRIVATE",
                                         "code=ok&name=pri&type=PRIVATE", "code=ok&name=pub&type=PUBLIC"};
  for (const std::string& reply : seen) EXPECT_TRUE(allowed.count(reply)) << reply;
  EXPECT_TRUE(seen.count("code=ok&name=pri&type=PRIVATE") || seen.count("code=ok&name=pub&type=PUBLIC"));
  Stop();
}

// get_file of a cached document against other work of the add-in.
class CachedReadTest : public upload_test::StorageUpload {
 protected:
  static constexpr auto kPromptly = std::chrono::seconds(1);

  // A document in the cache as a download leaves it; answers the get_file
  // form of its path.
  std::string CacheDocument(const std::string& bytes) {
    const std::string id = svc_->AddFile(kUser, "cached.doc", ContainerOf(bytes));
    EXPECT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u) << last_;
    return "%5CFileCache%5C" + CacheName(id);
  }
  // Whether get_file of `path` answered `expected` within kPromptly. A late
  // answer is waited for after `unblock` ran, so that a failing run ends.
  bool ReadsPromptly(const std::string& path, const std::string& expected, const std::function<void()>& unblock) {
    auto reply = std::async(std::launch::async, [this, path] { return GetFile(path); });
    const bool inTime = reply.wait_for(kPromptly) == std::future_status::ready;
    if (!inTime) unblock();
    const std::string body = reply.get();
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    return inTime;
  }
};

TEST_F(CachedReadTest, AnswersWhileAnUploadWaitsOnAStalledFileQuery) {
  StartSignedIn();
  const std::string document = doctest::TextBytes(256 << 10, 3);
  const std::string path = CacheDocument(document);
  ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/get/", R"({"action": "stall"})"));
  svc_->ClearRequests();
  std::thread upload([this] { Upload("fileid=other-1&filename=other.doc&username=alice"); });
  ASSERT_TRUE(ServiceSaw("/zh-cn/i/2.0/files/get/"));
  EXPECT_TRUE(ReadsPromptly(path, document, [this] { svc_->Release(); }))
      << "get_file waited for the upload's stalled query";
  svc_->Release();
  upload.join();
  Stop();
}

// Each remote call has its own connection: a folder route goes out and
// answers while another route's call waits on a stalled service.
TEST_F(CachedReadTest, FolderRoutesAnswerWhileAFileQueryStalls) {
  StartSignedIn();
  ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/get/", R"({"action": "stall"})"));
  svc_->ClearRequests();
  std::thread upload([this] { Upload("fileid=other-1&filename=other.doc&username=alice"); });
  ASSERT_TRUE(ServiceSaw("/zh-cn/i/2.0/files/get/"));
  const std::pair<const char*, const char*> routes[] = {{"new_folder", "name=promptly"}, {"dir", ""}};
  for (const auto& [route, form] : routes) {
    auto reply = std::async(std::launch::async, [this, route, form] { return Call(route, form); });
    const bool inTime = reply.wait_for(kPromptly) == std::future_status::ready;
    if (!inTime) svc_->Release();
    EXPECT_TRUE(inTime) << route << " waited for the upload's stalled query";
    EXPECT_NE(reply.get().find("<Result>OK</Result>"), std::string::npos) << route;
  }
  svc_->Release();
  upload.join();
  Stop();
}

TEST_F(CachedReadTest, AnswersWhileAnUploadPacksALargeDocument) {
  StartSignedIn();
  const std::string document = doctest::TextBytes(256 << 10, 5);
  const std::string path = CacheDocument(document);
  const std::string large = doctest::RandomBytes(24 << 20, 9);
  std::atomic<bool> routeDone{false};
  std::string reply;
  std::thread upload([&] {
    // Packing takes long on a loaded machine or under a sanitizer.
    const std::string form = "fileid=large-1&filename=large.bin&username=alice";
    reply = rawhttp::Post(port_, "/twstorage/upload_file", form + '\0' + large, 180000).body();
    routeDone = true;
  });
  // Reads all the while the upload route runs; it packs for seconds.
  int reads = 0;
  while (!routeDone) {
    if (!ReadsPromptly(path, document, [] {})) {
      ADD_FAILURE() << "get_file waited for the upload's packing (read " << reads << ")";
      break;
    }
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the packer keeps a core
  }
  upload.join();
  EXPECT_GE(reads, 3) << "the reads did not overlap the packing";
  EXPECT_GE(TaskOf(reply), 0) << reply;
  Stop();
}

// One document's container is held in its flush to the disk (a preloaded
// fsync that waits on a FIFO): another document's save goes through in the
// meantime, and the held one ends with its own bytes once let go.
TEST_F(CachedReadTest, ASaveAnswersWhileAnotherContainerWaitsOnTheDisk) {
  const std::string gate = (dir_ / "fsync-gate").string();
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  env_["LD_PRELOAD"] = SKYHARBOR_FSYNC_GATE_LIB;
  env_["SKYHARBOR_TEST_FSYNC_GATE"] = gate;
  env_["SKYHARBOR_TEST_FSYNC_MATCH"] = CacheName("held-1");
  // A sanitizer build wants its runtime first among preloaded libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env_["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  StartSignedIn();
  auto release = [&gate] {
    const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "g", 1), 1);
      close(fd);
    }
  };

  const std::string held = doctest::TextBytes(300 << 10, 21);
  std::string heldReply;
  std::thread first([&] { heldReply = Upload("fileid=held-1&filename=held.doc&username=alice", held); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(gate + ".held") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(gate + ".held")) << "the first save never reached its flush";

  auto second = std::async(std::launch::async, [this] {
    return Upload("fileid=other-2&filename=other.doc&username=alice", doctest::TextBytes(20 << 10, 22));
  });
  const bool inTime = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release();
  EXPECT_TRUE(inTime) << "a save waited for another document's container to reach the disk";
  EXPECT_GE(TaskOf(second.get()), 0);
  first.join();
  ASSERT_GE(TaskOf(heldReply), 0) << heldReply;
  // The held save reaches the server whole (opened by openssl and 7zz).
  std::string onServer = "<none>";
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       onServer != "held.doc:" + held && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const fakes::JsonValue files = svc_->Files();
    for (const auto& f : files["files"].items()) {
      if (f["name"].str() == "held.doc") onServer = OpenContainer(svc_->FileBytes(f["id"].str()));
    }
  }
  EXPECT_TRUE(onServer == "held.doc:" + held) << onServer.size();
  Stop();
}

TEST_F(CachedReadTest, ADocumentSavedAgainReadsWholeOldOrNew) {
  StartSignedIn();
  const std::string first = doctest::TextBytes(1 << 20, 1);
  const std::string second = doctest::RandomBytes(3 << 19, 2);
  const std::string reply = Upload("fileid=mix-1&filename=mix.doc&username=alice", first);
  const std::string state = WaitEnd(TaskOf(reply));
  ASSERT_EQ(state.rfind("code=finish&data=", 0), 0u) << reply << state;
  const std::string id = state.substr(std::strlen("code=finish&data="));
  const std::string path = "%5CFileCache%5C" + CacheName(id);
  ASSERT_EQ(GetFile(path), first);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string body = GetFile(path);
        if (body != first && body != second) ++mixed;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    const std::string again = Upload("fileid=" + id + "&filename=mix.doc&username=alice", i % 2 ? first : second);
    EXPECT_EQ(WaitEnd(TaskOf(again)), "code=finish&data=" + id) << again;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 4);
  EXPECT_EQ(GetFile(path), first);
  Stop();
}

}  // namespace
