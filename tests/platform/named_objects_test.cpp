#include "platform/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform_test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Each program runs in a process group of its own, so that Kill also ends
// what it started (flock(1) hands its lock on to its command).
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0) << args[0];
  posix_spawnattr_destroy(&attr);
  return pid;
}

int ExitCode(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunProgram(const std::vector<std::string>& args) { return ExitCode(Spawn(args)); }

void Kill(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  ExitCode(pid);
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// flock(1) as an independent judge of the lock file: 0 when it could take
// the lock at once, 1 when a holder is in the way.
int ShellTry(const char* mode, const std::string& file) { return RunProgram({"flock", "-n", mode, file, "true"}); }

// Each test gets its own runtime folder.
class NamedObjects : public testing::Test {
 protected:
  std::string Lock(const std::string& name) const { return m_tmp / ("rt/" + name + ".lock"); }
  std::string Fifo(const std::string& name) const { return m_tmp / ("rt/" + name + ".event"); }

  TempDir m_tmp;
  ScopedEnv m_env{{"SKYHARBOR_RUNTIME_DIR", m_tmp / "rt"}};
};

}  // namespace

TEST_F(NamedObjects, ShellHolderIsSeenAndNotDisturbed) {
  ASSERT_EQ(::mkdir((m_tmp / "rt").c_str(), 0700), 0);
  const pid_t holder = Spawn({"flock", "-s", Lock("Ref_Mutex"), "sleep", "30"});
  ASSERT_TRUE(WaitUntil([] { return NamedMutex::Exists(L"Ref_Mutex"); }));

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(NamedMutex::Exists(L"Ref_Mutex"));
  {
    auto opened = NamedMutex::Open(L"Ref_Mutex");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto owned = NamedMutex::Create(L"Ref_Mutex", true);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    auto joined = NamedMutex::Create(L"Ref_Mutex", false);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  }
  // The shell still holds its shared lock on the same file.
  EXPECT_EQ(ShellTry("-s", Lock("Ref_Mutex")), 0);
  EXPECT_EQ(ShellTry("-x", Lock("Ref_Mutex")), 1);
  EXPECT_EQ(kill(holder, 0), 0);

  Kill(holder);  // the command of flock(1) may take a moment longer to go
  EXPECT_TRUE(WaitUntil([] { return !NamedMutex::Exists(L"Ref_Mutex"); }));
  EXPECT_EQ(NamedMutex::Open(L"Ref_Mutex"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Our own holder in a child process: seen while it lives, gone when the
// process dies without cleaning up.
TEST_F(NamedObjects, ChildHolderVanishesWithTheChild) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto instance = NamedMutex::Create(L"Instance_Mutex", true);
    char ok = (instance && GetLastError() == ERROR_SUCCESS) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');

  EXPECT_TRUE(NamedMutex::Exists(L"Instance_Mutex"));
  EXPECT_EQ(ShellTry("-s", Lock("Instance_Mutex")), 1);  // the owner holds it exclusively
  {
    auto second = NamedMutex::Create(L"Instance_Mutex", true);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  }
  Kill(child);
  EXPECT_FALSE(NamedMutex::Exists(L"Instance_Mutex"));
  auto next = NamedMutex::Create(L"Instance_Mutex", true);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(ShellTry("-s", Lock("Instance_Mutex")), 1);
}

// Read-modify-write of a counter file under the mutex by another process,
// two threads sharing one object and a thread with a second object of the
// same name: no update may be lost.
TEST_F(NamedObjects, WaitExcludesProcessesThreadsAndObjects) {
  const std::string counter = m_tmp / "counter";
  {
    FILE* f = fopen(counter.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("0", f);
    fclose(f);
  }
  constexpr int kRounds = 40;
  const auto work = [&counter](NamedMutex& m) {
    for (int i = 0; i < kRounds; ++i) {
      m.Wait();
      m.Wait();  // recursive within the thread
      int fd = ::open(counter.c_str(), O_RDWR | O_CLOEXEC);
      char buffer[32] = {};
      ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
      int value = n > 0 ? atoi(buffer) : -1000000;
      std::this_thread::sleep_for(200us);  // widen the window a lost update needs
      std::string text = std::to_string(value + 1);
      (void)!ftruncate(fd, 0);
      (void)!pwrite(fd, text.data(), text.size(), 0);
      ::close(fd);
      m.ReleaseMutex();
      m.ReleaseMutex();
    }
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto m = NamedMutex::Create(L"_#_LogFile_Z_MutxName_#_", false);
    if (!m) _exit(2);
    work(*m);
    _exit(0);
  }
  auto shared = NamedMutex::Create(L"_#_LogFile_Z_MutxName_#_", false);
  auto other = NamedMutex::Create(L"_#_LogFile_Z_MutxName_#_", false);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(other, nullptr);
  std::thread t1([&] { work(*shared); });
  std::thread t2([&] { work(*shared); });
  std::thread t3([&] { work(*other); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(ExitCode(child), 0);
  FILE* f = fopen(counter.c_str(), "r");
  ASSERT_NE(f, nullptr);
  int total = 0;
  EXPECT_EQ(fscanf(f, "%d", &total), 1);
  fclose(f);
  EXPECT_EQ(total, 4 * kRounds);
}

TEST_F(NamedObjects, OwnershipIsRecursivePerThread) {
  auto owner = NamedMutex::Create(L"Owned", true);  // owned by this thread
  ASSERT_NE(owner, nullptr);
  auto other = NamedMutex::Open(L"Owned");
  ASSERT_NE(other, nullptr);
  const std::string path = Lock("Owned");
  // An independent description asks for the write lock.
  const auto lockedElsewhere = [&path] {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool busy = fcntl(fd, F_OFD_SETLK, &fl) != 0;
    ::close(fd);
    return busy;
  };
  EXPECT_TRUE(lockedElsewhere());
  owner->Wait();
  owner->ReleaseMutex();
  EXPECT_TRUE(lockedElsewhere());  // still owned once

  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    other->Wait();
    entered = true;
    other->ReleaseMutex();
  });
  std::thread stranger([&] {
    owner->ReleaseMutex();  // not the owner: no effect
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  });
  stranger.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(entered);
  EXPECT_TRUE(lockedElsewhere());
  owner->ReleaseMutex();
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_FALSE(lockedElsewhere());
  owner->ReleaseMutex();  // nothing left to release
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// Locks must not leak into programs we start.
TEST_F(NamedObjects, ChildrenInheritNothing) {
  auto mutex = NamedMutex::Create(L"Tray_Mutex", false);
  ASSERT_NE(mutex, nullptr);
  const pid_t sleeper = Spawn({"sleep", "30"});
  EXPECT_TRUE(NamedMutex::Exists(L"Tray_Mutex"));
  mutex.reset();
  EXPECT_FALSE(NamedMutex::Exists(L"Tray_Mutex"));
  Kill(sleeper);
}

TEST_F(NamedObjects, FailuresSetLastError) {
  EXPECT_FALSE(NamedMutex::Exists(L"Nobody"));
  EXPECT_EQ(NamedMutex::Open(L"Nobody"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(NamedEvent::Open(L"Nobody"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  for (const wchar_t* bad : {L"", L"../escape", L"a/b"}) {
    EXPECT_EQ(NamedMutex::Create(bad, false), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NamedEvent::Create(bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }

  // A lock file nobody holds (left by a crash) is no mutex.
  auto left = NamedMutex::Create(L"Stale", false);
  left.reset();
  EXPECT_FALSE(NamedMutex::Exists(L"Stale"));
  auto fresh = NamedMutex::Create(L"Stale", false);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // A regular file where an event should be is not written into.
  FILE* f = fopen(Fifo("Plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(NamedEvent::Open(L"Plain"), nullptr);
  EXPECT_EQ(NamedEvent::Create(L"Plain"), nullptr);

  ASSERT_EQ(::chmod((m_tmp / "rt").c_str(), 0777), 0);  // now unsafe
  EXPECT_EQ(NamedMutex::Create(L"Any", false), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(NamedMutex::Exists(L"Stale"));
}

TEST_F(NamedObjects, EventSetWithoutReaderDoesNotBlock) {
  ASSERT_EQ(::mkdir((m_tmp / "rt").c_str(), 0700), 0);
  ASSERT_EQ(RunProgram({"mkfifo", Fifo("Start_Event")}), 0);
  auto event = NamedEvent::Open(L"Start_Event");
  ASSERT_NE(event, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(event->Set());
  EXPECT_FALSE(event->Wait(0));  // not the creator
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(NamedObjects, EventReachesAShellReader) {
  ASSERT_EQ(::mkdir((m_tmp / "rt").c_str(), 0700), 0);
  ASSERT_EQ(RunProgram({"mkfifo", Fifo("Start_Event")}), 0);
  auto event = NamedEvent::Open(L"Start_Event");
  ASSERT_NE(event, nullptr);
  const std::string command = "timeout 20 cat '" + Fifo("Start_Event") + "'";
  FILE* reader = popen(command.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  // Until cat has opened the FIFO a Set reaches nobody; repeat until one lands.
  struct pollfd pfd {fileno(reader), POLLIN, 0};
  bool delivered = WaitUntil([&] {
    EXPECT_TRUE(event->Set());
    return poll(&pfd, 1, 20) == 1;
  });
  EXPECT_TRUE(delivered);
  char got[16] = {};
  size_t n = fread(got, 1, sizeof got, reader);
  EXPECT_GE(n, 1u);
  EXPECT_EQ(std::string(got, n), std::string(n, '1'));
  EXPECT_EQ(pclose(reader), 0);  // cat ended by itself, not by timeout
}

TEST_F(NamedObjects, CreatedEventWaitsForSet) {
  auto event = NamedEvent::Create(L"Start_Event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto again = NamedEvent::Create(L"Start_Event");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  again.reset();  // not the maker: leaves the FIFO alone
  EXPECT_FALSE(event->Wait(0));
  EXPECT_FALSE(event->Wait(30));

  // From another process, as skyhost sets the start event of its starter.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = NamedEvent::Open(L"Start_Event");
    _exit(opened && opened->Set() ? 0 : 1);
  }
  EXPECT_TRUE(event->Wait(10000));
  EXPECT_EQ(ExitCode(child), 0);
  EXPECT_FALSE(event->Wait(0));  // consumed

  // A shell writer; several Sets before one wait count once.
  EXPECT_EQ(RunProgram({"sh", "-c", "printf x > \"$0\"", Fifo("Start_Event")}), 0);
  auto opened = NamedEvent::Open(L"Start_Event");
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->Set());
  EXPECT_TRUE(event->Wait(-1));
  EXPECT_FALSE(event->Wait(0));

  event.reset();  // the maker takes the FIFO along
  EXPECT_EQ(NamedEvent::Open(L"Start_Event"), nullptr);
  EXPECT_TRUE(opened->Set());  // nothing there any more: still no block
}
