// The /transportfile/ routes on the real frame over loopback: the exact
// replies, tasks driven end to end against the fake server, and many
// clients polling and cancelling at once.
#include <curl/curl.h>

#include <atomic>

#include "support/raw_http.h"
#include "tests/fakes/fake_server.h"
#include "transport_fixture.h"
#include "websvrfrmimpl/websvrfrm.h"

namespace transport_test {
namespace {

using fakes::FakeHttpServer;

// Form text of one variable, encoded the way a client sends it.
std::string Enc(const std::string& value) {
  // The explicit length lets zero bytes inside the value be encoded as %00. The text belongs to
  // libcurl, hence the copy before curl_free.
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

class TransportRoutesTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its port stays the same; SetUp resets it so that no test
  // sees the routes or requests of the one before.
  static void SetUpTestSuite() { server_ = new FakeHttpServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->Reset();
    base_ = MakeTempRoot("routes");
    WebSvrFrmOptions options;
    options.port = rawhttp::FreePort();
    options.rootDir = (base_ / "root").wstring();
    options.retryPeriodMs = 50;
    options.maxRetries = 20;
    port_ = options.port;
    ASSERT_EQ(CreateWebSvrFrm(options, &frame_), S_OK);
    ASSERT_EQ(CreateAddinMgr(frame_, {&CreateNetDiskTray, &CreateTransportFile}, &mgr_), S_OK);
    CComPtr<IAddinModule> module;
    CComBSTR name(L"AddinModule_TransportFile");
    ASSERT_EQ(mgr_->FindModule(name, &module), S_OK);
    // The pointer outlives the local `module` because the manager keeps the add-in; it must not be
    // used after TearDown releases mgr_.
    transport_ = static_cast<CTransportFile*>(module.get());
    // The attempt limit stays at its default here, unlike in TransportHost.
    transport_->SetRetryPause(40);
    // No test polls again, so the requests that follow are answered without help from the test
    // thread.
    frame_->Poll(0);
  }
  void TearDown() override {
    // First the fake server lets go of stalled replies, then the frame stops taking requests, and
    // then the add-ins behind the routes shut down. The null checks matter because gtest runs
    // TearDown even after a fatal failure in SetUp.
    server_->Release();
    if (frame_) frame_->Uninit();
    if (mgr_) mgr_->UninitAll();
    mgr_.Release();
    frame_.Release();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // The reply body of one route call.
  std::string Call(const std::string& route, const std::string& form = "") {
    auto r = rawhttp::Post(port_, "/transportfile/" + route, form);
    // Refusals come with status 200 as well; success or failure is told by the "code=" field of
    // the body.
    EXPECT_EQ(r.status(), 200) << route << " " << form;
    return r.body();
  }
  std::string StateOf(int id) { return Call("get_taskstate", "taskid=" + std::to_string(id)); }
  // Polls the task's state until its code is not "progress" (or, for the
  // hidden upload below, its data is 100).
  std::string WaitForEnd(int id) {
    // Holds the last reply polled. After a timeout that is still a "progress" text, so the
    // caller's comparison fails and shows it. An upload that is not hidden would never match the
    // second condition and would use up the whole wait.
    std::string reply;
    TransportHost::WaitFor([&] {
      reply = StateOf(id);
      return reply.rfind("code=progress", 0) != 0 ||
             reply.find("&type=upload&hidden=true&data=100&") != std::string::npos;
    });
    return reply;
  }
  fs::path CacheDir() const { return base_ / "root" / "FileCache"; }

  static FakeHttpServer* server_;
  fs::path base_;
  int port_ = 0;
  CComPtr<IWebSvrFrm> frame_;
  CComPtr<IAddinMgr> mgr_;
  CTransportFile* transport_ = nullptr;
};
FakeHttpServer* TransportRoutesTest::server_ = nullptr;

// One script against one host: ids are given out as 0, 1, 2 by the successful start_task rows, and
// later rows name them. A new row that creates a task shifts the ids and the get_tasks replies
// below it.
TEST_F(TransportRoutesTest, RepliesAreExact) {
  // The tail of a task that has had no transfer and is not hidden. Task 2 is hidden, so its row
  // spells the tail out.
  const std::string fresh = "&type=none&hidden=false&data=0&bytescurrent=0&bytestotal=0";
  // What the rows pin down about start_task: a missing or empty taskcoreid takes the decoded name,
  // so task 1 answers "name=a%20b" but "taskcoreid=a b". "hidden" counts when it is exactly
  // "true": task 1 sends TRUE and reads back hidden=false. Dots are encoded as well, so "d.e&f"
  // returns as "d%2ee%26f".
  struct Step {
    const char* route;
    std::string form;
    std::string reply;
  } steps[] = {
      {"get_tasks", "", "code=ok&count=0"},
      {"finish_task", "taskid=77", "code=ok"},
      {"other", "", "test"},
      {"get_tasks/more", "", "test"},
      {"start_task", "", "code=error"},
      {"start_task", "taskcoreid=x", "code=error"},
      {"start_task", "name=", "code=ok&taskid=0"},
      {"start_task", "name=a%20b&taskcoreid=&descript=d.e%26f&hidden=TRUE", "code=ok&taskid=1"},
      {"start_task", "name=h&taskcoreid=core&hidden=true", "code=ok&taskid=2"},
      {"get_taskstate", "taskid=1",
       "code=progress&taskid=1&name=a%20b&taskcoreid=a b&descript=d%2ee%26f" + fresh},
      {"get_taskstate", "taskid=2",
       "code=progress&taskid=2&name=h&taskcoreid=core&descript=&type=none&hidden=true&data=0&bytescurrent=0&"
       "bytestotal=0"},
      // Task ids are decimal digits and nothing else.
      {"get_taskstate", "taskid=", "code=error&data=no taskid."},
      {"get_taskstate", "taskid=%201x", "code=error&data=no taskid."},
      {"get_taskstate", "taskid=1%00", "code=error&data=no taskid."},
      {"cancel_task", "taskid=nan", "code=error"},
      {"cancel_task", "taskid=-0", "code=error"},
      {"cancel_task", "taskid=4294967296", "code=error"},
      {"httprequest", "taskid=0x0&url=http%3a%2f%2f127.0.0.1%3a1%2f", "code=error"},
      // A core id is echoed unencoded: it may not add fields to replies.
      {"start_task", "name=n&taskcoreid=a%26b%3dc", "code=error"},
      {"start_task", "name=n&taskcoreid=a%00%26x%3d1", "code=error"},
      {"get_taskstate", "", "code=error"},
      {"get_taskstate", "taskid=99", "code=error&data=no taskid."},
      {"get_tasks", "", "code=ok&count=3&taskid0=2&name0=h&taskid1=1&name1=a%20b&taskid2=0&name2="},
      {"cancel_task", "", "code=error"},
      {"cancel_task", "taskid=99", "code=error"},
      {"cancel_task", "taskid=0&wait=FALSE", "code=ok"},
      {"cancel_task", "taskid=0", "code=ok"},
      {"httprequest", "taskid=0", "code=error"},
      {"httprequest", "taskid=9&url=http%3a%2f%2f127.0.0.1%3a1%2f", "code=error"},
      {"httprequest", "url=http%3a%2f%2f127.0.0.1%3a1%2f", "code=error"},
      {"download", "taskid=0&url=&fileid=f&filename=n", "code=error"},
      {"download", "taskid=0&url=u&filename=n", "code=error"},
      {"download", "taskid=0&url=u&fileid=f&filename=", "code=error"},
      {"download", "taskid=0&url=u&fileid=..%2fescape&filename=n", "code=error"},
      {"download", "taskid=0&url=u&fileid=%2e%2e&filename=n", "code=error"},
      {"download", "taskid=0&url=u&fileid=a%5cb&filename=n", "code=error"},
      {"download", "taskid=0&url=u&fileid=ok%00%2f..%2f..%2fx&filename=n", "code=error"},
      {"upload", "taskid=0&url=u&fileid=f&localpath=%2ftmp%2fok%00x&filefield=file", "code=error"},
      {"download", "taskid=50&url=u&fileid=f&filename=n", "code=error"},
      {"upload", "taskid=0&url=u&fileid=f&localpath=&filefield=file", "code=error"},
      {"upload", "taskid=0&url=u&fileid=f&localpath=%2ftmp%2fx", "code=error"},
      {"upload", "taskid=0&url=u&localpath=%2ftmp%2fx&filefield=file", "code=error"},
      // Nothing above started a transfer.
      {"get_taskstate", "taskid=0", "code=progress&taskid=0&name=&taskcoreid=&descript=" + fresh},
  };
  for (const Step& s : steps) EXPECT_EQ(Call(s.route, s.form), s.reply) << s.route << "?" << s.form;
  EXPECT_EQ(server_->Requests().size(), 0u);
}

// Tasks are never removed, so their number has a bound: past it start_task
// answers a clear error and the tasks there are keep working.
TEST_F(TransportRoutesTest, TaskTableHasABound) {
  // With a bound of 2 the ids 0 and 1 are given out and the third call is refused.
  transport_->SetMaxTasks(2);
  EXPECT_EQ(Call("start_task", "name=a"), "code=ok&taskid=0");
  EXPECT_EQ(Call("start_task", "name=b"), "code=ok&taskid=1");
  EXPECT_EQ(Call("start_task", "name=c"), "code=error&data=too many tasks.");
  // The id starts at -1 to show that a refused CreateTask leaves the out value alone.
  int id = -1;
  EXPECT_EQ(transport_->CreateTask(L"d", nullptr, nullptr, &id, 4, nullptr, nullptr), E_FAIL);
  EXPECT_EQ(id, -1);
  // Newest first, so position 0 holds task 1. The two refused tasks left no entry.
  EXPECT_EQ(Call("get_tasks"), "code=ok&count=2&taskid0=1&name0=b&taskid1=0&name1=a");
  // A task made before the bound still transfers (its handle comes now).
  server_->Route("/f", R"({"body": "bytes"})");
  EXPECT_EQ(Call("download", "taskid=1&url=" + Enc(server_->Url("/f")) + "&fileid=f&filename=n"),
            "code=ok&taskid=1");
  // rfind with position 0 can match at the very start alone, so a result of 0 means "begins with".
  EXPECT_EQ(WaitForEnd(1).rfind("code=finish", 0), 0u);
}

TEST_F(TransportRoutesTest, TaskListsNewestFirstActiveAndCurrentOnly) {
  ASSERT_EQ(Call("start_task", "name=one&taskcoreid=c"), "code=ok&taskid=0");
  ASSERT_EQ(Call("start_task", "name=two&taskcoreid=c"), "code=ok&taskid=1");
  ASSERT_EQ(Call("start_task", "name=three&taskcoreid=d&hidden=true"), "code=ok&taskid=2");
  ASSERT_EQ(Call("start_task", "name=four&taskcoreid=C"), "code=ok&taskid=3");
  // Of each core id the newest task remains: task 1 hides task 0 under "c". Core ids are compared
  // with case, so "C" is a group of its own and task 3 does not hide task 1.
  EXPECT_EQ(Call("get_tasks", "currentonly=true"),
            "code=ok&count=3&taskid0=3&name0=four&taskid1=2&name1=three&taskid2=1&name2=two");
  // The mixed case of "finish" and "Cancel" is deliberate input: both must count as ended whatever
  // the case.
  ASSERT_EQ(transport_->SetTaskState(3, L"finish", nullptr, nullptr), S_OK);
  ASSERT_EQ(transport_->SetTaskState(1, L"Cancel", nullptr, nullptr), S_OK);
  // Ended tasks drop out before the newest of each core id is chosen. With task 1 gone, task 0 is
  // the newest active one under "c" and appears again; the other order would lose it.
  EXPECT_EQ(Call("get_tasks", "activeonly=TRUE&currentonly=True"),
            "code=ok&count=2&taskid0=2&name0=three&taskid1=0&name1=one");
  // "yes" and "1" do not switch a filter on, while TRUE and True above did. So all four tasks are
  // listed, ended ones included.
  EXPECT_EQ(Call("get_tasks", "activeonly=yes&currentonly=1"),
            "code=ok&count=4&taskid0=3&name0=four&taskid1=2&name1=three&taskid2=1&name2=two&taskid3=0&name3=one");
}

TEST_F(TransportRoutesTest, DownloadAndUploadRunToTheirStates) {
  server_->Route("/file", R"({"body_size": 1000})");
  server_->Route("/bad", R"({"status": 500})");
  server_->Route("/up", R"({"body": "ok"})");
  server_->Route("/api", R"({"body": "whatever"})");

  ASSERT_EQ(Call("start_task", "name=%e6%96%87%e6%a1%a3.doc&descript=x%26y"), "code=ok&taskid=0");
  // A plain request on the task before its transfer is allowed, and it leaves the task free to
  // take the download that follows.
  EXPECT_EQ(Call("httprequest", "taskid=0&url=" + Enc(server_->Url("/api")) + "&method=post&postfield=a%3d1"),
            "code=ok");
  EXPECT_EQ(Call("download", "taskid=0&url=" + Enc(server_->Url("/file")) + "&fileid=f1&filename=n"),
            "code=ok&taskid=0");
  // No taskcoreid was given, so the decoded name is echoed there as raw UTF-8. The name itself is
  // encoded again, with its dot as %2e, and the path in "data" uses backslashes and begins below
  // the root folder.
  EXPECT_EQ(WaitForEnd(0),
            "code=finish&taskid=0&name=%e6%96%87%e6%a1%a3%2edoc&taskcoreid=文档.doc&descript=x%26y&type=download&"
            "hidden=false&data=\\FileCache\\f1&bytescurrent=1000&bytestotal=1000");
  EXPECT_EQ(ReadFile(CacheDir() / "f1"), fakes::PatternBytes(1000));
  // A task carries one transfer.
  EXPECT_EQ(Call("download", "taskid=0&url=" + Enc(server_->Url("/file")) + "&fileid=f2&filename=n"), "code=error");

  // Without "retry": exactly one attempt.
  ASSERT_EQ(Call("start_task", "name=b"), "code=ok&taskid=1");
  // Forgets the /api and /file requests, so that the count below is of attempts on /bad alone.
  server_->ClearRequests();
  EXPECT_EQ(Call("download", "taskid=1&url=" + Enc(server_->Url("/bad")) + "&fileid=f3&filename=n"),
            "code=ok&taskid=1");
  // The subcode is empty and its field is left out altogether; compare the retried task below,
  // where it stands between the code and the taskid.
  EXPECT_EQ(WaitForEnd(1),
            "code=error&taskid=1&name=b&taskcoreid=b&descript=&type=download&hidden=false&data=未知错误&"
            "bytescurrent=0&bytestotal=0");
  EXPECT_EQ(server_->Requests().size(), 1u);
  // "retry=3": the subcode tells of the repeats.
  ASSERT_EQ(Call("start_task", "name=c"), "code=ok&taskid=2");
  EXPECT_EQ(Call("download", "taskid=2&retry=3&url=" + Enc(server_->Url("/bad")) + "&fileid=f3&filename=n"),
            "code=ok&taskid=2");
  EXPECT_EQ(WaitForEnd(2).rfind("code=error&subcode=retry&taskid=2&", 0), 0u);

  fs::path local = base_ / "doc.bin";
  WriteFile(local, "document bytes");
  // hidden=true is needed by WaitForEnd, which knows a succeeded upload by it.
  ASSERT_EQ(Call("start_task", "name=u&hidden=true"), "code=ok&taskid=3");
  EXPECT_EQ(Call("upload", "taskid=3&url=" + Enc(server_->Url("/up")) + "&fileid=f&localpath=" +
                               Enc(local.string()) + "&filefield=file&postfield=k%3dv"),
            "code=ok&taskid=3");
  // A succeeded upload keeps the code "progress" with data at 100. The byte counts that follow are
  // left out of the comparison.
  std::string up = WaitForEnd(3);
  EXPECT_EQ(up.rfind("code=progress&taskid=3&name=u&taskcoreid=u&descript=&type=upload&hidden=true&data=100&", 0),
            0u)
      << up;
}

TEST_F(TransportRoutesTest, TwentyClientsPollAndCancelWhileTransfersRun) {
  // 300,000 bytes at 300,000 bytes a second take about one second. That has to outlast the
  // starting of all twenty tasks: with a much smaller body the first ones could finish before
  // their cancels arrive.
  server_->Route("/slow", R"({"body_size": 300000, "rate": 300000})");
  constexpr int kTasks = 20;
  for (int i = 0; i < kTasks; ++i) {
    std::string id = std::to_string(i);
    // i % 5 makes five core ids with four tasks each, so the currentonly polls below have older
    // tasks to leave out.
    ASSERT_EQ(Call("start_task", "name=t" + id + "&taskcoreid=core" + std::to_string(i % 5)), "code=ok&taskid=" + id);
    ASSERT_EQ(Call("download", "taskid=" + id + "&url=" + Enc(server_->Url("/slow")) + "&fileid=f" + id +
                                   "&filename=n&retry=2"),
              "code=ok&taskid=" + id);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < 3; ++p) {
    // `p` is copied because the loop changes it. The rest is captured by reference, so the threads
    // must be joined before these locals go.
    pollers.emplace_back([&, p] {
      while (!stop) {
        std::string list = Call("get_tasks", p == 0 ? "" : "currentonly=true");
        EXPECT_EQ(list.rfind("code=ok&count=", 0), 0u);
        for (int i = 0; i < kTasks; ++i) {
          std::string state = StateOf(i);
          // Whatever state the task is in at that moment, the reply must carry the id that was
          // asked for.
          EXPECT_NE(state.find("&taskid=" + std::to_string(i) + "&"), std::string::npos) << state;
        }
        ++rounds;
      }
    });
  }
  std::vector<std::thread> cancellers;
  for (int i = 0; i < kTasks; i += 2) {
    cancellers.emplace_back([&, i] {
      // Tasks 0, 4, 8, 12 and 16 are cancelled without the wait field, tasks 2, 6, 10, 14 and 18
      // with wait=false. Both forms thus run against the pollers.
      std::string wait = (i % 4 == 0) ? "" : "&wait=false";
      EXPECT_EQ(Call("cancel_task", "taskid=" + std::to_string(i) + wait), "code=ok");
    });
  }
  for (auto& t : cancellers) t.join();
  for (int i = 0; i < kTasks; ++i) {
    std::string end = WaitForEnd(i);
    // Even tasks were cancelled in time, odd ones ran through.
    const char* want = (i % 2 == 0) ? "code=cancel&" : "code=finish&";
    EXPECT_EQ(end.rfind(want, 0), 0u) << i << ": " << end;
  }
  // Polling goes on until each task has ended, so the lists and states are also read while workers
  // finish.
  stop = true;
  for (auto& t : pollers) t.join();
  // Without a completed round the checks inside the pollers would have proved nothing.
  EXPECT_GT(rounds.load(), 0);
  for (int i = 0; i < kTasks; ++i) {
    // A cancelled download leaves no file under its id; a finished one does.
    EXPECT_EQ(fs::exists(CacheDir() / ("f" + std::to_string(i))), i % 2 == 1) << i;
  }
  EXPECT_EQ(ListDir(CacheDir()).size(), static_cast<size_t>(kTasks / 2));  // no stray files
  int busy = -1;
  ASSERT_EQ(mgr_->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 0);
}

}  // namespace
}  // namespace transport_test
