#include "app/web/skytray/tray_executor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// One background thread; each `done` is queued to the GUI thread through a
// context object that lives on it, so nothing arrives after shutdown.
class ThreadExecutor : public ITrayExecutor {
 public:
  ThreadExecutor() : m_context(new QObject) {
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
    delete m_context;  // drops `done` calls still queued for it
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
      QMetaObject::invokeMethod(m_context, std::move(job.done), Qt::QueuedConnection);
    }
  }

  QObject* m_context;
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
