// Stand-ins for the tray's seams, for headless tests: a manual tick count,
// a fixed screen, timers that fire only when a test says so, a scripted
// in-process SkyLink port, a pop-up host that records what the collector
// asks of it, and an exit call that records instead of acting.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/web/skytray/comm_utils.h"
#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/tray_executor.h"
#include "app/web/skytray/popup_host.h"
#include "app/web/skytray/skylink.h"
#include "app/web/skytray/tray_app.h"

namespace trayfakes {

class ManualTicks : public ITickSource {
 public:
  uint32_t GetTickCount() override { return now; }
  uint32_t now = 1000;
};

class FixedScreen : public IScreenSource {
 public:
  TRect WorkArea() override { return work; }
  int PixelsPerInch() override { return dpi; }
  TPoint CursorPos() override { return cursor; }
  TRect work{0, 0, 1280, 984};
  int dpi = 96;
  TPoint cursor{-1, -1};
};

class ManualTimer : public TTimer {
 public:
  ~ManualTimer() override { *alive = false; }
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  int updates = 0;

 protected:
  void Update() override { ++updates; }
};

// Keeps a weak list of the timers it made; Fire runs one period of each
// running timer (timers made or stopped meanwhile wait for the next call).
class ManualTimerFactory : public ITimerFactory {
 public:
  std::unique_ptr<TTimer> NewTimer() override {
    auto t = std::make_unique<ManualTimer>();
    made.push_back({t.get(), t->alive});
    return t;
  }
  std::vector<ManualTimer*> Live() {
    std::vector<ManualTimer*> out;
    for (auto& [t, alive] : made)
      if (*alive) out.push_back(t);
    return out;
  }
  void FireAll() {
    for (ManualTimer* t : Live())
      if (t->Running()) t->Fire();
  }
  std::vector<std::pair<ManualTimer*, std::shared_ptr<bool>>> made;
};

class ManualWindowTimers : public IWindowTimers {
 public:
  bool SetTimer(uint32_t id, uint32_t intervalMs) override {
    if (refuse) return false;
    set[id] = intervalMs;
    return true;
  }
  bool KillTimer(uint32_t id) override { return set.erase(id) > 0; }
  void Deliver(uint32_t id) {
    TMessage m;
    m.Msg = WM_TIMER;
    m.WParam = id;
    Application->DispatchMessage(m);
  }
  std::map<uint32_t, uint32_t> set;
  bool refuse = false;
};

// A SkyLink port whose replies come from a function of (module, action,
// inputs): it answers the reply text, or fails with the HRESULT it returns.
using ReplyScript = std::function<HRESULT(const std::wstring& route,
                                          const std::map<std::wstring, std::wstring>& in, std::string* reply)>;

class ScriptedPort : public ComObject<ISkyPort> {
 public:
  explicit ScriptedPort(ReplyScript s) : script(std::move(s)) {}
  HRESULT CreateCaller(ISkyCaller** caller) override {
    *caller = textReplies ? new TextCaller(this) : new Caller(this);
    (*caller)->AddRef();
    return S_OK;
  }
  HRESULT CreateParam(ISkyParam** param) override {
    *param = NewSkyParam().Detach();
    return S_OK;
  }
  ReplyScript script;
  std::vector<std::wstring> calls;  // "/module/action?taskid" as made
  // Callers made from now on also hand back reply texts, as the HTTP
  // bridge's do; textCalls counts the calls made that way.
  bool textReplies = false;
  std::atomic<int> textCalls{0};

 private:
  class Caller : public ComObject<ISkyCaller> {
   public:
    explicit Caller(ScriptedPort* p) : port(p) {}
    HRESULT Call(const std::wstring& module, const std::wstring& action, ISkyParam* in, ISkyParam* out,
                 int32_t) override {
      std::string reply;
      HRESULT hr = Text(module, action, in ? in->Pairs() : std::vector<std::pair<std::wstring, std::wstring>>{},
                        &reply);
      if (FAILED(hr)) return hr;
      ParseSkyReply(reply, out);
      return S_OK;
    }

   protected:
    HRESULT Text(const std::wstring& module, const std::wstring& action,
                 const std::vector<std::pair<std::wstring, std::wstring>>& in, std::string* reply) {
      std::map<std::wstring, std::wstring> args;
      for (auto& [k, v] : in) args[k] = v;
      std::wstring route = L"/" + module + L"/" + action;
      port->calls.push_back(route + (args.count(L"taskid") ? L"?" + args[L"taskid"] : L""));
      return port->script(route, args, reply);
    }
    CComPtr<ScriptedPort> port;
  };
  class TextCaller : public Caller, public ISkyTextCaller {
   public:
    using Caller::Caller;
    HRESULT CallText(const std::wstring& module, const std::wstring& action,
                     const std::vector<std::pair<std::wstring, std::wstring>>& in, std::string* reply) override {
      ++port->textCalls;
      return Text(module, action, in, reply);
    }
  };
};

// skyhost as the collectors see it: a listing and one state reply per id
// (a list of replies per id is answered in turn, the last repeating).
struct FakeHost {
  std::string listing = "code=ok&count=0";
  std::map<std::wstring, std::vector<std::string>> states;
  std::map<std::wstring, size_t> served;
  HRESULT failListing = S_OK;
  std::map<std::wstring, HRESULT> failState;
  int noticeCalls = 0;
  std::string login = "code=ok&name=u&type=PRIVATE";
  HRESULT failLogin = S_OK;
  int loginCalls = 0;

