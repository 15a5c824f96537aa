// skytray on a real X server (Xvfb) beside a tray host (trayer) and a
// session manager (skytray_sm_peer), first with a real skyhost running a
// transfer, then with a scripted skyhost whose login is PRIVATE:
//  - the icon is embedded in the tray and its frame changes while the
//    transfer runs; the session may end (no login is PUBLIC); the right-
//    click menu opens and its exit item ends the program;
//  - with a PRIVATE login and a running transfer, the session end is
//    refused through the session manager, the dialog opens once, a second
//    request is refused without a second dialog.
// Skipped when Xvfb, trayer or xdotool is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app/web/skytray/main_frm.h"
#include "platform/named_objects.h"
#include "tests/fakes/fake_server.h"
#include "tests/skytray/skyhost_child.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "command -v" is built into the shell, so it has to run through one; exit status 0 means the tool
// was found.
bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns what the command prints on its standard output. Error output is dropped and the exit
// status is not passed on, so a command that fails silently looks like one with nothing to say.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// xdotool prints one decimal window id per line. No match leaves the list empty, so callers that
// use front() must know that a window exists.
std::vector<unsigned long> Windows(const std::string& args) {
  std::vector<unsigned long> ids;
  std::istringstream in(Shell("xdotool search " + args));
  unsigned long id;
  while (in >> id) ids.push_back(id);
  return ids;
}

