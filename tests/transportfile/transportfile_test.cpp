// Transfer tasks through ITransportFile against the fake HTTP server:
// states, callbacks, mirrors and retries, notices, time limits, cancels,
// the one-thread rule for a task's client, the cache folder and leaks.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include "tests/fakes/fake_server.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using fakes::FakeHttpServer;
using fakes::PatternBytes;

// Which fields are filled depends on the event: `bytes` for event 0, a progress report, and `url`
// and `body` for event 1, the end of the transfer.
struct CallbackEvent {
  int event = -1;
  int taskid = -1;
  double bytes = 0;
  std::string url;
  std::string body;
  std::string stateSeen;  // the task's state as the callback saw it
};

// Records the callbacks of tasks; reads the state from inside the callback
// as the storage add-in does.
struct Recorder {
  // Guards `events`: callbacks come on the workers' threads while the test thread reads.
  std::mutex mutex;
  std::vector<CallbackEvent> events;
  // Borrowed without a reference. SetUp fills it in before a task can name this recorder.
  ITransportFile* itf = nullptr;

  // The meaning of `arg` hangs on the event: a double with the byte count for event 0, otherwise
  // the wide text of the URL. Casting before looking at the event would read the wrong type.
  static HRESULT Callback(int event, void* user, int taskid, void* arg, const char* body, int length) {
    auto* self = static_cast<Recorder*>(user);
    CallbackEvent e;
    e.event = event;
    e.taskid = taskid;
    // No length is passed in either kind of event, so the body is read as zero-terminated text.
    EXPECT_EQ(length, -1);
    if (event == 0) {
      e.bytes = *static_cast<double*>(arg);
      EXPECT_EQ(body, nullptr);
    } else {
      e.url = WideToUtf8(static_cast<const wchar_t*>(arg));
      // Keeps a null body apart from an empty one.
      e.body = body ? body : "<null>";
    }
    CComBSTR state;
    // Calls back into the add-in on the worker's own thread. It would hang if the add-in held a
    // lock around the callback that GetTaskState needs. The recorder's mutex is taken afterwards,
    // so it is not held during the call.
    self->itf->GetTaskState(taskid, &state, nullptr, nullptr, nullptr, nullptr, nullptr);
    e.stateSeen = WideToUtf8(state.str());
    std::lock_guard<std::mutex> g(self->mutex);
    self->events.push_back(e);
    return S_OK;
  }
  std::vector<CallbackEvent> Finished() {
    // Returns a copy made under the lock, so the caller can walk it while workers go on recording.
    std::lock_guard<std::mutex> g(mutex);
    std::vector<CallbackEvent> out;
    for (const auto& e : events)
      if (e.event == 1) out.push_back(e);
    return out;
  }
};

class TransportFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeHttpServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->Reset();
    // A new host for each test: ids begin at 0 again and the cache folder holds no files of the
    // test before.
    host_ = std::make_unique<TransportHost>("if");
    rec_.itf = host_->itf;
  }
  void TearDown() override {
    server_->Release();  // ends stalls so no worker waits on them
    // Ends the workers while rec_ still exists. Left to the member destructors, rec_ would go
    // first, being declared later, and a late callback would write into it.
    host_.reset();
  }
  FakeHttpServer& server() { return *server_; }
  std::wstring Url(const std::string& path) { return server_->WUrl(path); }
  ITransportFile* itf() { return host_->itf; }

  static FakeHttpServer* server_;
  std::unique_ptr<TransportHost> host_;
  Recorder rec_;
};
FakeHttpServer* TransportFileTest::server_ = nullptr;

