// A tick's bridge calls run off the GUI thread: the timer handler returns
// while skyhost has not answered yet, the timer stays off, and the results
// are applied on the GUI thread once they are there. Real Qt timers, the
// real background executor, a port that answers only when released.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/tray_executor.h"
#include "platform/text.h"
#include "tests/skytray/tray_fakes.h"

using namespace trayfakes;

namespace {

struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  std::thread::id caller;
  void Enter() {
    std::unique_lock<std::mutex> l(lock);
    entered = true;
    caller = std::this_thread::get_id();
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(lock);
    open = true;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(lock);
    open = false;
    entered = false;
  }
};

struct TickWatch {
  int done = 0;
  void Done(TObject*) { ++done; }
};

// A Qt application, the tray's layer and the given port as the root object
// for one test.
class AsyncPollTest : public ::testing::Test {
 protected:
  void SetUp() override { TrayLayerStart(); }
  void TearDown() override {
    FreeSkyPortLib();
    SetSkyPortFactoryForTest(nullptr);
    TrayLayerEnd();
  }
  void Install(ScriptedPort* p) {
    port = p;
    SetSkyPortFactoryForTest([this] { return CComPtr<ISkyPort>(port.get()); });
    LoadSkyPortLib();
  }

  int argc = 1;
  char name[16] = "async_poll_test";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  CComPtr<ScriptedPort> port;
};

// A started manager polling the task collector, counting applied ticks.
struct Poller {
  Poller() : tasks(new TTaskInfoCollector(&mgr)) {
    mgr.Add(tasks);
    mgr.OnTickDone = TNotifyEvent::Of<&TickWatch::Done>(&watch);
    started = mgr.Start();
  }
  TCollectMgr mgr;
  TTaskInfoCollector* tasks;
  TickWatch watch;
  bool started = false;
};

// Spins the event loop until `pred` holds (false after 10 s).
template <class Pred>
bool SpinUntil(Pred pred) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pred()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  return pred();
}

TEST_F(AsyncPollTest, TheGuiThreadNeverWaitsOnTheNetwork) {
  Gate gate;
  std::atomic<int> calls{0};
  Install(new ScriptedPort(
      [&](const std::wstring& route, const std::map<std::wstring, std::wstring>&, std::string* reply) {
        ++calls;
        if (route == L"/transportfile/get_tasks") {
          gate.Enter();
          *reply = "code=ok&count=1&taskid0=t";
        } else {
          *reply = State("progress", "t", "upload", 40, 40, 100);
        }
        return S_OK;
      }));
  {
    Poller p;
    ASSERT_TRUE(p.started);
    TCollectMgr& mgr = p.mgr;
    TTaskInfoCollector* tasks = p.tasks;
    TickWatch& watch = p.watch;

    mgr.Timer()->Fire();  // returns although skyhost has not answered
    gate.WaitEntered();
    EXPECT_NE(gate.caller, std::this_thread::get_id());
    EXPECT_FALSE(mgr.Timer()->Enabled());  // off until the results are applied
    EXPECT_EQ(tasks->TaskCount(), 0);
    gate.Open();
    ASSERT_TRUE(SpinUntil([&] { return watch.done == 1; }));
    EXPECT_EQ(tasks->TaskCount(), 1);
    EXPECT_EQ(tasks->ActiveCount(), 1);
    EXPECT_TRUE(mgr.Timer()->Enabled());
    EXPECT_EQ(mgr.Timer()->Interval(), 1000u);

    // Stopped while a tick is under way: it makes no further call and its
    // results are dropped.
    gate.Close();
    mgr.Timer()->Fire();
    gate.WaitEntered();
    mgr.Stop();
    gate.Open();
    ShutdownTrayExecutor();  // waits for the work under way
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.load(), 3);  // the listing, but no state call after the stop
    EXPECT_EQ(watch.done, 1);
    ShutdownTrayExecutor();
  }
}

// Stopped while replies are still being parsed beside the requests: the
// tick makes no call after the one under way, nothing of it is applied, and
// the parsing thread ends with the work.
TEST_F(AsyncPollTest, StoppedWhileRepliesAreParsedBesideTheRequests) {
  Gate gate;
  std::atomic<int> calls{0};
  constexpr int kTasks = 200, kHeld = 100;
  std::string listing = "code=ok&count=" + std::to_string(kTasks);
  for (int i = 0; i < kTasks; ++i) listing += "&taskid" + std::to_string(i) + "=t" + std::to_string(i);
  Install(new ScriptedPort(
      [&](const std::wstring& route, const std::map<std::wstring, std::wstring>& in, std::string* reply) {
        ++calls;
        if (route == L"/transportfile/get_tasks") {
          *reply = listing;
          return S_OK;
        }
        const std::string id = WideToUtf8(in.at(L"taskid"));
        if (id == "t" + std::to_string(kHeld)) gate.Enter();
        *reply = State("progress", id, "upload", 40, 40, 100);
        return S_OK;
      }));
  port->textReplies = true;
  Poller p;
  ASSERT_TRUE(p.started);
  p.mgr.Timer()->Fire();
  gate.WaitEntered();  // the replies before it are queued or parsed by now
  p.mgr.Stop();
  gate.Open();
  ShutdownTrayExecutor();  // waits for the work under way
  QCoreApplication::processEvents();
  EXPECT_EQ(calls.load(), 1 + kHeld + 1);  // the listing and the states up to the held one
  EXPECT_EQ(port->textCalls.load(), kHeld + 1);
  EXPECT_EQ(p.watch.done, 0);
  EXPECT_EQ(p.tasks->TaskCount(), 0);
}

}  // namespace