// Asks every 50 ms and once more after the deadline, so a condition that came true during the last
// sleep still counts. The predicate may run many times; some callers use that to collect a value
// on each call.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A child with its standard input and output on pipes (own process group).
class PipedChild {
 public:
  // If the pipes cannot be made, pid_ stays -1 and the destructor has no process to end. Both
  // pipes are close-on-exec: the child keeps just the copies dup2 puts on 0 and 1, and children
  // started later do not inherit these ends, which would hold back the end of file.
  PipedChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // In the child: it leads a process group of its own, so the destructor can end it together
    // with anything it starts. When execvp fails it leaves with 127, and the parent reads an end
    // of file.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The negative pid addresses the whole group, and waitpid collects the child so that no zombie
  // stays. The test for pid_ > 0 matters, because negating -1 would address process 1.
  ~PipedChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends the text as it is; the caller adds the newline.
  void Send(const std::string& line) { [[maybe_unused]] ssize_t n = ::write(in_, line.data(), line.size()); }
  // The next output line, or "" after `limit`.
  std::string ReadLine(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines. What follows the first newline stays in buf_ and serves
      // the next call before the pipe is read again.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The time left, not the whole limit, goes to poll, so a line arriving in pieces cannot
      // stretch the wait.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return "";
      char tmp[512];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      // End of file and read errors give "" just like a timeout.
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Reads lines until one equals `want` (true) or time runs out.
  bool Expect(const std::string& want, std::vector<std::string>* seen = nullptr,
              std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      // An empty string ends the search, whether it came from a timeout, an end of file or a blank
      // line.
      if (line.empty()) return false;
      // Keeps the wanted line as well as those before it. Lines read here are used up, so a later
      // Expect needs new output.
      if (seen) seen->push_back(line);
      if (line == want) return true;
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// Gives each test its own X server, tray host and session manager, started in that order because
// the tray host needs the display and skytray needs all three. The tests start skytray themselves,
// once the skyhost it talks to is ready.
class XTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    // The process id keeps test programs running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("sh_xtray_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("SKYHARBOR_RUNTIME_DIR", (dir / "run").c_str(), 1);

    // Xvfb picks a free display and tells it on a pipe.
    xvfb = std::make_unique<PipedChild>(
        std::vector<std::string>{"sh", "-c", "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset 2>/dev/null"},
        std::map<std::string, std::string>{});
    // Xvfb writes the display number when it is ready, so reading the line also waits for the
    // start. A number such as 5 becomes display ":5".
    std::string number = xvfb->ReadLine(15s);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    trayer = std::make_unique<testproc::Child>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--height", "24", "--SetDockType", "false"},
        std::map<std::string, std::string>{{"DISPLAY", display}});
    // The panel window must exist before skytray starts, so that there is a tray to hold the icon.
    ASSERT_TRUE(WaitFor([] { return !Windows("--name '^panel$'").empty(); }, 10s)) << "no tray host";

    sm = std::make_unique<PipedChild>(std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skytray_sm_peer"},
                                      std::map<std::string, std::string>{});
    std::string addr = sm->ReadLine();
    ASSERT_EQ(addr.rfind("SESSION_MANAGER=", 0), 0u) << addr;
    // 16 is the length of "SESSION_MANAGER=", leaving the bare address.
    smAddress = addr.substr(16);
    trayMutex = NamedMutex::Create(kTrayMutexName, false);
    ASSERT_TRUE(trayMutex);
  }
  // Runs after a skip or a failed SetUp too, where some pointers are still empty and their reset
  // does nothing. skytray goes first, while the services it is connected to still run, and the X
  // server goes after its clients.
  void TearDown() override {
    tray.reset();
    sm.reset();
    trayer.reset();
    xvfb.reset();
    trayMutex.reset();
    ::unsetenv("SKYHARBOR_RUNTIME_DIR");
    fs::remove_all(dir);
  }
  void StartTray(int port) {
    tray = std::make_unique<testproc::Child>(
        std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skytray"},
        std::map<std::string, std::string>{{"DISPLAY", display},
                                           {"SESSION_MANAGER", smAddress},
                                           {"SKYHARBOR_RUNTIME_DIR", (dir / "run").string()},
                                           {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                           {"SKYHARBOR_PORT", std::to_string(port)},
                                           {"SKYHARBOR_TEST", "1"},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    // Waits until the session manager knows skytray, so that a shutdown sent afterwards reaches
    // it.
    ASSERT_TRUE(sm->Expect("registered")) << "skytray did not join the session";
  }
  // Tells the icon from skytray's other visible windows by its size, one of three square formats.
  // Returns 0 when there is none; X gives no window that id.
  unsigned long IconWindow() {
    for (unsigned long id : Windows("--onlyvisible --class skytray")) {
      std::string geo = Shell("xdotool getwindowgeometry " + std::to_string(id));
      if (geo.find("Geometry: 22x22") != std::string::npos || geo.find("Geometry: 24x24") != std::string::npos ||
          geo.find("Geometry: 16x16") != std::string::npos)
        return id;
    }
    return 0;
  }

  fs::path dir;
  std::string display, smAddress;
  std::unique_ptr<PipedChild> xvfb, sm;
  std::unique_ptr<testproc::Child> trayer, tray;
  std::unique_ptr<NamedMutex> trayMutex;
};

TEST_F(XTrayTest, IconAnimatesMenuExitsAndSessionEndGoesOnWithoutPrivateLogin) {
  trayfakes::SkyhostChild host("xtray");
  ASSERT_TRUE(host.Start());
  fakes::FakeHttpServer files;
  ASSERT_TRUE(files.ok()) << files.error();
  // The download has to outlast the icon, session and menu steps below, hence a large body at a
  // set rate.
  files.Route("/big", R"({"body_size": 20000000, "rate": 200000})");
  auto call = [&](const std::string& action, const std::string& body) {
    return rawhttp::Post(host.port, "/transportfile/" + action, body).body();
  };
  ASSERT_EQ(call("start_task", "name=plan.doc&taskcoreid=c"), "code=ok&taskid=0");
  std::string url = files.Url("/big");
  std::string encoded;
  // Escapes the two characters of this URL that need it, so ":/" becomes "%3a%2f" and the URL
  // travels as one form value.
  for (char c : url) encoded += (c == ':' ? "%3a" : c == '/' ? "%2f" : std::string(1, c));
  ASSERT_EQ(call("download", "taskid=0&url=" + encoded + "&fileid=f0&filename=plan.doc"), "code=ok&taskid=0");

  StartTray(host.port);
  unsigned long icon = 0;
  // The assignment inside the predicate keeps the id that ended the wait.
  ASSERT_TRUE(WaitFor([&] { return (icon = IconWindow()) != 0; }, 10s)) << "no tray icon";
  unsigned long panel = Windows("--name '^panel$'").front();
  // An embedded icon is a child of the panel window, so it has to show up in the panel's window
  // tree.
  EXPECT_NE(Shell("xwininfo -tree -id " + std::to_string(panel)).find("\"skytray\""), std::string::npos)
      << "the icon is not embedded in the tray";

  // The frame changes while the transfer runs: grab the icon a few times.
  int argc = 1;
  char name[] = "xtray_e2e_test";
  char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Connects the test program itself to the X server, through the DISPLAY set in SetUp, to take
  // pictures of the icon. argc and argv are declared before it because it keeps references to
  // them.
  QGuiApplication app(argc, argv);
  std::set<qint64> frames;
  // The predicate gathers a hash of the pixels at each try, and equal pictures fall together in
  // the set. The wait ends early at three different ones; its result is not needed, as the size is
  // checked below.
  WaitFor(
      [&] {
        QImage img = QGuiApplication::primaryScreen()->grabWindow(icon).toImage();
        frames.insert(static_cast<qint64>(img.cacheKey() ? qHashBits(img.constBits(), img.sizeInBytes()) : 0));
        return frames.size() >= 3;
      },
      8s);
  EXPECT_GE(frames.size(), 3u) << "the icon does not animate";

  // No PRIVATE login: the session may end.
  sm->Send("shutdown\n");
  std::vector<std::string> seen;
  EXPECT_TRUE(sm->Expect("save-yourself-done success=1", &seen));
  // Success without an interact-request means skytray agreed to the session end without asking to
  // talk to the user.
  for (const std::string& line : seen) EXPECT_NE(line, "interact-request");
  EXPECT_TRUE(Windows("--name 'NRV在线存储'").empty());

  // The right-click menu opens; its exit item ends the program although
  // the tray mutex is held and a transfer runs.
  Shell("xdotool mousemove --window " + std::to_string(icon) + " 8 8 click 3");
  // Two visible windows are the icon and the menu.
  ASSERT_TRUE(WaitFor([&] { return Windows("--onlyvisible --class skytray").size() >= 2; }, 5s)) << "no menu";
  Shell("xdotool key x");
  int code = -1;
  ASSERT_TRUE(tray->WaitExit(10s, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(XTrayTest, PrivateLoginDuringATransferRefusesTheSessionEndOnce) {
  fakes::FakeHttpServer skyhost;
  ASSERT_TRUE(skyhost.ok()) << skyhost.error();
  // The scripted answers do not change: task 7 stays at 40 of 100 bytes, so a transfer is running
  // for as long as the test needs one.
  skyhost.Route("/transportfile/get_tasks", R"({"body": "code=ok&count=1&taskid0=7"})");
  skyhost.Route("/transportfile/get_taskstate",
                R"({"body": "code=progress&taskid=7&name=a.doc&type=upload&hidden=false&data=40&bytescurrent=40&bytestotal=100"})");
  skyhost.Route("/twstorage/get_logininfo", R"({"body": "code=ok&name=u&type=PRIVATE"})");
  skyhost.Route("/netdisktray/popmessage", R"({"body": "code=error"})");
  StartTray(skyhost.port());
  // Polled and asked for the login kind.
  ASSERT_TRUE(WaitFor(
      [&] {
        // Waits for a second state request, which shows that skytray has gone on polling after the
        // first and knows of the running task.
        int states = 0;
        for (auto& r : skyhost.Requests()) states += r.path == "/transportfile/get_taskstate";
        return states >= 2;
      },
      10s));

  sm->Send("shutdown\n");
  std::vector<std::string> seen;
  // In the session protocol, cancel=1 at the end of an interaction asks the manager to call off
  // the shutdown.
  ASSERT_TRUE(sm->Expect("interact-done cancel=1", &seen)) << "the session end was not refused: " << ::testing::PrintToString(seen);
  ASSERT_TRUE(WaitFor([] { return Windows("--onlyvisible --name 'NRV在线存储'").size() == 1; }, 10s))
      << "no shutdown dialog";

  // A second request while the dialog is open: refused, no second dialog.
  sm->Send("shutdown\n");
  // The first refusal was already read above, so this one must answer the second request.
  ASSERT_TRUE(sm->Expect("interact-done cancel=1"));
  // A fixed pause, because a wait for one window would succeed at once and give a second dialog no
  // time to appear.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Windows("--onlyvisible --name 'NRV在线存储'").size(), 1u);

  // Cancel closes it; the tray goes on.
  unsigned long dialog = Windows("--onlyvisible --name 'NRV在线存储'").front();
  Shell("xdotool key --window " + std::to_string(dialog) + " Escape");
  EXPECT_TRUE(WaitFor([] { return Windows("--onlyvisible --name 'NRV在线存储'").empty(); }, 5s));
  // Running out of the 300 ms without an exit is the wanted result: skytray is still there.
  EXPECT_FALSE(tray->WaitExit(300ms));
}

}  // namespace