TEST_F(TransportFileTest, TasksGetIdsInOrderAndStartInProgress) {
  // The two initialisers run from left to right, so `a` is created first.
  int a = host_->NewTask(L"a", 1), b = host_->NewTask(L"b", 12);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  auto s = host_->Get(b);
  // A new task reads "progress" with data "0" before a transfer was asked for; the state text
  // alone does not tell whether a worker runs.
  EXPECT_EQ(s.state, "progress");
  EXPECT_EQ(s.subcode, "");
  EXPECT_EQ(s.data, "0");
  EXPECT_EQ(s.current, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.flags, 12);
  // Every out pointer may be left out.
  EXPECT_EQ(itf()->GetTaskState(a, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);

  ASSERT_EQ(itf()->SetTaskState(a, L"finish", nullptr, L"x"), S_OK);
  // A null data text means "leave it": the "x" of the call before is still there afterwards.
  ASSERT_EQ(itf()->SetTaskState(a, L"error", L"sub", nullptr), S_OK);
  s = host_->Get(a);
  EXPECT_EQ(s.state + "|" + s.subcode + "|" + s.data, "error|sub|x");
  // A null state does not mean that: it empties the state text.
  ASSERT_EQ(itf()->SetTaskState(a, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(host_->Get(a).state, "");

  // The tasks are 0 and 1, so 2 is the first id past the end; -1 and 1000 lie far outside on
  // either side.
  for (int bad : {2, -1, 1000}) {
    EXPECT_EQ(itf()->GetTaskState(bad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(itf()->SetTaskState(bad, L"x", nullptr, nullptr), E_FAIL);
    EXPECT_EQ(itf()->CancelTask(bad, TRUE), E_FAIL);
    EXPECT_EQ(itf()->SetSpeedLimit(bad, 1, 1), E_FAIL);
    EXPECT_EQ(itf()->HttpRequest(bad, Url("/a").c_str(), nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(itf()->Download(bad, Url("/a").c_str(), nullptr, nullptr, L"n", L"f", 1), E_FAIL);
    EXPECT_EQ(itf()->Upload(bad, Url("/a").c_str(), nullptr, nullptr, L"file", L"/tmp/x", L"f", 1), E_FAIL);
    // The exception among these calls: finishing an unknown task counts as success.
    EXPECT_EQ(itf()->FinishTask(bad), S_OK);
  }
  EXPECT_EQ(server().Requests().size(), 0u);
}

TEST_F(TransportFileTest, HttpRequestPostsOrGetsWithTextsThatAccumulate) {
  server().Route("/api", R"({"status": 404, "body": "nothing here"})");
  int id = host_->NewTask();
  // The server answers 404 and the call still returns 0, because it reports whether a reply came
  // and not what its status was.
  EXPECT_EQ(itf()->HttpRequest(id, Url("/api").c_str(), L"X-A:1", L"a=1", L"post"), 0);  // any reply counts
  EXPECT_EQ(itf()->HttpRequest(id, Url("/api").c_str(), L"X-B:2", L"b=2", L"POST"), 0);
  // A second task, because header and post texts pile up per task and would show in the requests
  // below.
  int other = host_->NewTask();
  // Of the method texts just "post" matters, in either case; PUT and a null method are both sent
  // as GET.
  EXPECT_EQ(itf()->HttpRequest(other, Url("/api?q=1").c_str(), nullptr, nullptr, L"PUT"), 0);
  EXPECT_EQ(itf()->HttpRequest(other, Url("/api").c_str(), nullptr, nullptr, nullptr), 0);

  auto reqs = server().Requests(4);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "a=1");
  EXPECT_EQ(reqs[0].Header("X-A"), "1");
  EXPECT_FALSE(reqs[0].HasHeader("X-B"));
  // The second call gave "b=2" alone. The text kept from the first is put before it with "&", and
  // the header X-A is sent again beside X-B.
  EXPECT_EQ(reqs[1].body, "a=1&b=2");
  EXPECT_EQ(reqs[1].Header("X-A"), "1");
  EXPECT_EQ(reqs[1].Header("X-B"), "2");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].query, "q=1");
  EXPECT_EQ(reqs[3].method, "GET");
  // A request changes no state.
  auto s = host_->Get(id);
  EXPECT_EQ(s.state + "|" + s.data, "progress|0");
  // An empty URL is refused even on a task whose earlier requests went through.
  EXPECT_EQ(itf()->HttpRequest(id, L"", nullptr, nullptr, nullptr), E_FAIL);
}

TEST_F(TransportFileTest, AClientIsNeverUsedByTwoThreads) {
  server().Route("/slow-api", R"({"body": "late", "delay_ms": 800})");
  server().Route("/slow-file", R"({"body_size": 200000, "rate": 400000})");
  int id = host_->NewTask();
  // Atomic because the other thread writes it. It starts as a failure, so a request that never
  // returned 0 cannot pass.
  std::atomic<HRESULT> first{E_FAIL};
  std::thread t([&] { first = itf()->HttpRequest(id, Url("/slow-api").c_str(), nullptr, nullptr, nullptr); });
  // Waits until the request has reached the server. From here its reply is 800 ms away, and the
  // two refusals below must be provoked within that time.
  ASSERT_EQ(server().Requests(1).size(), 1u);
  // While one request runs on the task, neither another request nor a
  // transfer may take its handle.
  EXPECT_EQ(itf()->HttpRequest(id, Url("/slow-api").c_str(), nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(itf()->Download(id, Url("/slow-file").c_str(), nullptr, nullptr, L"n", L"f", 1), E_FAIL);
  t.join();
  EXPECT_EQ(first.load(), 0);

  // The request has ended and given the handle back, so the same download that was refused above
  // is now accepted.
  ASSERT_EQ(itf()->Download(id, Url("/slow-file").c_str(), nullptr, nullptr, L"n", L"f", 1), S_OK);
  // 200,000 bytes at 400,000 a second keep the worker busy for half a second, long enough for this
  // call and the next to meet it.
  EXPECT_EQ(itf()->HttpRequest(id, Url("/slow-api").c_str(), nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(itf()->Download(id, Url("/slow-file").c_str(), nullptr, nullptr, L"n", L"g", 1), E_FAIL);
  ASSERT_TRUE(host_->WaitEnded(id));
  EXPECT_EQ(host_->Get(id).state, "finish");
  // Its handle is gone: the task carries no second transfer or request.
  EXPECT_EQ(itf()->HttpRequest(id, Url("/slow-api").c_str(), nullptr, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(itf()->Upload(id, Url("/slow-api").c_str(), nullptr, nullptr, L"file", L"/etc/hostname", L"f", 1),
            E_FAIL);
  // One request and one download. The refused calls never got as far as the server.
  EXPECT_EQ(server().Requests().size(), 2u);
  // The task was created with flags 1; accepting a download added the 4.
  EXPECT_EQ(host_->Get(id).flags, 1 | 4);
}

TEST_F(TransportFileTest, DownloadWritesThePrivateFileAndFinishes) {
  server().Route("/file", R"({"body_size": 300000})");
  int id = host_->NewTask(L"doc", 4, &Recorder::Callback, &rec_);
  ASSERT_EQ(itf()->Download(id, Url("/file").c_str(), L"X-Dl:1", nullptr, L"doc", L"f1", 1), S_OK);
  ASSERT_TRUE(host_->WaitEnded(id));
  auto s = host_->Get(id);
  EXPECT_EQ(s.state, "finish");
  // The root folder is left out and backslashes divide the path, whatever the platform's own form.
  EXPECT_EQ(s.data, "\\FileCache\\f1");
  EXPECT_EQ(s.current, 300000);
  EXPECT_EQ(s.total, 300000);
  EXPECT_EQ(s.flags, 4);
  EXPECT_EQ(ReadFile(host_->CacheDir() / "f1"), PatternBytes(300000));
  // A single entry also shows that the temporary file of the download is gone.
  EXPECT_EQ(ListDir(host_->CacheDir()), std::vector<std::string>{"f1"});
  struct stat st{};
  ASSERT_EQ(stat((host_->CacheDir() / "f1").c_str(), &st), 0);
  // Owner read and write, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("X-Dl"), "1");

  auto finished = rec_.Finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].url, server().Url("/file"));
  EXPECT_EQ(finished[0].stateSeen, "finish");  // written before the callback
  // Byte counts may repeat but not fall, and the last report must reach the full size. This holds
  // for the single attempt made here. The worker has ended, so nothing is added to `events` during
  // the walk.
  double last = 0;
  size_t progress = 0;
  for (const auto& e : rec_.events) {
    if (e.event != 0) continue;
    ++progress;
    EXPECT_GE(e.bytes, last);
    last = e.bytes;
  }
  EXPECT_GT(progress, 0u);
  EXPECT_EQ(last, 300000);
}

TEST_F(TransportFileTest, FailedDownloadsEndInErrorAndKeepTheOldCopy) {
  struct Case {
    const char* plan;
  } cases[] = {
      {R"({"status": 404, "body": "no"})"},
      {R"({"status": 500, "body": "broken"})"},
      {R"({"body_size": 100000, "close_after": 5000})"},
      {R"({"action": "reset"})"},
      {R"({"action": "garbage", "body": "not http at all"})"},
  };
  // The earlier copy has the same file id that each failing download aims at.
  WriteFile(host_->CacheDir() / "keep", "old good copy");
  // The plans fail at different stages: an error status with a whole body, a connection closed
  // after 5,000 of 100,000 bytes, a reset, and bytes that are not HTTP.
  for (const Case& c : cases) {
    server().Route("/bad", c.plan);
    int id = host_->NewTask();
    ASSERT_EQ(itf()->Download(id, Url("/bad").c_str(), nullptr, nullptr, L"n", L"keep", 1), S_OK) << c.plan;
    ASSERT_TRUE(host_->WaitEnded(id)) << c.plan;
    auto s = host_->Get(id);
    EXPECT_EQ(s.state + "|" + s.subcode + "|" + s.data, "error||未知错误") << c.plan;
    // Bytes are collected in a temporary file that takes the real name on success alone. Writing
    // straight to the target would have destroyed the old copy, most plainly in the plan that
    // closes early.
    EXPECT_EQ(ReadFile(host_->CacheDir() / "keep"), "old good copy") << c.plan;
    EXPECT_EQ(ListDir(host_->CacheDir()), std::vector<std::string>{"keep"}) << c.plan;
  }
}

TEST_F(TransportFileTest, RedirectsAreFollowedOverHttpOnly) {
  server().Route("/moved", R"({"status": 302, "redirect": "/file"})");
  server().Route("/file", R"({"body": "payload"})");
  server().Route("/to-file", R"({"status": 302, "redirect": "file:///etc/hostname"})");
  struct Case {
    std::wstring url;
    const char* state;
  } cases[] = {
      {Url("/moved"), "finish"},
      {Url("/to-file"), "error"},
      {L"file:///etc/hostname", "error"},
      {L"ftp://127.0.0.1:1/x", "error"},
  };
  for (const Case& c : cases) {
    // The first case leaves a file under this id; without the removal, the later ones would find
    // it and seem to have succeeded.
    fs::remove_all(host_->CacheDir() / "r");
    int id = host_->NewTask();
    // The call accepts file: and ftp: addresses too. It is the worker that fails on them, so the
    // result shows in the task's state and not in the return value.
    ASSERT_EQ(itf()->Download(id, c.url.c_str(), nullptr, nullptr, L"n", L"r", 1), S_OK);
    ASSERT_TRUE(host_->WaitEnded(id));
    EXPECT_EQ(host_->Get(id).state, c.state) << WideToUtf8(c.url);
    bool wanted = std::string(c.state) == "finish";
    EXPECT_EQ(fs::exists(host_->CacheDir() / "r"), wanted) << WideToUtf8(c.url);
    if (wanted) {
      EXPECT_EQ(ReadFile(host_->CacheDir() / "r"), "payload");
    }
  }
}

TEST_F(TransportFileTest, DownloadTargetsStayInsideTheCacheFolder) {
  server().Route("/file", R"({"body": "payload"})");
  int id = host_->NewTask();
  // Either kind of slash, the two dot names, the empty name and an absolute path. A refused call
  // leaves the task free, so one task serves the whole loop.
  for (const wchar_t* fileid : {L"../escaped", L"a/b", L"..", L".", L"", L"..\\x", L"/tmp/abs"}) {
    EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", fileid, 1), E_FAIL)
        << WideToUtf8(fileid);
  }
  EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", nullptr, 1), E_FAIL);
  // The other required texts.
  EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"", L"f", 1), E_FAIL);
  EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, nullptr, L"f", 1), E_FAIL);
  EXPECT_EQ(itf()->Download(id, L"", nullptr, nullptr, L"n", L"f", 1), E_FAIL);
  // The prefix of a mirror list with no mirror after it counts as a missing URL.
  EXPECT_EQ(itf()->Download(id, L"vector:", nullptr, nullptr, L"n", L"f", 1), E_FAIL);
  // Refusals start nothing and leave the task as it was.
  EXPECT_EQ(server().Requests().size(), 0u);
  EXPECT_FALSE(fs::exists(host_->root / "escaped"));
  auto s = host_->Get(id);
  // Flags still read 1: the 4 is added when a download is accepted, not when it is asked for.
  EXPECT_EQ(s.state + "|" + s.data + "|" + std::to_string(s.flags), "progress|0|1");
  // The same task still takes a good download afterwards.
  ASSERT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", L"ok", 1), S_OK);
  ASSERT_TRUE(host_->WaitEnded(id));
  EXPECT_EQ(ReadFile(host_->CacheDir() / "ok"), "payload");
}

// The session, the task list, the cache index and the settings, their
// temporary copies and the copies kept aside are never a download's target.
TEST_F(TransportFileTest, DownloadsNeverReplacePrivateFiles) {
  server().Route("/file", R"({"body": "payload"})");
  int id = host_->NewTask();
  // The list mixes upper and lower case, temporary copies with a six-character ending, a copy kept
  // aside, and names that differ from a private one by a trailing dot or space.
  for (const char* name : {"users.ini", "TaskList.XML", "cache.txt", "SHCFG.INI", "users.ini.tmp.a1B2c3",
                           "tasklist.xml.unreadable-20260101-120000", "cache.txt.tmp.Zz9yY8", "Users.Ini.",
                           "tasklist.xml "}) {
    const fs::path target = host_->CacheDir() / name;
    { std::ofstream(target) << "private"; }
    EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", Utf8ToWide(name).c_str(), 1), E_FAIL)
        << name;
    // The file must be untouched, not merely the call refused.
    EXPECT_EQ(ReadFile(target), "private") << name;
  }
  EXPECT_EQ(server().Requests().size(), 0u);
  // Names that merely contain one, or a shorter part of one, are documents.
  for (const char* name : {"my users.ini", "users.in", "cache.tx"}) {
    ASSERT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", Utf8ToWide(name).c_str(), 1), S_OK)
        << name;
    ASSERT_TRUE(host_->WaitEnded(id));
    EXPECT_EQ(ReadFile(host_->CacheDir() / name), "payload") << name;
    // A task carries one transfer, so each accepted name uses its task up. The refusals above
    // could share one.
    id = host_->NewTask();
  }
}

// A crash leaves partial downloads in the cache folder; the next start
// removes them, and only them: files whose names merely look alike, links
// and folders stay. No file id may pass for one.
TEST_F(TransportFileTest, PartialDownloadsOfACrashGoAtTheNextStart) {
  const fs::path cache = host_->CacheDir();
  // Lies outside the root and itself has the name of a partial download, so a cleanup that
  // followed the link would be caught deleting it.
  const fs::path outside = host_->base / "outside.dl-abcdef";
  WriteFile(outside, "not ours to touch");
  // A partial download ends in ".dl-" and exactly six letters or digits. The first three names
  // fit. "doc.dl-abc" is too short, "doc.dl-abcdef.x" goes on after it and "doc.dl-ab_def" has an
  // underscore. The last entry makes a folder with a fitting name.
  for (const char* name : {"doc.dl-a1B2c3", ".dl-Zz9yY8", "x.y.dl-000000", "doc.dl-abc", "doc.dl-abcdef.x",
                           "doc.dl-ab_def", "keep.doc", "doc.tmp.a1B2c3", "sub.dl-abcdef/inner.dl-abcdef"}) {
    WriteFile(cache / name, "bytes");
  }
  fs::create_symlink(outside, cache / "link.dl-abcdef");
  // Uninit and Init on the same object and frame stand for a restart, since the root folder stays
  // the same.
  ASSERT_EQ(host_->transport->Uninit(), S_OK);
  ASSERT_EQ(host_->transport->Init(host_->frame, host_->mgr), S_OK);  // the next start
  // Three files have gone. The link and the folder stay although their names fit. The order is by
  // bytes, which puts "_" before "c".
  EXPECT_EQ(ListDir(cache), (std::vector<std::string>{"doc.dl-ab_def", "doc.dl-abc", "doc.dl-abcdef.x",
                                                      "doc.tmp.a1B2c3", "keep.doc", "link.dl-abcdef",
                                                      "sub.dl-abcdef"}));
  EXPECT_EQ(ReadFile(outside), "not ours to touch");
  // The cleanup does not go down into folders, so the fitting name inside stays as well.
  EXPECT_EQ(ListDir(cache / "sub.dl-abcdef"), std::vector<std::string>{"inner.dl-abcdef"});

  int id = host_->NewTask();
  // A document stored under such a name would be taken for a leftover and deleted at the next
  // start; so the id is refused from the outset.
  EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", L"a.dl-abcdef", 1), E_FAIL);
  EXPECT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", L".dl-000000", 1), E_FAIL);
}

// A file name may take up to 255 bytes; the temporary name of the download
// must not make it longer.
TEST_F(TransportFileTest, FileIdsOfUpTo255BytesDownload) {
  server().Route("/file", R"({"body": "payload"})");
  // 85 characters of three bytes each: the limit counts bytes, not characters.
  const std::wstring chinese85(85, L'\u4e2d');  // 255 bytes of UTF-8
  // The usual ending ".dl-" plus six characters adds 10 bytes. 246 + 10 = 256 is the first length
  // at which simply appending it would pass 255.
  for (const std::wstring& fileid : {std::wstring(246, L'a'), std::wstring(255, L'b'), chinese85}) {
    int id = host_->NewTask();
    ASSERT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", fileid.c_str(), 1), S_OK);
    ASSERT_TRUE(host_->WaitEnded(id));
    EXPECT_EQ(host_->Get(id).state, "finish") << fileid.size();
    EXPECT_EQ(ReadFile(host_->CacheDir() / WideToUtf8(fileid)), "payload") << fileid.size();
    // With the document removed the folder must be empty, which shows that no temporary file
    // stayed under some other, shortened name.
    fs::remove(host_->CacheDir() / WideToUtf8(fileid));
    EXPECT_EQ(ListDir(host_->CacheDir()), std::vector<std::string>{}) << fileid.size();
  }
}

TEST_F(TransportFileTest, MirrorsTakeTurnsWithAPauseBetweenAttempts) {
  server().Route("/a", R"({"status": 500})");
  server().Route("/b", R"({"status": 503})");
  host_->transport->SetRetryPause(150);
  int id = host_->NewTask(L"doc", 4, &Recorder::Callback, &rec_);
  // "vector:" begins a list of mirrors divided by "|".
  std::wstring url = L"vector:" + Url("/a") + L"|" + Url("/b");
  auto start = std::chrono::steady_clock::now();
  // Five attempts over two mirrors go round in turn, so the fifth is back at /a.
  ASSERT_EQ(itf()->Download(id, url.c_str(), nullptr, nullptr, L"n", L"f", 5), S_OK);
  ASSERT_TRUE(host_->WaitEnded(id));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The pause comes between attempts and not after the last: 4 * 150 = 600 ms at least.
  EXPECT_GE(elapsed, 4 * 150ms);  // four pauses between five attempts
  std::vector<std::string> paths;
  for (const auto& r : server().Requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/a", "/b", "/a"}));
  auto s = host_->Get(id);
  EXPECT_EQ(s.state + "|" + s.subcode + "|" + s.data, "error|retry|未知错误");
  auto finished = rec_.Finished();
  // The end is reported once for the whole task and not per attempt, with the URL of the mirror
  // tried last.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].url, server().Url("/a"));
}

TEST_F(TransportFileTest, AnEmptyMirrorFailsAndTheNextOneIsTried) {
  server().Route("/a", R"({"status": 500})");
  server().Route("/b", R"({"body": "from b"})");
  int id = host_->NewTask(L"doc", 4, &Recorder::Callback, &rec_);
  // The doubled "|" makes three entries, the middle one empty.
  std::wstring url = L"vector:" + Url("/a") + L"||" + Url("/b");
  // A budget of 3 leaves room for /a, the empty entry and /b.
  ASSERT_EQ(itf()->Download(id, url.c_str(), nullptr, nullptr, L"n", L"f", 3), S_OK);
  ASSERT_TRUE(host_->WaitEnded(id));
  auto s = host_->Get(id);
  // A success after a repeated attempt keeps the subcode "retry".
  EXPECT_EQ(s.state + "|" + s.subcode + "|" + s.data, "finish|retry|\\FileCache\\f");
  // The empty entry reaches no server, so just /a and /b are counted.
  EXPECT_EQ(server().Requests().size(), 2u);
  ASSERT_EQ(rec_.Finished().size(), 1u);
  EXPECT_EQ(rec_.Finished()[0].url, server().Url("/b"));
  EXPECT_EQ(ReadFile(host_->CacheDir() / "f"), "from b");
}

TEST_F(TransportFileTest, UploadRetryNoticesFollowTheBudget) {
  server().Route("/up", R"({"status": 500, "body": "no"})");
  fs::path local = host_->base / "local.bin";
  WriteFile(local, "data");
  struct Case {
    int budget;
    size_t notices;
    const char* subcode;
  } cases[] = {{1, 0, ""}, {2, 1, "retry"}, {4, 1, "retry"}, {5, 2, "retry"}};
  // A single attempt has nothing to repeat and gives neither notice nor subcode. Budgets of 2 and
  // 4 give one notice and 5 gives two.
  for (const Case& c : cases) {
    server().ClearRequests();
    // The name has characters that matter to HTML and others outside ASCII, so both encodings of
    // the notice are put to work.
    int id = host_->NewTask(L"报告<1>.doc", 2);
    ASSERT_EQ(itf()->Upload(id, Url("/up").c_str(), nullptr, nullptr, L"file", local.wstring().c_str(), L"f",
                            c.budget),
              S_OK);
    ASSERT_TRUE(host_->WaitEnded(id));
    auto s = host_->Get(id);
    EXPECT_EQ(s.state + "|" + s.subcode + "|" + s.data, std::string("error|") + c.subcode + "|未知错误")
        << c.budget;
    // Notices do not change the number of attempts: the budget is used up exactly.
    EXPECT_EQ(server().Requests().size(), static_cast<size_t>(c.budget));
    // Taking the notices out here keeps one budget's count from running into the next.
    auto notices = host_->PopNotices();
    EXPECT_EQ(notices.size(), c.notices) << "budget " << c.budget;
    for (const auto& n : notices) {
      EXPECT_EQ(n.find("popupmode=blend&showtime=6000&caption="), 0u);
      // The name, HTML-escaped and URL-encoded.
      EXPECT_NE(n.find("%e6%8a%a5%e5%91%8a%26lt;1%26gt;%2edoc"), std::string::npos) << n;
    }
  }
  // No limit: one notice, after the third failure, however long it goes on.
  int id = host_->NewTask(L"x", 2);
  server().ClearRequests();
  // A budget of 0 sets no limit, so the task goes on failing until it is cancelled.
  ASSERT_EQ(itf()->Upload(id, Url("/up").c_str(), nullptr, nullptr, L"file", local.wstring().c_str(), L"f", 0), S_OK);
  // Waits up to 20 seconds for seven attempts, well past the third failure, so that a second
  // notice would have had time to appear.
  ASSERT_EQ(server().Requests(7, 20000).size() >= 7, true);
  ASSERT_EQ(itf()->CancelTask(id, TRUE), S_OK);
  EXPECT_EQ(host_->Get(id).state, "cancel");
  EXPECT_EQ(host_->PopNotices().size(), 1u);
}

TEST_F(TransportFileTest, UploadSendsThePartsAsGivenAndWaitsForItsOwner) {
  server().Route("/up", R"({"body": "code=ok&fileid=77"})");
  fs::path local = host_->base / "doc.bin";
  WriteFile(local, PatternBytes(50000));
  int id = host_->NewTask(L"doc", 2, &Recorder::Callback, &rec_);
  // These two refusals come first and must leave the task able to take the upload below.
  EXPECT_EQ(itf()->Upload(id, Url("/up").c_str(), nullptr, nullptr, L"", local.wstring().c_str(), L"f", 1), E_FAIL);
  EXPECT_EQ(itf()->Upload(id, Url("/up").c_str(), nullptr, nullptr, L"file", nullptr, L"f", 1), E_FAIL);
  // Headers are divided by "&". "Expect:" with nothing behind the colon makes libcurl leave out a
  // header that it may add itself to a larger POST.
  ASSERT_EQ(itf()->Upload(id, Url("/up").c_str(), L"Client-Key:pc-k&User-Agent:NRV&Expect:",
                          L"username=u&filename=a%20b&NOP=na&last", L"file", local.wstring().c_str(), L"f", -1),
            S_OK);
  ASSERT_TRUE(host_->WaitEnded(id));
  auto reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Client-Key"), "pc-k");
  EXPECT_EQ(r.Header("User-Agent"), "NRV");
  EXPECT_FALSE(r.HasHeader("Expect"));
  // Four text fields and the file, which comes last.
  ASSERT_EQ(r.parts.size(), 5u);
  std::vector<std::pair<std::string, std::string>> text = {
      {"username", "u"}, {"filename", "a%20b"}, {"NOP", "na"}, {"last", ""}};
  // Values go out as they were given: "a%20b" is not decoded, and "last", which has no "=",
  // becomes a field with an empty value.
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(r.parts[i].name, text[i].first);
    EXPECT_EQ(r.parts[i].data, text[i].second);
    EXPECT_EQ(r.parts[i].filename, "");
  }
  EXPECT_EQ(r.parts[4].name, "file");
  // The server is told the last part of the local path and not the folders above it.
  EXPECT_EQ(r.parts[4].filename, "doc.bin");
  EXPECT_EQ(r.parts[4].data, PatternBytes(50000));

  // A succeeded upload waits in "progress" at 100 for its owner.
  auto s = host_->Get(id);
  EXPECT_EQ(s.state + "|" + s.data, "progress|100");
  // At least the size of the file, because the multipart framing around it is counted as sent too.
  EXPECT_GE(s.current, 50000);
  auto finished = rec_.Finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].body, "code=ok&fileid=77");
  // The state is not moved to "finish" even when the callback runs; that step is left to whoever
  // started the upload.
  EXPECT_EQ(finished[0].stateSeen, "progress");
}

TEST_F(TransportFileTest, AStalledAttemptRunsOutOfTime) {
  // 1,000 of 100,000 bytes arrive and then nothing, with the connection still open. Without a time
  // limit the attempt would not end.
  server().Route("/stall", R"({"body_size": 100000, "stall_after": 1000})");
  host_->transport->SetAttemptLimit(1);
  int id = host_->NewTask();
  ASSERT_EQ(itf()->Download(id, Url("/stall").c_str(), nullptr, nullptr, L"n", L"f", 1), S_OK);
  ASSERT_TRUE(host_->WaitEnded(id));
  auto s = host_->Get(id);
  // Running out of time has a state of its own, apart from "error".
  EXPECT_EQ(s.state, "timeout");
  EXPECT_EQ(s.current, 1000);  // data and counts stay as the last progress left them
  EXPECT_FALSE(fs::exists(host_->CacheDir() / "f"));
}

TEST_F(TransportFileTest, CancelStopsARunningDownloadAndLeavesNoFile) {
  // 4,000,000 bytes at 200,000 a second would take 20 seconds. Ending within the 10 seconds
  // checked below therefore shows that the cancel cut the transfer short.
  server().Route("/slow", R"({"body_size": 4000000, "rate": 200000})");
  WriteFile(host_->CacheDir() / "f", "old good copy");
  for (BOOL wait : {TRUE, FALSE}) {
    int id = host_->NewTask(L"doc", 4, &Recorder::Callback, &rec_);
    // A budget of 0 would allow endless attempts, so the cancel has to end the repeating as well
    // as the attempt under way.
    ASSERT_EQ(itf()->Download(id, Url("/slow").c_str(), nullptr, nullptr, L"n", L"f", 0), S_OK);
    // Cancelling after the first bytes makes sure that there is a partial file to clean up.
    ASSERT_TRUE(TransportHost::WaitFor([&] { return host_->Get(id).current > 0; }));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(itf()->CancelTask(id, wait), S_OK);
    if (wait) {
      EXPECT_TRUE(host_->Ended(id));  // the callback has run
    } else {
      ASSERT_TRUE(host_->WaitEnded(id));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(host_->Get(id).state, "cancel");
    EXPECT_EQ(ReadFile(host_->CacheDir() / "f"), "old good copy");
    EXPECT_EQ(ListDir(host_->CacheDir()), std::vector<std::string>{"f"});
  }
  auto finished = rec_.Finished();
  // One end report for each of the two tasks: a cancelled transfer reports its end too, and not
  // twice.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].stateSeen, "cancel");
}

struct SelfCancel {
  ITransportFile* itf = nullptr;
  std::atomic<bool> returned{false};
  static HRESULT Callback(int event, void* user, int taskid, void*, const char*, int) {
    // Progress reports pass through; the cancel is tried at the end of the transfer alone.
    if (event != 1) return S_OK;
    auto* self = static_cast<SelfCancel*>(user);
    // Another thread is joining this worker by now.
    std::this_thread::sleep_for(200ms);
    // Runs on the worker that is to be cancelled. Waiting for that worker here would be waiting
    // for itself, so the call must return in spite of TRUE.
    self->itf->CancelTask(taskid, TRUE);
    self->returned = true;
    return S_OK;
  }
};

TEST_F(TransportFileTest, ACallbackThatCancelsItsOwnTaskWhileAnotherThreadWaitsReturns) {
  server().Route("/slow", R"({"body_size": 4000000, "rate": 200000})");
  // A local that the worker reaches through its user pointer; the cancel below waits for the
  // worker, so the object outlives the callback.
  SelfCancel self;
  self.itf = itf();
  int id = host_->NewTask(L"doc", 4, &SelfCancel::Callback, &self);
  ASSERT_EQ(itf()->Download(id, Url("/slow").c_str(), nullptr, nullptr, L"n", L"f", 0), S_OK);
  ASSERT_TRUE(TransportHost::WaitFor([&] { return host_->Get(id).current > 0; }));
  // This cancel stops the download. The worker then enters the callback while this thread waits
  // for it to end.
  auto waiter = std::async(std::launch::async, [&] { return itf()->CancelTask(id, TRUE); });
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "deadlock between the callback and the canceller";
  EXPECT_EQ(waiter.get(), S_OK);
  // Needs no further waiting: a cancel with TRUE returns after the callback has run.
  EXPECT_TRUE(self.returned);
}

TEST_F(TransportFileTest, CancelWakesThePauseBetweenAttempts) {
  server().Route("/bad", R"({"status": 500})");
  // A pause of 60 seconds against the 20 allowed below: the test passes just when the cancel wakes
  // the worker and does not sit the pause out.
  host_->transport->SetRetryPause(60000);
  int id = host_->NewTask();
  ASSERT_EQ(itf()->Download(id, Url("/bad").c_str(), nullptr, nullptr, L"n", L"f", 0), S_OK);
  // The subcode "retry" is the sign that the first attempt has failed and another one is due.
  ASSERT_TRUE(TransportHost::WaitFor([&] { return host_->Get(id).subcode == "retry"; }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(itf()->CancelTask(id, TRUE), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto s = host_->Get(id);
  // The cancel replaces the state and keeps the subcode.
  EXPECT_EQ(s.state + "|" + s.subcode, "cancel|retry");
  EXPECT_EQ(server().Requests().size(), 1u);  // no attempt after the cancel
}

TEST_F(TransportFileTest, CancelAndShutdownKeepFilesOfEndedTransfers) {
  server().Route("/file", R"({"body": "payload"})");
  server().Route("/bad", R"({"status": 500})");
  WriteFile(host_->CacheDir() / "old", "kept after a failure");
  // One task of each kind: finished, failed and never started.
  int done = host_->NewTask(), failed = host_->NewTask(), idle = host_->NewTask();
  ASSERT_EQ(itf()->Download(done, Url("/file").c_str(), nullptr, nullptr, L"n", L"f", 1), S_OK);
  ASSERT_EQ(itf()->Download(failed, Url("/bad").c_str(), nullptr, nullptr, L"n", L"old", 1), S_OK);
  ASSERT_TRUE(host_->WaitEnded(done));
  ASSERT_TRUE(host_->WaitEnded(failed));
  // Cancelling an ended task succeeds without effect: the states below are still those the
  // transfers left.
  EXPECT_EQ(itf()->CancelTask(done, TRUE), S_OK);
  EXPECT_EQ(itf()->CancelTask(failed, FALSE), S_OK);
  EXPECT_EQ(itf()->CancelTask(idle, TRUE), S_OK);
  EXPECT_EQ(host_->Get(done).state, "finish");
  EXPECT_EQ(host_->Get(failed).state, "error");
  // Shutdown cancels every task; it must not delete what earlier tasks left.
  host_->mgr->UninitAll();
  EXPECT_EQ(ReadFile(host_->CacheDir() / "f"), "payload");
  // The failed download had this file as its target. A shutdown that removed the targets of
  // cancelled tasks would delete a copy the download never wrote.
  EXPECT_EQ(ReadFile(host_->CacheDir() / "old"), "kept after a failure");
}

TEST_F(TransportFileTest, OnlyTransfersUnderWayKeepTheHostBusy) {
  server().Route("/slow", R"({"body_size": 400000, "rate": 400000})");
  server().Route("/up", R"({"body": "ok"})");
  fs::path local = host_->base / "doc.bin";
  WriteFile(local, "doc");
  auto busy = [&] {
    // Starts at -1, so an answer that was not written cannot pass for 0.
    int b = -1;
    EXPECT_EQ(host_->transport->IsBusy(&b), S_OK);
    return b;
  };
  int idle = host_->NewTask();
  // Even an explicit "progress" text on an idle task must not count as work.
  ASSERT_EQ(itf()->SetTaskState(idle, L"PROGRESS", nullptr, nullptr), S_OK);
  EXPECT_EQ(busy(), 0);  // created, never started

  int down = host_->NewTask();
  ASSERT_EQ(itf()->Download(down, Url("/slow").c_str(), nullptr, nullptr, L"n", L"f", 1), S_OK);
  // Checked right after the call returns: an accepted transfer counts at once. At 400,000 bytes a
  // second it has about a second to run.
  EXPECT_EQ(busy(), 1);
  ASSERT_TRUE(host_->WaitEnded(down));
  EXPECT_EQ(busy(), 0);

  int up = host_->NewTask(L"doc", 2);
  ASSERT_EQ(itf()->Upload(up, Url("/up").c_str(), nullptr, nullptr, L"file", local.wstring().c_str(), L"f", 1), S_OK);
  ASSERT_TRUE(host_->WaitEnded(up));
  auto s = host_->Get(up);
  EXPECT_EQ(s.state + "|" + s.data, "progress|100");  // the state text stays as it is
  // If this were read from the state text, a succeeded upload that waits for its owner would keep
  // the host busy without end.
  EXPECT_EQ(busy(), 0);
}

// The storage add-in sets its limits from the progress callback; the
// attempt's opening report lets them hold from the first byte.
HRESULT LimitFromCallback(int event, void* user, int taskid, void*, const char*, int) {
  // Here the user pointer is the interface itself. The limit is set again at each progress report,
  // on the worker's own thread, so SetSpeedLimit has to accept a call from inside the callback.
  if (event == 0) static_cast<ITransportFile*>(user)->SetSpeedLimit(taskid, 0, 262144);
  return S_OK;
}

TEST_F(TransportFileTest, ASpeedLimitHoldsTheDownloadBack) {
  // 786,432 is three times 262,144, hence three seconds at the limit.
  server().Route("/file", R"({"body_size": 786432})");
  int before = host_->NewTask();
  // Set before the transfer exists; the task has to remember it until the download starts.
  ASSERT_EQ(itf()->SetSpeedLimit(before, 0, 262144), S_OK);
  int fromCallback = host_->NewTask(L"doc", 4, &LimitFromCallback, itf());
  for (int id : {before, fromCallback}) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(itf()->Download(id, Url("/file").c_str(), nullptr, nullptr, L"n", L"f", 1), S_OK);
    ASSERT_TRUE(host_->WaitEnded(id));
    // 768 KiB at 256 KiB/s: about three seconds; unlimited it takes
    // milliseconds. Only the lower bound is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << id;
    EXPECT_EQ(host_->Get(id).state, "finish");
  }
}

// A limit that comes while a transfer runs free holds from then on, in
// both directions: the transfer neither goes on at the peer's pace nor
// stands still, and once the limit is raised far above the peer's pace it
// speeds up again. Generous bounds: the bench measures the accuracy.
// An upload's count is of bytes handed to the kernel, and loopback buffers
// can take megabytes at once: the raised pace is counted from the raise
// itself (a window that starts later may find every byte already sent),
// over a file larger than those buffers.
TEST_F(TransportFileTest, ALimitSetDuringATransferHoldsAtOnceAndCanBeRaised) {
  // Twenty times slower than the peer, so that limited and free running cannot be mistaken for
  // each other.
  constexpr double kLimit = 100000;  // the peer goes at 2 MB/s
  server().Route("/paced", R"({"body_size": 8000000, "rate": 2000000})");
  server().Route("/sink", R"({"recv_rate": 2000000, "body": "ok"})");
  const fs::path local = host_->base / "upload.bin";
  // 32,000,000 bytes; at 2 MB/s the receiver alone would need 16 seconds.
  WriteFile(local, std::string(32000000, 'u'));
  for (bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    int id = host_->NewTask();
    if (upload) {
      ASSERT_EQ(itf()->Upload(id, Url("/sink").c_str(), nullptr, nullptr, L"file", local.wstring().c_str(), L"f", 1),
                S_OK);
    } else {
      ASSERT_EQ(itf()->Download(id, Url("/paced").c_str(), nullptr, nullptr, L"n", L"f", 1), S_OK);
    }
    // Makes sure the transfer is running freely before the limit comes, at a tenth of a second or
    // so into it.
    ASSERT_TRUE(TransportHost::WaitFor([&] { return host_->Get(id).current > 200000; }));
    // Bytes per second over 600 ms, starting `after` from now.
    auto rate = [&](std::chrono::milliseconds after) {
      // The wait beforehand leaves out the moment in which the new limit takes hold.
      std::this_thread::sleep_for(after);
      double before = host_->Get(id).current;
      std::this_thread::sleep_for(600ms);
      return (host_->Get(id).current - before) / 0.6;
    };
    // The upload limit comes first and the download limit second; 0 leaves the other direction
    // without one.
    ASSERT_EQ(itf()->SetSpeedLimit(id, upload ? kLimit : 0, upload ? 0 : kLimit), S_OK);
    double limited = rate(300ms);
    // Between 50,000 and 200,000 bytes a second pass: the lower bound catches a transfer that
    // stops, the upper one a limit that is ignored.
    EXPECT_GT(limited, 0.5 * kLimit) << "stood still";
    EXPECT_LT(limited, 2 * kLimit) << "not held back";
    // Read before the raise, so bytes that move at once are counted. Over the 800 ms at least 3 *
    // 100,000 * 0.8 = 240,000 have to follow.
    const double atRaise = host_->Get(id).current;
    ASSERT_EQ(itf()->SetSpeedLimit(id, upload ? 100000000 : 0, upload ? 0 : 100000000), S_OK);
    std::this_thread::sleep_for(800ms);
    // Well above the old limit, whatever pace a loaded machine lets the
    // peer keep (the peer alone gives 20 times the limit).
    EXPECT_GT((host_->Get(id).current - atRaise) / 0.8, 3 * kLimit) << "not faster once raised";
    // Still under way, so the figures above were not cut short by the end of the body.
    EXPECT_EQ(host_->Get(id).state, "progress");
    // Waits for the worker, so the download no longer runs while the upload is measured.
    itf()->CancelTask(id, TRUE);
  }
}

TEST_F(TransportFileTest, ThousandsOfTasksLeaveNoThreadsOrHandles) {
  // Nothing listens on this port, so a connection is refused quickly and thousands of failing
  // tasks stay cheap.
  int refused = fakes::UnusedLoopbackPort();
  std::wstring url = L"http://127.0.0.1:" + std::to_wstring(refused) + L"/x";
  server().Route("/small", R"({"body": "s"})");
  // Warm up libcurl's own one-time state before counting.
  int warm = host_->NewTask();
  ASSERT_EQ(itf()->Download(warm, Url("/small").c_str(), nullptr, nullptr, L"n", L"w", 1), S_OK);
  ASSERT_TRUE(host_->WaitEnded(warm));
  int busy = 0;
  // Joins the worker of the warm-up task, so that its thread is not part of the count taken next.
  host_->transport->IsBusy(&busy);
  size_t threadsBefore = CountEntries("/proc/self/task");
  size_t fdsBefore = CountEntries("/proc/self/fd");

  // Twenty batches of 100: the waiting after each batch keeps the number of threads alive at once
  // within bounds.
  constexpr int kTasks = 2000, kBatch = 100;
  for (int first = 0; first < kTasks; first += kBatch) {
    std::vector<int> ids;
    for (int i = 0; i < kBatch; ++i) {
      int id = host_->NewTask();
      // Both branches give a temporary here, and the const reference keeps it alive to the end of
      // this pass. Ten of each hundred tasks succeed, so both ways of ending are covered.
      const std::wstring& target = (i % 10 == 0) ? Url("/small") : url;
      // Seven names for a hundred tasks, so several downloads running together aim at the same
      // file.
      std::wstring fileid = L"t" + std::to_wstring(i % 7);
      ASSERT_EQ(itf()->Download(id, target.c_str(), nullptr, nullptr, L"n", fileid.c_str(), 1), S_OK);
      ids.push_back(id);
    }
    for (int id : ids) ASSERT_TRUE(host_->WaitEnded(id));
  }
  ASSERT_TRUE(TransportHost::WaitFor([&] {
    host_->transport->IsBusy(&busy);  // joins ended workers
    // Ended workers disappear once joined, which may take a few rounds; so the count is polled and
    // not read once.
    return CountEntries("/proc/self/task") <= threadsBefore;
  }));
  EXPECT_EQ(busy, 0);
  // A descriptor left open per task would show here two thousandfold.
  EXPECT_LE(CountEntries("/proc/self/fd"), fdsBefore);
}

}  // namespace
}  // namespace transport_test