  HRESULT Answer(const std::wstring& route, const std::map<std::wstring, std::wstring>& in, std::string* reply) {
    if (route == L"/transportfile/get_tasks") {
      if (in.count(L"currentonly") == 0 || in.at(L"currentonly") != L"true") return SKY_E_STATUS;
      if (FAILED(failListing)) return failListing;
      *reply = listing;
      return S_OK;
    }
    if (route == L"/transportfile/get_taskstate") {
      const std::wstring& id = in.at(L"taskid");
      if (failState.count(id)) return failState[id];
      auto& list = states[id];
      if (list.empty()) return SKY_E_STATUS;
      size_t n = served[id]++;
      *reply = list[std::min(n, list.size() - 1)];
      return S_OK;
    }
    if (route == L"/twstorage/get_logininfo") {
      ++loginCalls;
      if (FAILED(failLogin)) return failLogin;
      *reply = login;
      return S_OK;
    }
    if (route == L"/netdisktray/popmessage") {
      ++noticeCalls;
      *reply = "code=error";
      return S_OK;
    }
    return SKY_E_STATUS;
  }
};

inline std::string State(const std::string& code, const std::string& id, const std::string& type, int data, int cur,
                  int total, const std::string& extra = "") {
  return "code=" + code + "&taskid=" + id + "&name=" + id + ".doc&taskcoreid=c&descript=d%20" + id + "&type=" +
         type + "&hidden=false&data=" + std::to_string(data) + "&bytescurrent=" + std::to_string(cur) +
         "&bytestotal=" + std::to_string(total) + extra;
}

class RecordingPopupHost : public ITaskPopupHost {
 public:
  struct Popup : ITaskPopup {
    bool taskList = true;
    bool visible = false;
    int shownOnTop = 0;
    bool ShowsTaskList() override { return taskList; }
    bool Visible() override { return visible; }
    void ShowOnTop() override {
      visible = true;
      ++shownOnTop;
    }
    void Hide() override { visible = false; }
  };
  int PopupCount() override { return static_cast<int>(popups.size()); }
  ITaskPopup* PopupAt(int i) override {
    return i >= 0 && i < PopupCount() ? popups[static_cast<size_t>(i)].get() : nullptr;
  }
  ITaskPopup* NewTaskPopup(TTaskInfoCollector*) override {
    popups.push_back(std::make_unique<Popup>());
    popups.back()->ShowOnTop();
    ++made;
    return popups.back().get();
  }
  Popup* TaskPopup() {
    for (auto& p : popups)
      if (p->taskList) return p.get();
    return nullptr;
  }
  std::vector<std::unique_ptr<Popup>> popups;
  int made = 0;
};

class ExitRecorder : public IExitCall {
 public:
  bool ExitWindows(uint32_t flags) override {
    calls.push_back(flags);
    return true;
  }
  std::vector<uint32_t> calls;
};

// The seams of a headless tray installed around one test: manual ticks,
// screen and timers, inline executor, a scripted port playing `host`, and
// a collector manager holding the task collector (not started).
class TrayHarness {
 public:
  TrayHarness() {
    // A test program that keeps one layer for all its tests (the windows
    // tests) keeps it after the harness too.
    ownLayer = Application == nullptr;
    TrayLayerStart();
    SetTickSourceForTest(&ticks);
    SetScreenSourceForTest(&screen);
    SetTimerFactoryForTest(&timers);
    SetTrayExecutorForTest(&inlineExec);
    SetExitCall(&exits);
    port = new ScriptedPort([this](const std::wstring& r, const std::map<std::wstring, std::wstring>& in,
                                   std::string* reply) { return host.Answer(r, in, reply); });
    SetSkyPortFactoryForTest([this] { return CComPtr<ISkyPort>(port.get()); });
    LoadSkyPortLib();
    mgr = std::make_unique<TCollectMgr>();
    tasks = new TTaskInfoCollector(mgr.get());
    mgr->Add(tasks);
  }
  ~TrayHarness() {
    mgr.reset();
    FreeSkyPortLib();
    SetSkyPortFactoryForTest(nullptr);
    SetExitCall(nullptr);
    SetTrayExecutorForTest(nullptr);
    SetTimerFactoryForTest(nullptr);
    SetScreenSourceForTest(nullptr);
    SetTickSourceForTest(nullptr);
    if (ownLayer) TrayLayerEnd();
  }
  TrayHarness(const TrayHarness&) = delete;
  TrayHarness& operator=(const TrayHarness&) = delete;

  ManualTicks ticks;
  FixedScreen screen;
  ManualTimerFactory timers;
  InlineTrayExecutor inlineExec;
  ExitRecorder exits;
  FakeHost host;
  CComPtr<ScriptedPort> port;
  std::unique_ptr<TCollectMgr> mgr;
  TTaskInfoCollector* tasks = nullptr;
  bool ownLayer = false;
};

}  // namespace trayfakes
