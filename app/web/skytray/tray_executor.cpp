#include "app/web/skytray/tray_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Carries a `done` to the GUI thread. A posted event belongs to the receiver's
// thread from the moment it is posted, so the callback and what it captured
// are run and destroyed there; a queued functor call would be freed by
// whichever thread dropped the last reference, the worker included.
class DoneEvent : public QEvent {
 public:
  static QEvent::Type Kind() {
    static const QEvent::Type kind = static_cast<QEvent::Type>(QEvent::registerEventType());
    return kind;
  }
  explicit DoneEvent(std::function<void()> done) : QEvent(Kind()), m_done(std::move(done)) {}
  void Run() { m_done(); }

 private:
  std::function<void()> m_done;
};

class DoneReceiver : public QObject {
 protected:
  bool event(QEvent* e) override {
    if (e->type() != DoneEvent::Kind()) return QObject::event(e);
    static_cast<DoneEvent*>(e)->Run();
    return true;
  }
};

// One background thread; each `done` is posted to the GUI thread through a
// context object that lives on it, so nothing arrives after shutdown.
class ThreadExecutor : public ITrayExecutor {
 public:
  ThreadExecutor() : m_context(new DoneReceiver) {
    m_thread = std::thread([this] { Loop(); });
  }
  ~ThreadExecutor() override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
      m_queue.clear();
    }
    m_wake.notify_all();
    m_thread.join();
    delete m_context;  // drops `done` events still queued for it
  }
  void Run(std::function<void()> work, std::function<void()> done) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_stop) return;
      m_queue.push_back({std::move(work), std::move(done)});
    }
    m_wake.notify_one();
  }

 private:
  struct Job {
    std::function<void()> work, done;
  };
  void Loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        job = std::move(m_queue.front());
        m_queue.pop_front();
      }
      job.work();
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_stop) return;
      QCoreApplication::postEvent(m_context, new DoneEvent(std::move(job.done)));
    }
  }

  DoneReceiver* m_context;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

ITrayExecutor* g_override = nullptr;
std::unique_ptr<ThreadExecutor> g_thread;

}  // namespace

ITrayExecutor& GetTrayExecutor() {
  if (g_override) return *g_override;
  if (!g_thread) g_thread = std::make_unique<ThreadExecutor>();
  return *g_thread;
}

void SetTrayExecutorForTest(ITrayExecutor* executor) { g_override = executor; }

void ShutdownTrayExecutor() { g_thread.reset(); }
