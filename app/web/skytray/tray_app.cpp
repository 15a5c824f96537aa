/*
 * Provides the application object, the screen, timers and the tick count on top of Qt, with clock,
 * screen and timers behind small interfaces that tests can replace. Window timers turn a Qt timer
 * event into a WM_TIMER message and send it through Application's hooks, while QtEventBridge turns
 * Qt's signals into Application and Screen events. TrayLayerStart has to precede TimerExStart, and
 * TrayLayerEnd belongs after TimerExEnd, which still uses Application and the window timers.
 */
#include "app/web/skytray/tray_app.h"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QObject>
#include <QScreen>
#include <QTimer>
#include <QTimerEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>

TApplication* Application = nullptr;
TScreen* Screen = nullptr;

namespace {

class RealTicks : public ITickSource {
 public:
  uint32_t GetTickCount() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cast wraps every 2^32 ms, about 49.7 days. Unsigned subtraction still gives the elapsed
    // time across the wrap: 0x10 - 0xFFFFFFF0 is 32.
    return static_cast<uint32_t>(ms.count());
  }
};

class RealScreen : public IScreenSource {
 public:
  TRect WorkArea() override {
    QScreen* s = Primary();
    if (!s) return TRect{0, 0, 1024, 768};
    // availableGeometry is the work area the desktop announces
    // (_NET_WORKAREA under X), not the whole screen.
    QRect r = s->availableGeometry();
    // Built from width and height because QRect::right() is left + width - 1: a 1920-pixel area
    // starting at 0 gives a Right of 1920, not 1919.
    return TRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
  }
  int PixelsPerInch() override {
    QScreen* s = Primary();
    int dpi = s ? static_cast<int>(s->logicalDotsPerInch() + 0.5) : 96;
    return dpi > 0 ? dpi : 96;
  }
  TPoint CursorPos() override {
    QPoint p = QCursor::pos();
    return TPoint{p.x(), p.y()};
  }

 private:
  // primaryScreen() needs a QGuiApplication; with a plain QCoreApplication, or none, this answers
  // null and the callers use their defaults.
  static QScreen* Primary() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr; }
};

class QtTimer : public TTimer {
 public:
  QtTimer() {
    m_timer.setTimerType(Qt::CoarseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Fire(); });
  }

 protected:
  void Update() override {
    if (Running()) {
      // QTimer takes an int, so longer intervals are held to 0x7FFFFFFF. start() on a running
      // timer begins its period again.
      m_timer.start(static_cast<int>(std::min<uint32_t>(Interval(), 0x7FFFFFFF)));
    } else {
      m_timer.stop();
    }
  }

 private:
  QTimer m_timer;
};

class RealTimerFactory : public ITimerFactory {
 public:
  std::unique_ptr<TTimer> NewTimer() override { return std::make_unique<QtTimer>(); }
};

// The application window's timers: Qt picks its own timer ids, so ours map
// onto them; each period arrives as WM_TIMER with our id.
class RealWindowTimers : public QObject, public IWindowTimers {
 public:
  bool SetTimer(uint32_t id, uint32_t intervalMs) override {
    if (!QCoreApplication::instance()) return false;
    // Keeps one Qt timer per id; otherwise a second SetTimer would leave the first one firing
    // under the same id.
    KillTimer(id);
    int qtId = startTimer(static_cast<int>(std::min<uint32_t>(intervalMs, 0x7FFFFFFF)), Qt::CoarseTimer);
    if (qtId == 0) return false;
    m_byQt.insert(qtId, id);
    return true;
  }
  bool KillTimer(uint32_t id) override {
    // The map is keyed by Qt's id, which is what timerEvent gets, so finding our id takes a walk.
    for (auto it = m_byQt.begin(); it != m_byQt.end(); ++it) {
      if (it.value() == id) {
        killTimer(it.key());
        m_byQt.erase(it);
        return true;
      }
    }
    return false;
  }

 protected:
  void timerEvent(QTimerEvent* e) override {
    auto it = m_byQt.find(e->timerId());
    if (it == m_byQt.end() || !Application) return;
    TMessage msg;
    msg.Msg = WM_TIMER;
    // The id is copied out before the dispatch, since a hook may call KillTimer and erase this
    // entry; the iterator must not be used afterwards.
    msg.WParam = it.value();
    Application->DispatchMessage(msg);
  }

 private:
  QHash<int, uint32_t> m_byQt;
};

RealTicks g_realTicks;
RealScreen g_realScreen;
RealTimerFactory g_realTimers;
ITickSource* g_ticks = nullptr;
IScreenSource* g_screen = nullptr;
ITimerFactory* g_timerFactory = nullptr;
IWindowTimers* g_windowTimers = nullptr;
RealWindowTimers* g_realWindowTimers = nullptr;  // lives with the layer

IWindowTimers& WindowTimers() {
  if (g_windowTimers) return *g_windowTimers;
  if (!g_realWindowTimers) g_realWindowTimers = new RealWindowTimers;
  return *g_realWindowTimers;
}

