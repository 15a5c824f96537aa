// Where the tray's network calls run. The GUI thread never waits on the
// network: work given to Run goes to a background thread, and `done` runs
// afterwards on the GUI thread, from the message loop. Works run one after
// the other, in the order given, on the same background thread.
//
// Tests install an executor that runs both at once on the calling thread
// (InlineTrayExecutor), so a poll is one synchronous step.
#pragma once

#include <functional>

class ITrayExecutor {
 public:
  virtual ~ITrayExecutor() = default;
  virtual void Run(std::function<void()> work, std::function<void()> done) = 0;
};

// The installed executor: the replacement of a test, else the process's
// background thread (started on first use, joined by ShutdownTrayExecutor).
ITrayExecutor& GetTrayExecutor();
void SetTrayExecutorForTest(ITrayExecutor* executor);
// Waits for the running work, drops queued work and ends the thread; `done`
// callbacks not yet delivered are dropped. Call before the application ends.
void ShutdownTrayExecutor();

class InlineTrayExecutor : public ITrayExecutor {
 public:
  void Run(std::function<void()> work, std::function<void()> done) override {
    work();
    done();
  }
};
