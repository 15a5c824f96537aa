// Several saves of one document while the earlier ones still upload: the
// real skyhost against the local storage service, killed and started
// again. The later save must reach the server: its bytes are checked in
// the cached container (openssl + 7zz) and in the server's copy.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "upload_fixture.h"

namespace {

using namespace upload_test;

class StorageSaves : public StorageUpload {
 protected:
  std::string Cached(const std::string& fileId) {
    return OpenContainer(doctest::ReadFile((cacheDir() / CacheName(fileId)).string()));
  }
  bool Listed(const std::string& fileId) { return TaskList().find("fileid=\"" + fileId + "\"") != std::string::npos; }
  std::string Save(const std::string& fileId, const std::string& text, const std::string& name = "plan.doc") {
    return Upload("fileid=" + fileId + "&filename=" + name + "&username=alice", text);
  }
  // Waits until the upload server has seen `n` posts.
  void WaitPosts(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = 0;
      for (const auto& r : svc_->Requests()) seen += r.path == "/s1/uploadex/";
      if (seen >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "upload server saw " << seen << " of " << n << " posts";
  }
  // Saves `earlier`, waits until its post has reached the upload server,
  // then saves `later`: the two task ids.
  std::pair<int, int> SaveTwice(const std::string& fileId, const std::string& earlier, const std::string& later,
                                const std::string& name = "plan.doc") {
    const int first = TaskOf(Save(fileId, earlier, name));
    EXPECT_GE(first, 0);
    WaitPosts(1);
    const int second = TaskOf(Save(fileId, later, name));
    EXPECT_GE(second, 0);
    return {first, second};
  }
  // kill -9; the upload server answers from now on.
  void Kill9() {
    host_->Signal(SIGKILL);
    host_->WaitExit(std::chrono::seconds(10));
    host_.reset();
    ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"action": "service"})"));
    svc_->Release();  // ends the posts still held
    svc_->peer().Rearm();
  }
  // kill -9, then a start that logs in from users.ini and resumes; waits
  // until the pending upload of `fileId` has completed.
  void KillRestartAndResume(const std::string& fileId) {
    Kill9();
    Start();
    WaitUnlisted(fileId);
  }
  // Waits until the pending upload of `fileId` has completed.
  void WaitUnlisted(const std::string& fileId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Listed(fileId) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(Listed(fileId)) << TaskList();
  }
  // The document the server holds under `name`.
  std::string OnServer(const std::string& name = "plan.doc") {
    const fakes::JsonValue files = svc_->Files();
    for (const auto& f : files["files"].items()) {
      if (f["name"].str() == name) return OpenContainer(svc_->FileBytes(f["id"].str()));
    }
    return "<none>";
  }
};

// The first save completes while the second is still held at the upload
// server: the second keeps its listed task (with its own size) and its
// container, and after kill -9 the resumption puts it on the server. Both
// for a first save (the server gives a new id) and for a file the server
// already holds.
TEST_F(StorageSaves, FirstCompletionLeavesTheLaterSavePendingAcrossKill9) {
  StartSignedIn("PRIVATE");
  const std::string existing = svc_->AddFile(kUser, "plan.doc", ContainerOf("server v1"));
  ASSERT_EQ(WaitEnd(Download(existing)).rfind("code=finish&subcode=valid", 0), 0u);
  const std::pair<std::string, std::string> cases[] = {{"new-1", "first.doc"}, {existing, "plan.doc"}};
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(name);
    svc_->ClearRequests();
    ASSERT_TRUE(svc_->Override(
        "/s1/uploadex/", R"({"sequence": [{"action": "service", "delay_ms": 700},
                                          {"action": "service", "delay_ms": 600000}]})"));
    const auto [first, second] = SaveTwice(id, "save A", "save B, later", name);
    const std::string done = WaitEnd(first);
    ASSERT_EQ(done.rfind("code=finish&data=", 0), 0u) << done;
    EXPECT_EQ(OnServer(name), name + ":save A");
    EXPECT_EQ(TaskState(second).rfind("code=progress", 0), 0u);
    EXPECT_TRUE(Listed(id)) << TaskList();
    EXPECT_EQ(Cached(id), name + ":save B, later");
    EXPECT_NE(TaskList().find("fileorgsize=\"13\""), std::string::npos) << TaskList();

    KillRestartAndResume(id);
    EXPECT_EQ(OnServer(name), name + ":save B, later");
    EXPECT_TRUE(Backups().empty());  // its own earlier save is no conflict
  }
}