// Qt's signals raise the application and screen events.
class QtEventBridge : public QObject {
 public:
  QtEventBridge() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    connect(app, &QApplication::focusChanged, this, [] {
      if (Screen) Screen->OnActiveControlChange(Screen);
    });
    connect(app, &QGuiApplication::focusWindowChanged, this, [] {
      if (Screen) Screen->OnActiveFormChange(Screen);
    });
    connect(app, &QGuiApplication::applicationStateChanged, this, [](Qt::ApplicationState s) {
      if (!Application) return;
      if (s == Qt::ApplicationActive) Application->DoNotify(&TApplication::OnActivate);
      else Application->DoNotify(&TApplication::OnDeactivate);
    });
    // An idle pass each time the loop is about to wait for the next event;
    // done=false asks for another pass soon.
    if (auto* d = QAbstractEventDispatcher::instance()) {
      connect(d, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
        if (!Application || m_again) return;
        if (!Application->DoIdle()) {
          // m_again holds back further idle passes until the zero-length timer fires. That timer
          // also wakes the loop, so the next pass need not wait for an outside event.
          m_again = true;
          QTimer::singleShot(0, this, [this] { m_again = false; });
        }
      });
    }
  }

 private:
  bool m_again = false;
};
QtEventBridge* g_bridge = nullptr;

}  // namespace

// These four setters borrow the pointer and do not own it; null brings the Qt-backed source back.
void SetTickSourceForTest(ITickSource* source) { g_ticks = source; }
void SetScreenSourceForTest(IScreenSource* source) { g_screen = source; }
void SetTimerFactoryForTest(ITimerFactory* factory) { g_timerFactory = factory; }
void SetWindowTimersForTest(IWindowTimers* timers) { g_windowTimers = timers; }

uint32_t GetTickCount() { return (g_ticks ? g_ticks : &g_realTicks)->GetTickCount(); }

std::unique_ptr<TTimer> TTimer::Create() {
  std::unique_ptr<TTimer> t = (g_timerFactory ? g_timerFactory : &g_realTimers)->NewTimer();
  // Called here rather than in the base constructor, where a virtual call would not reach the
  // derived class.
  t->Update();
  return t;
}

void TTimer::SetEnabled(bool on) {
  if (on == m_enabled) return;
  m_enabled = on;
  Update();
}

void TTimer::SetInterval(uint32_t ms) {
  if (ms == m_interval) return;
  m_interval = ms;
  Update();
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
  m_onTimer = handler;
  // Unlike the other two setters this one does not compare with the old value, so it calls Update
  // each time, and a running QtTimer starts its period again.
  Update();
}

uint32_t TApplication::Handle() const { return static_cast<uint32_t>(::getpid()); }

void TApplication::Terminate() {
  // The flag is set even without a Qt application, when there is no event loop to leave.
  m_terminated = true;
  if (QCoreApplication::instance()) QCoreApplication::exit(0);
}

void TApplication::HandleException(TObject*, const std::exception& e) { m_exceptions.emplace_back(e.what()); }

void TApplication::HookMainWindow(TWindowHook hook) { m_hooks.push_back(hook); }

void TApplication::UnhookMainWindow(TWindowHook hook) {
  // One match is removed per call, so a hook added twice needs two calls; an unknown hook is
  // ignored.
  auto it = std::find(m_hooks.begin(), m_hooks.end(), hook);
  if (it != m_hooks.end()) m_hooks.erase(it);
}

void TApplication::DispatchMessage(TMessage& msg) {
  // A hook may unhook itself while it runs: walk a copy.
  std::vector<TWindowHook> hooks = m_hooks;
  // Hooks run in the order they were added, and the first to set handled ends the round. The
  // message is passed by reference, so a Result set by a hook gets back to the caller.
  for (const TWindowHook& h : hooks) {
    bool handled = false;
    h(msg, handled);
    if (handled) return;
  }
}

bool TApplication::DoIdle() {
  // Starts as true, so the loop may sleep unless OnIdle asks for another pass.
  bool done = true;
  OnIdle(this, done);
  return done;
}

TRect TScreen::WorkAreaRect() const { return (g_screen ? g_screen : &g_realScreen)->WorkArea(); }
int TScreen::PixelsPerInch() const { return (g_screen ? g_screen : &g_realScreen)->PixelsPerInch(); }
TPoint TScreen::CursorPos() const { return (g_screen ? g_screen : &g_realScreen)->CursorPos(); }

// Window timers are reached through this from timer_ex.cpp.
IWindowTimers& ApplicationWindowTimers() { return WindowTimers(); }

void TrayLayerStart() {
  if (!Application) Application = new TApplication;
  if (!Screen) Screen = new TScreen;
  // A repeated call creates only what is still absent: if the Qt application came after the first
  // call, the next one adds the bridge.
  if (!g_bridge && QCoreApplication::instance()) g_bridge = new QtEventBridge;
}

void TrayLayerEnd() {
  // The bridge and the window timers go first because their callbacks use Screen and Application.
  // The nulled pointers let TrayLayerStart build everything anew.
  delete g_bridge;
  g_bridge = nullptr;
  delete g_realWindowTimers;
  g_realWindowTimers = nullptr;
  delete Screen;
  Screen = nullptr;
  delete Application;
  Application = nullptr;
}
