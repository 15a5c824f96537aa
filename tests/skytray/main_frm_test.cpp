// The shell's decisions: session end, the dialog's outcomes through the
// exit recorder, the deferred exit once the tray mutex is gone, the login
// kind and the icon animation. Headless: fake port, manual timers, inline
// executor, a private runtime folder for the tray mutex.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>

#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/main_frm.h"
#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/tray_executor.h"
#include "platform/named_objects.h"
#include "tests/skytray/tray_fakes.h"

using namespace trayfakes;

namespace {

// Drives a TfrmMain by hand through three seams: a fake icon, a dialog that returns a preset
// choice, and a queue in place of the message loop. Tests set what the fake host reports, call the
// form's handlers or fire its timers, then read its fields, the exit recorder and
// Application->Terminated(). The dialog runs when RunPosted drains the queue, so being asked and
// answering are separate steps. MakeForm has to come before a test touches form or icon.
class FakeIcon : public ITrayIcon {
 public:
  void SetCycleIcons(bool on) override { cycling = on; }
  bool CycleIcons() const override { return cycling; }
  void SetIconIndex(int i) override { index = i; }
  int IconIndex() const override { return index; }
  bool cycling = false;
  int index = 0;
};

class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart; tests within one process
    // reuse the path, so TearDown has to remove it.
    runtime = std::filesystem::temp_directory_path() / ("sh_trayfrm_" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("SKYHARBOR_RUNTIME_DIR", runtime.c_str(), 1);
    tray = std::make_unique<TrayHarness>();
    // Started here so that SetRunning can poll through the manager's timer.
    tray->mgr->Start();
  }
  void TearDown() override {
    // The form holds a raw pointer to the harness's manager, so it goes first; the runtime folder
    // goes last.
    form.reset();
    tray.reset();
    ::unsetenv("SKYHARBOR_RUNTIME_DIR");
    std::filesystem::remove_all(runtime);
  }
  // On a repeated call the new form is built before the assignment destroys the old one, so both
  // exist for a moment.
  void MakeForm() {
    TMainFormSeams seams;
    seams.MakeTrayIcon = [this](TfrmMain*) {
      auto i = std::make_unique<FakeIcon>();
      // The form takes ownership of the icon; this pointer is good only while that form lives.
      icon = i.get();
      return i;
    };
    // Returns the choice as it stands when the dialog runs, not when the query was made, so tests
    // set it before RunPosted.
    seams.ShowShutdownDialog = [this] {
      ++dialogs;
      return choice;
    };
    seams.Post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    form = std::make_unique<TfrmMain>(tray->mgr.get(), std::move(seams));
  }
  void RunPosted() {
    while (!posted.empty()) {
      // Taken off the queue before the call, so a function may post another; the loop drains that
      // one too.
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  // Changes the host's listing, then polls once so that the collector sees it. The state of task t
  // stays set either way; with count=0 the task is simply not listed. A failed ASSERT leaves this
  // helper, not the calling test.
  void SetRunning(bool running) {
    host().listing = running ? "code=ok&count=1&taskid0=t" : "code=ok&count=0";
    host().states[L"t"] = {State("progress", "t", "upload", 10, 10, 100)};
    tray->mgr->Timer()->Fire();
    ASSERT_EQ(tray->tasks->ActiveCount(), running ? 1 : 0);
  }

  std::filesystem::path runtime;
  std::unique_ptr<TrayHarness> tray;
  FakeHost& host() { return tray->host; }
  std::unique_ptr<TfrmMain> form;
  FakeIcon* icon = nullptr;
  // NoExitWhileTheDialogIsPending leaves this at its default and expects that to act as Cancel.
  TShutdownChoice choice;
  int dialogs = 0;
  std::deque<std::function<void()>> posted;
};

// A session end is allowed when the form is shutting down, the login is public or nothing runs.
// Only the row {false, false, true} is refused, which posts one dialog and sets DialogPending.
TEST_F(MainFormTest, SessionEndDecisionTable) {
  struct Row {
    bool shuttingDown, isPublic, running;
    bool allowed;
  } rows[] = {
      {false, false, false, true},  {false, true, true, true}, {true, false, true, true},
      {false, false, true, false},  {false, true, false, true},
  };
  MakeForm();
  for (const Row& r : rows) {
    SetRunning(r.running);
    form->ShuttingDown = r.shuttingDown;
    form->LoginIsPublic = r.isPublic;
    // Without this reset and the clear below, the refused fourth row would leave its flag and its
    // posted call to fail the fifth.
    form->DialogPending = false;
    posted.clear();
    EXPECT_EQ(form->WMQueryEndSession(), r.allowed);
    EXPECT_EQ(posted.size(), r.allowed ? 0u : 1u);
    EXPECT_EQ(form->DialogPending, !r.allowed);
  }
  EXPECT_EQ(dialogs, 0);  // only posted, not shown inside the query
}

TEST_F(MainFormTest, DialogOutcomes) {
  MakeForm();
  SetRunning(true);

  // Cancel leaves everything as it was.
  choice = {false, EWX_REBOOT, true};
  EXPECT_FALSE(form->WMQueryEndSession());
  // A second request while the dialog is pending: refused, no second dialog.
  EXPECT_FALSE(form->WMQueryEndSession());
  // Two refused queries, one posted dialog.
  EXPECT_EQ(posted.size(), 1u);
  RunPosted();
  EXPECT_EQ(dialogs, 1);
  EXPECT_FALSE(form->DialogPending);
  EXPECT_FALSE(form->ShuttingDown);
  EXPECT_TRUE(tray->exits.calls.empty());

  // OK, now: the exit call at once, and every later query allowed.
  choice = {true, EWX_POWEROFF, true};
  // Refused even though the user will say OK: the answer comes later, from the posted dialog,
  // which then makes the exit call itself.
  EXPECT_FALSE(form->WMQueryEndSession());
  RunPosted();
  // The list holds this one flag, so the cancelled EWX_REBOOT was never passed on.
  EXPECT_EQ(tray->exits.calls, std::vector<uint32_t>{EWX_POWEROFF});
  EXPECT_TRUE(form->ShuttingDown);
  // The transfer still runs, so it is ShuttingDown that lets this query through.
  EXPECT_TRUE(form->WMQueryEndSession());
}

TEST_F(MainFormTest, DeferredExitRunsOnceTheMutexIsGoneAndTransfersEnd) {
  // The test plays the mutex's owner; resetting this pointer is what makes the mutex go away.
  auto trayMutex = NamedMutex::Create(kTrayMutexName, false);
  ASSERT_TRUE(trayMutex);
  MakeForm();
  SetRunning(true);
  choice = {true, EWX_LOGOFF, false};  // wait for the transfers
  EXPECT_FALSE(form->WMQueryEndSession());
  RunPosted();
  EXPECT_TRUE(form->DeferredShutdown);
  EXPECT_EQ(form->DeferredFlags, EWX_LOGOFF);
  EXPECT_TRUE(tray->exits.calls.empty());

  form->Timer1()->Fire();  // mutex held: the tray stays
  EXPECT_FALSE(Application->Terminated());
  trayMutex.reset();
  form->Timer1()->Fire();  // mutex gone, transfer running: stays
  EXPECT_FALSE(Application->Terminated());
  EXPECT_TRUE(tray->exits.calls.empty());

  // Removes the last obstacle; the form acts on it at its next tick, not at the poll.
  SetRunning(false);
  form->Timer1()->Fire();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(form->ShuttingDown);
  EXPECT_EQ(tray->exits.calls, std::vector<uint32_t>{EWX_LOGOFF});
}

TEST_F(MainFormTest, NoExitWhileTheDialogIsPending) {
  MakeForm();
  SetRunning(true);
  EXPECT_FALSE(form->WMQueryEndSession());
  // No mutex was created and no transfer runs now, so the pending dialog alone keeps the tray
  // alive.
  SetRunning(false);
  form->Timer1()->Fire();  // dialog pending: the tray stays
  EXPECT_FALSE(Application->Terminated());
  RunPosted();
  form->Timer1()->Fire();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(tray->exits.calls.empty());  // Cancel: nothing deferred
}

// Public takes a successful reply with exactly one type, spelled PUBLIC in capitals. A repeated
// key counts as not public even when both values agree.
TEST_F(MainFormTest, LoginKind) {
  struct Row {
    std::string reply;
    HRESULT fail;
    bool isPublic;
  } rows[] = {
      {"code=ok&name=u&type=PUBLIC", S_OK, true},
      {"code=ok&name=u&type=PRIVATE", S_OK, false},
      {"code=ok&type=public", S_OK, false},
      {"code=ok&type=PUBLIC&type=PRIVATE", S_OK, false},
      {"code=ok&type=PUBLIC&type=PUBLIC", S_OK, false},
      {"code=ok&name=u", S_OK, false},
      {"", SKY_E_STATUS, false},  // no such route yet
      {"", SKY_E_REFUSED, false},
  };
  for (const Row& r : rows) {
    host().login = r.reply;
    host().failLogin = r.fail;
    MakeForm();  // the creation handler asks
    EXPECT_EQ(form->LoginIsPublic, r.isPublic) << r.reply;
  }

  // While the tray mutex exists, every 3 s tick asks again.
  host().failLogin = S_OK;
  // Starts as PRIVATE, so that a public login afterwards can only come from the tick.
  host().login = "code=ok&type=PRIVATE";
  MakeForm();
  // Without the mutex and with no transfers, the tick would end the program.
  auto trayMutex = NamedMutex::Create(kTrayMutexName, false);
  // Read after MakeForm, to leave the creation handler's own call out of the count.
  int before = host().loginCalls;
  host().login = "code=ok&type=PUBLIC";
  form->Timer1()->Fire();
  EXPECT_EQ(host().loginCalls, before + 1);
  EXPECT_TRUE(form->LoginIsPublic);
  EXPECT_EQ(form->Timer1()->Interval(), 3000u);
}

TEST_F(MainFormTest, WithoutRootObjectTheLoginIsNotPublic) {
  // Restarted so that the manager gets its root object from the new factory, which returns a null
  // pointer.
  tray->mgr->Stop();
  SetSkyPortFactoryForTest([] { return CComPtr<ISkyPort>(); });
  tray->mgr->Start();
  // The host would answer PUBLIC, so the false below shows that it was not asked.
  host().login = "code=ok&type=PUBLIC";
  MakeForm();
  EXPECT_FALSE(form->LoginIsPublic);
  EXPECT_EQ(host().loginCalls, 0);
}

TEST_F(MainFormTest, IconCyclesWhileTransfersRun) {
  MakeForm();
  EXPECT_EQ(form->TimerTray()->Interval(), 1000u);
  form->TimerTray()->Fire();
  EXPECT_FALSE(icon->cycling);
  SetRunning(true);
  form->TimerTray()->Fire();
  EXPECT_TRUE(icon->cycling);
  EXPECT_TRUE(form->TrayAnimating);
  // Stands for an animation stopped part-way; the tick must put the first image back.
  icon->index = 5;
  SetRunning(false);
  form->TimerTray()->Fire();
  EXPECT_FALSE(icon->cycling);
  EXPECT_EQ(icon->index, 0);
  EXPECT_FALSE(form->TrayAnimating);
}

TEST_F(MainFormTest, MenuAndClickShowTheTransferWindowAndExitEnds) {
  RecordingPopupHost popups;
  SetTaskPopupHost(&popups);
  MakeForm();
  form->TrayIcon1Click();
  EXPECT_EQ(popups.made, 1);
  EXPECT_FALSE(tray->tasks->AutoShow());
  // Hidden by hand, so that the menu item has to show it again.
  popups.TaskPopup()->visible = false;
  form->T1Click();
  EXPECT_TRUE(popups.TaskPopup()->visible);
  // The host is a local of this test and must be unregistered before it goes out of scope.
  SetTaskPopupHost(nullptr);

  // Exit from the menu ends the program and runs no deferred exit.
  form->DeferredShutdown = true;
  form->X1Click();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_TRUE(tray->exits.calls.empty());
}

}  // namespace
