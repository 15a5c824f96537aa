// Real skytray processes (offscreen): a second instance ends at once and
// leaves the first alone; with the tray mutex gone and no transfer, the
// tray ends on its next 3 s tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/web/skytray/main_frm.h"
#include "platform/named_objects.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built skytray program in a private runtime folder that the test and its children share.
// The test plays the owner of the tray mutex: it holds it while the instances start and drops it
// to let the first one end. What the instances do is seen from outside, by their exit codes and by
// whether the lock file is held. The variable set in SetUp serves the test's own NamedMutex; each
// child is handed its variables explicitly.
class TrayProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("sh_trayproc_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    ::setenv("SKYHARBOR_RUNTIME_DIR", (dir / "run").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SKYHARBOR_RUNTIME_DIR");
    fs::remove_all(dir);
  }
  // Each child gets a free port of its own but the same runtime folder, which is where two
  // instances meet.
  std::unique_ptr<testproc::Child> StartTray() {
    return std::make_unique<testproc::Child>(
        std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skytray"},
        std::map<std::string, std::string>{{"SKYHARBOR_RUNTIME_DIR", (dir / "run").string()},
                                           {"SKYHARBOR_PORT", std::to_string(rawhttp::FreePort())},
                                           {"SKYHARBOR_TEST", "1"},
                                           {"QT_QPA_PLATFORM", "offscreen"},
                                           {"XDG_RUNTIME_DIR", (dir / "run").string()}});
  }
  // Whether a skytray has registered itself (holds the instance lock).
  bool Registered() {
    std::string path = (dir / "run" / "{E8CF2D5A-BC7C-4849-B3ED-7516F707F40D}.lock").string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A refused non-blocking lock means that another process holds it. If the probe gets the lock
    // itself, closing the descriptor gives it back.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  fs::path dir;
};

TEST_F(TrayProcessTest, SecondInstanceEndsAtOnceAndTheFirstEndsWhenTheMutexGoes) {
  // Held before the first start, or that instance could end at its first tick.
  auto trayMutex = NamedMutex::Create(kTrayMutexName, false);
  ASSERT_TRUE(trayMutex);
  auto first = StartTray();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Registered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Registered());

  auto second = StartTray();
  int code = -1;
  ASSERT_TRUE(second->WaitExit(10s, &code));
  EXPECT_EQ(code, 0);
  // 3.5 s spans a full 3 s tick, so the first instance has had a chance to look for the mutex.
  EXPECT_FALSE(first->WaitExit(3500ms)) << "the running instance was disturbed or ended with its mutex held";

  trayMutex.reset();
  auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(first->WaitExit(8s, &code));
  EXPECT_EQ(code, 0);
  // The next tick is at most 3 s away; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - released, 6s);
  EXPECT_FALSE(Registered());
}

}  // namespace