// A PRIVATE login resumes a pending upload whose version query the
// service holds for ten seconds: an upload_file of another document answers
// meanwhile, and the resumed upload completes once the service answers.
TEST_F(StorageSaves, AResumeWaitingOnTheServerHoldsUpNoOtherSave) {
  StartSignedIn("PRIVATE");
  ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"action": "service", "delay_ms": 600000})"));
  ASSERT_GE(TaskOf(Save("doc-r", "the pending edit")), 0);
  ASSERT_TRUE(Listed("doc-r")) << TaskList();
  Kill9();
  std::filesystem::remove(cacheDir() / "users.ini");  // no login at start: the test's login resumes
  ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/get/", R"({"sequence": [{"action": "service", "delay_ms": 10000},
                                                                         {"action": "service"}]})"));
  svc_->ClearRequests();
  Start();
  std::string loginReply;
  std::thread login([this, &loginReply] {
    loginReply = Call("login", std::string("username=alice&password=pw&type=PRIVATE&filekey=") + kKeyText);
  });
  ASSERT_TRUE(ServiceSaw("/zh-cn/i/2.0/files/get/"));
  auto other = std::async(std::launch::async, [this] { return Save("doc-other", "another document", "other.doc"); });
  // Well before the held query answers (a release would drop it instead).
  const bool inTime = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "upload_file waited for the resume's held query";
  const int otherTask = TaskOf(other.get());
  login.join();
  EXPECT_NE(loginReply.find("<Result>OK</Result>"), std::string::npos) << loginReply;
  ASSERT_GE(otherTask, 0);
  EXPECT_EQ(WaitEnd(otherTask).rfind("code=finish&data=", 0), 0u);
  WaitUnlisted("doc-r");
  EXPECT_EQ(OnServer(), "plan.doc:the pending edit");
  EXPECT_EQ(OnServer("other.doc"), "other.doc:another document");
  Stop();
}

// Saves in quick succession with cancels between them, the file cache
// switched off (a cancel then also deletes what it drops): cancelling an
// earlier save never takes the later one's task or container, and the last
// save reaches the server after kill -9.
TEST_F(StorageSaves, CancelsOfEarlierSavesKeepTheLatest) {
  StartSignedIn("PRIVATE");
  ASSERT_EQ(Call("put_filecachestate", "enable=false"), "code=ok");
  ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"action": "service", "delay_ms": 600000})"));
  const int a = TaskOf(Save("doc-7", "save A"));
  const int b = TaskOf(Save("doc-7", "save B"));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(Call("cancel_task", "taskid=" + std::to_string(a)), "code=ok");
  const int c = TaskOf(Save("doc-7", "save C"));
  ASSERT_GE(c, 0);
  EXPECT_EQ(Call("cancel_task", "taskid=" + std::to_string(b)), "code=ok");
  const int d = TaskOf(Save("doc-7", "save D!"));
  ASSERT_GE(d, 0);
  EXPECT_EQ(Call("cancel_task", "fileid=doc-7"), "code=ok");  // the first upload found: C
  for (int task : {a, b, c}) EXPECT_EQ(TaskState(task).rfind("code=cancel", 0), 0u) << task;
  EXPECT_EQ(TaskState(d).rfind("code=progress", 0), 0u);
  EXPECT_TRUE(Listed("doc-7")) << TaskList();
  EXPECT_EQ(Cached("doc-7"), "plan.doc:save D!");

  KillRestartAndResume("doc-7");
  EXPECT_EQ(OnServer(), "plan.doc:save D!");
}

// The later save reaches the server first: the earlier one, released
// afterwards, must not put its older bytes over it.
TEST_F(StorageSaves, AnEarlierSaveThatArrivesLastIsNotRegistered) {
  StartSignedIn();
  ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"sequence": [{"action": "service", "delay_ms": 2500},
                                                               {"action": "service"}]})"));
  const auto [first, second] = SaveTwice("doc-9", "save A", "save B");
  const std::string done = WaitEnd(second);
  ASSERT_EQ(done.rfind("code=finish&data=", 0), 0u) << done;
  EXPECT_FALSE(Listed("doc-9"));
  EXPECT_EQ(WaitEnd(first), "code=finish&subcode=superseded&data=doc-9");
  EXPECT_EQ(OnServer(), "plan.doc:save B");
  EXPECT_FALSE(Listed("doc-9"));
}

// The last steps of two saves overlap: the later save's post is answered
// at once and its registration is held by the service when the earlier
// save's post is answered. The earlier one must wait for it and then find
// itself superseded, not pass the check at once and register its older
// bytes last. For a first save and for a file the server already holds.
TEST_F(StorageSaves, AnEarlierSaveDoesNotRegisterOverALaterOneStillRegistering) {
  StartSignedIn();
  const std::string existing = svc_->AddFile(kUser, "held.doc", ContainerOf("server v1"));
  ASSERT_EQ(WaitEnd(Download(existing)).rfind("code=finish&subcode=valid", 0), 0u);
  const std::pair<std::string, std::string> cases[] = {{"doc-12", "plan.doc"}, {existing, "held.doc"}};
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(name);
    svc_->ClearRequests();
    ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"sequence": [{"action": "service", "delay_ms": 2000},
                                                                 {"action": "service"}]})"));
    ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/upload/", R"({"action": "service", "delay_ms": 3000})"));
    const auto [first, second] = SaveTwice(id, "save A", "save B", name);
    const std::string done = WaitEnd(second);
    EXPECT_EQ(done.rfind("code=finish&data=", 0), 0u) << done;
    EXPECT_EQ(WaitEnd(first), "code=finish&subcode=superseded&data=" + id);
    EXPECT_EQ(OnServer(name), name + ":save B");
    EXPECT_FALSE(Listed(id)) << TaskList();
    EXPECT_TRUE(Backups().empty());
  }
}

}  // namespace
