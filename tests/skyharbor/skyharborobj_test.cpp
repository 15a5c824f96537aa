// The host object in-process, with add-ins of the test's own. Each case runs
// in a forked child: the host object is one per process and its exit flag,
// once set, is never reset.
#include "skyharborobj.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "support/raw_http.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_busy{0};
std::atomic<int> g_uninits{0};
std::atomic<int> g_live{0};

class TestModule : public ComObject<IAddinModule> {
 public:
  TestModule(const wchar_t* name, HRESULT initResult) : m_name(name), m_initResult(initResult) { ++g_live; }
  ~TestModule() override { --g_live; }
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(m_name);
    return S_OK;
  }
  HRESULT Init(IWebSvrFrm*, IAddinMgr*) override { return m_initResult; }
  HRESULT Uninit() override {
    ++g_uninits;
    return S_OK;
  }
  HRESULT IsBusy(int* busy) override {
    *busy = g_busy;
    return S_OK;
  }

 private:
  const wchar_t* m_name;
  HRESULT m_initResult;
};

HRESULT GoodFactory(IAddinModule** out) {
  (*out = new TestModule(L"Good", S_OK))->AddRef();
  return S_OK;
}
// An add-in whose Init leaves the process unable to start a thread: the
// kernel's limit of tasks per user, counted for a real uid with no
// exemption (root's is exempt, so root takes another real and effective
// uid, keeping the saved one to come back).
class ThreadStarvingModule : public TestModule {
 public:
  ThreadStarvingModule() : TestModule(L"Starving", S_OK) {}
  HRESULT Init(IWebSvrFrm*, IAddinMgr*) override {
    if (geteuid() == 0 && setresuid(65534, 65534, 0) != 0) return E_FAIL;
    rlimit one{1, 1};
    return setrlimit(RLIMIT_NPROC, &one) == 0 ? S_OK : E_FAIL;
  }
};

HRESULT ThreadStarvingFactory(IAddinModule** out) {
  (*out = new ThreadStarvingModule())->AddRef();
  return S_OK;
}

HRESULT FailingFactory(IAddinModule** out) {
  (*out = new TestModule(L"Failing", E_FAIL))->AddRef();
  return S_OK;
}

int ThreadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

bool PortIsFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Runs `scenario` in a child with private folders; answers its exit code
// (0 when every check held, else the number of the failed check).
int RunInChild(const std::function<int(HostOptions&)>& scenario) {
  fs::path dir = fs::temp_directory_path() / ("sh_hostobj_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "run");
  chmod((dir / "run").c_str(), 0700);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SKYHARBOR_USER_DIR", (dir / "user").c_str(), 1);
    setenv("SKYHARBOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
    HostOptions options;
    options.frame.port = rawhttp::FreePort();
    options.frame.rootDir = (dir / "user" / "root").wstring();
    options.watcherPeriodMs = 100;
    _exit(scenario(options));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(HostObject, FailedStartUpStopsWhatItStarted) {
  int result = RunInChild([](HostOptions& options) {
    // A sanitizer runtime starts a helper thread with the first thread of
    // the process: let that happen before counting.
    std::thread([] {}).join();
    int threadsBefore = ThreadCount();
    options.alone = false;
    options.factories = {&GoodFactory, &FailingFactory};
    CSkyharborObj& host = CSkyharborObj::Instance();
    if (SUCCEEDED(host.Init(options))) return 1;
    if (!PortIsFree(options.frame.port)) return 2;   // the server is down
    if (g_uninits != 1) return 3;                     // the add-in that came up went down again
    if (g_live != 0) return 4;                        // and was released
    if (ThreadCount() != threadsBefore) return 5;     // no thread left behind
    if (host.m_spWebSvrFrm || host.m_spAddinMgr) return 6;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// The watcher cannot start, nor can the frame's knocker at the stop that
// follows: the start fails and everything stops, without std::terminate.
TEST(HostObject, AThreadThatCannotStartFailsTheStartWithoutEndingTheProcess) {
  int result = RunInChild([](HostOptions& options) {
    options.alone = false;
    options.frame.workerThreads = 2;
    options.factories = {&ThreadStarvingFactory};
    const bool wasRoot = geteuid() == 0;
    HRESULT hr = CSkyharborObj::Instance().Init(options);
    if (wasRoot && setresuid(0, 0, 0) != 0) return 9;
    if (hr != E_FAIL) return 1;
    if (!PortIsFree(options.frame.port)) return 2;  // the server is down
    if (g_uninits != 1 || g_live != 0) return 3;    // the add-in went down and was released
    return 0;
  });
  EXPECT_EQ(result, 0);
}

TEST(HostObject, WatcherWaitsForBusyAddinsOnceTheReferenceMutexIsGone) {
  int result = RunInChild([](HostOptions& options) {
    options.factories = {&GoodFactory};
    g_busy = 1;
    CSkyharborObj& host = CSkyharborObj::Instance();
    if (FAILED(host.Init(options))) return 1;
    std::this_thread::sleep_for(600ms);
    if (host.ExitRequested()) return 2;  // busy: keeps running
    g_busy = 0;
    for (int i = 0; i < 50 && !host.ExitRequested(); ++i) std::this_thread::sleep_for(20ms);
    if (!host.ExitRequested()) return 3;
    host.UnInit();
    if (g_live != 0) return 4;
    return 0;
  });
  EXPECT_EQ(result, 0);
}

}  // namespace
