// A transfer add-in with the real tray message add-in, initialised by the
// real add-in manager on a frame that only records routes, in a private
// root folder; plus a few waiting helpers. Tests steer the remote side
// with the fake HTTP server.
#pragma once

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "addin/addinmgr.h"
#include "addin/netdisktray/inetdisktray.h"
#include "addin/netdisktray/netdisktray.h"
#include "addin/transportfile/transportfile.h"
#include "platform/text.h"

namespace transport_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What main() of the program does before any request.
struct ProcessSetup {
  ProcessSetup() {
    // With SIGPIPE ignored, a write to a socket whose peer has closed fails with EPIPE; the
    // default action would end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};
// Being inline, this is one object however many test files include the header. Its constructor
// runs before main(), so libcurl is set up before a worker thread can exist.
inline ProcessSetup g_processSetup;

// Handlers and their user pointers are dropped on registration, so a test on this frame calls
// ITransportFile directly instead of through a route.
class RecordingFrame : public ComObject<IWebSvrFrm> {
 public:
  explicit RecordingFrame(std::wstring root) : m_root(std::move(root)) {}
  HRESULT Init() override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT RegisterHandler(const char* uri, WebSvrHandler, void*) override {
    uris.push_back(uri);
    return S_OK;
  }
  HRESULT Poll(int) override { return S_OK; }
  HRESULT GetRootPath(BSTR* path) override {
    *path = SysAllocString(m_root.c_str());
    return S_OK;
  }
  std::vector<std::string> uris;

 private:
  std::wstring m_root;
};

// Process id and test name keep parallel runs apart. Call it from a running test: outside one,
// current_test_info() is null.
inline fs::path MakeTempRoot(const std::string& tag) {
  fs::path p = fs::temp_directory_path() /
               ("sh_transport_" + tag + "_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

struct TransportHost {
  explicit TransportHost(const std::string& tag = "host") {
    base = MakeTempRoot(tag);
    root = base / "root";
    frame.Attach(new RecordingFrame(root.wstring()));
    // Attach takes the pointer without counting it, so the reference that the destructor releases
    // is added by hand.
    frame->AddRef();
    CComPtr<IAddinMgr> m;
    // EXPECT_ and not ASSERT_: a fatal check returns from the function, which gtest does not allow
    // in a constructor.
    EXPECT_EQ(CreateAddinMgr(frame, {&CreateNetDiskTray, &CreateTransportFile}, &m), S_OK);
    mgr = m;
    CComPtr<IAddinModule> module;
    CComBSTR name(L"AddinModule_TransportFile");
    EXPECT_EQ(mgr->FindModule(name, &module), S_OK);
    transport = static_cast<CTransportFile*>(module.get());
    EXPECT_EQ(module.QueryInterface(&itf), S_OK);
    CComPtr<IAddinModule> trayModule;
    CComBSTR trayName(L"AddinModule_NetDiskTray");
    EXPECT_EQ(mgr->FindModule(trayName, &trayModule), S_OK);
    EXPECT_EQ(trayModule.QueryInterface(&tray), S_OK);
    // Short periods: tests never wait for the production ones.
    transport->SetRetryPause(40);
    transport->SetAttemptLimit(20);
  }
  ~TransportHost() {
    // The add-ins shut down while the references to them still stand; the folder goes last, when
    // no transfer is left to write into it. One test calls UninitAll itself, so a second call must
    // do no harm.
    if (mgr) mgr->UninitAll();
    itf.Release();
    tray.Release();
    mgr.Release();
    frame.Release();
    // The error_code form does not throw; an exception leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path CacheDir() const { return root / "FileCache"; }

  // The name is passed for the first two texts alike. A refused call returns -1, the value set
  // beforehand.
  int NewTask(const wchar_t* name = L"doc", int flags = 1, TaskCallback cb = nullptr, void* user = nullptr) {
    int id = -1;
    EXPECT_EQ(itf->CreateTask(name, name, L"", &id, flags, cb, user), S_OK);
    return id;
  }
  struct State {
    std::string state, subcode, data;
    double current = 0, total = 0;
    int flags = 0;
  };
  State Get(int id) {
    State s;
    CComBSTR st, sub, data;
    EXPECT_EQ(itf->GetTaskState(id, &st, &sub, &data, &s.current, &s.total, &s.flags), S_OK);
    s.state = WideToUtf8(st.str());
    s.subcode = WideToUtf8(sub.str());
    s.data = WideToUtf8(data.str());
    return s;
  }
  // Asks how the client is used and not the state text, because a succeeded upload still reads
  // "progress". An unknown id gives false.
  bool Ended(int id) {
    TransferTask* t = transport->FindTask(id);
    return t && t->Use() == TransferTask::ClientUse::kEnded;
  }
  // Waits until the task's worker has ended (20 s at most).
  bool WaitEnded(int id) { return WaitFor([&] { return Ended(id); }); }
  // The condition is tested before the clock, so one that already holds succeeds at once, and it
  // is tested again after the last sleep.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Every notice queued so far, oldest first.
  std::vector<std::string> PopNotices() {
    // Popping empties the queue: the next call returns just what was queued since.
    std::vector<std::string> out;
    int id = 0;
    CComBSTR text;
    while (tray->PopMessage(&id, &text) == S_OK) out.push_back(WideToUtf8(text.str()));
    return out;
  }

  fs::path base, root;
  CComPtr<RecordingFrame> frame;
  CComPtr<IAddinMgr> mgr;
  CTransportFile* transport = nullptr;  // held by the manager
  CComPtr<ITransportFile> itf;
  CComPtr<INetDiskTray> tray;
};

inline std::string ReadFile(const fs::path& p) {
  // A missing file reads as "", so comparing with a non-empty text also proves that the file
  // exists.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
inline std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare whole lists. A missing folder gives
  // an empty list.
  std::sort(names.begin(), names.end());
  return names;
}
inline size_t CountEntries(const char* dir) {
  size_t n = 0;
  // For /proc/self/fd the descriptor opened here is counted too, in each call alike, so
  // differences between two counts stay right.
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

}  // namespace transport_test
