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

TEST(AsyncPollTest, TheGuiThreadNeverWaitsOnTheNetwork) {
  int argc = 1;
  char name[] = "async_poll_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  TrayLayerStart();
  Gate gate;
  std::atomic<int> calls{0};
  CComPtr<ScriptedPort> port = new ScriptedPort(
      [&](const std::wstring& route, const std::map<std::wstring, std::wstring>&, std::string* reply) {
        ++calls;
        if (route == L"/transportfile/get_tasks") {
          gate.Enter();
          *reply = "code=ok&count=1&taskid0=t";
        } else {
          *reply = State("progress", "t", "upload", 40, 40, 100);
        }
        return S_OK;
      });
  SetSkyPortFactoryForTest([&] { return CComPtr<ISkyPort>(port.get()); });
  LoadSkyPortLib();
  {
    TCollectMgr mgr;
    auto* tasks = new TTaskInfoCollector(&mgr);
    mgr.Add(tasks);
    TickWatch watch;
    mgr.OnTickDone = TNotifyEvent::Of<&TickWatch::Done>(&watch);
    ASSERT_TRUE(mgr.Start());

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
  FreeSkyPortLib();
  SetSkyPortFactoryForTest(nullptr);
  TrayLayerEnd();
}

}  // namespace
