/*
 * Drives the tray notice module both through its interfaces and through the web routes it
 * registers. The fixture initialises a new module against a recording frame, and Call then runs
 * the recorded handlers with a fake operator. Pushes by route and by interface land in the same
 * queue and draw on the same id counter, so the expected ids depend on the order of all earlier
 * accepted pushes in a test. The keyed list is a separate store with no part in that numbering.
 * Refusals are checked through the reply or result code and, in some tests, through the log file.
 */
#include "addin/netdisktray/netdisktray.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fake_frame.h"
#include "platform/text.h"
#include "skyhaven/writelog.h"
#include "tests/support/fake_operator.h"

namespace fs = std::filesystem;

namespace {

class NetDiskTrayTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so tmpl must be a writable array. Init comes last
  // and registers the routes on frame that Call looks up.
  void SetUp() override {
    char tmpl[] = "/tmp/netdisktray-test-XXXXXX";
    dir = mkdtemp(tmpl);
    InitLog(L"traytest", (dir / "test.log").wstring().c_str(), 9, 0, 0);
    ASSERT_EQ(CreateNetDiskTray(&module), S_OK);
    ASSERT_EQ(module.QueryInterface(&tray), S_OK);
    ASSERT_EQ(module->Init(&frame, nullptr), S_OK);
  }
  // The module is let go while frame still exists, as frame is a member and is destroyed only
  // after TearDown.
  void TearDown() override {
    tray.Release();
    module.Release();
    fs::remove_all(dir);
  }

  // Runs a route with a request body, as the frame would.
  std::string Call(const std::string& uri, const std::string& body = {}) {
    const RecordingFrame::Route* route = frame.Find(uri);
    // A marker text instead of a null dereference lets the caller's comparison fail with a
    // readable message.
    if (!route) return "<no route>";
    FakeWebSvrOperator op(nullptr, body);
    route->handler(&op, route->context);
    // Every reply must be a single write with a 200 header and a proper end. This holds for
    // "code=error" replies too: failure is told in the body, not in the HTTP status.
    EXPECT_EQ(op.writes, 1);
    EXPECT_TRUE(op.header.find("200 OK") != std::string::npos);
    EXPECT_TRUE(op.ended);
    return op.data;
  }

  // The log is stored as UTF-16LE, so it is read as raw bytes and converted to UTF-8 for searching
  // with plain literals.
  std::string Log() {
    std::ifstream in(dir / "test.log", std::ios::binary);
    return WideToUtf8(Utf16LEToWide(std::string(std::istreambuf_iterator<char>(in), {})));
  }

  fs::path dir;
  RecordingFrame frame;
  CComPtr<IAddinModule> module;
  CComPtr<INetDiskTray> tray;
};

TEST_F(NetDiskTrayTest, ModuleIdentityAndRoutes) {
  CComBSTR name;
  ASSERT_EQ(module->GetName(&name), S_OK);
  EXPECT_EQ(name.str(), L"AddinModule_NetDiskTray");
  int busy = -1;
  EXPECT_EQ(module->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 0);

  CComPtr<IUnknown> unknown;
  EXPECT_EQ(tray.QueryInterface(&unknown), S_OK);
  CComPtr<IAddinModule> again;
  EXPECT_EQ(tray.QueryInterface(&again), S_OK);
  // Going from the tray interface back to the module interface must give the very same pointer.
  EXPECT_EQ(again.get(), module.get());
  // Starting from a non-null value proves that a failed QueryInterface clears the out-parameter.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(module->QueryInterface(IWebSvrFrm::iid, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  ASSERT_EQ(frame.routes.size(), 2u);
  EXPECT_EQ(frame.routes[0].uri, "/netdisktray/pushmessage");
  EXPECT_EQ(frame.routes[1].uri, "/netdisktray/popmessage");
}

// Init must stop at the first refusal and hand back the frame's own error code. With failAt = 1
// the first route is recorded and the second refused, which gives one route and two attempts.
TEST_F(NetDiskTrayTest, FailedRegistrationFailsInit) {
  for (int failAt : {0, 1}) {
    RecordingFrame refusing;
    refusing.failAt = failAt;
    CComPtr<IAddinModule> other;
    ASSERT_EQ(CreateNetDiskTray(&other), S_OK);
    EXPECT_EQ(other->Init(&refusing, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(refusing.routes.size(), static_cast<size_t>(failAt));
    EXPECT_EQ(refusing.attempts, static_cast<size_t>(failAt + 1));
  }
  EXPECT_NE(Log().find("ERROR_CHECK_COM:hr"), std::string::npos) << Log();
}

TEST_F(NetDiskTrayTest, PopGivesNoticesOldestFirstWithCountingIds) {
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=error");
  EXPECT_EQ(Call("/netdisktray/pushmessage", "msg=a"), "code=ok");
  EXPECT_EQ(Call("/netdisktray/pushmessage", "msg=b"), "code=ok");
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&a&taskid=0");
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&b&taskid=1");
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=error");

  // Without "msg", and with an empty one: only the id comes back.
  EXPECT_EQ(Call("/netdisktray/pushmessage", "other=1"), "code=ok");
  EXPECT_EQ(Call("/netdisktray/pushmessage", "msg="), "code=ok");
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&taskid=2");
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&taskid=3");

  // Clearing drops the queue but not the count.
  ASSERT_EQ(tray->PushMessage(L"dropped"), S_OK);
  // Uninit empties the queue, but the module still answers its routes and accepts pushes
  // afterwards.
  ASSERT_EQ(module->Uninit(), S_OK);
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=error");
  ASSERT_EQ(tray->PushMessage(L"x"), S_OK);
  ASSERT_EQ(tray->ClearQueue(), S_OK);
  // A null text is a valid notice and comes back as a null string, not as a failure.
  ASSERT_EQ(tray->PushMessage(nullptr), S_OK);
  int id = -1;
  CComBSTR text(L"stale");
  ASSERT_EQ(tray->PopMessage(&id, &text), S_OK);
  // Ids 0 to 3 went to the notices popped above, 4 to "dropped" and 5 to "x". Cleared notices have
  // used up their ids, so the null notice gets 6.
  EXPECT_EQ(id, 6);
  EXPECT_TRUE(text.IsNull());
  EXPECT_EQ(tray->PopMessage(&id, &text), E_FAIL);
}

// The notice's own pairs pass through untouched: nothing is decoded or
// escaped on the way.
TEST_F(NetDiskTrayTest, NoticeTextIsHandedBackByteForByte) {
  const std::wstring notice =
      L"popupmode=blend&showtime=6000&caption=%e4%b8%8a%e4%bc%a0&content=%3cb%3ex%3c%2fb%3e&height=150&width=230";
  ASSERT_EQ(tray->PushMessage(notice.c_str()), S_OK);
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&" + WideToUtf8(notice) + "&taskid=0");

  // Through the route the form variable is decoded once, as every form
  // variable is; the text queued is that value.
  EXPECT_EQ(Call("/netdisktray/pushmessage", "msg=type%3d1%26filelocal%3d%252fa%2520b"), "code=ok");
  // One decoding turns %3d into "=", %26 into "&", %252f into "%2f" and %2520 into "%20". A second
  // one would wrongly yield "/a b".
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&type=1&filelocal=%2fa%20b&taskid=1");

  ASSERT_EQ(tray->PushMessage(L"caption=\u4e2d\U0001F600 +%"), S_OK);
  // The first character becomes three UTF-8 bytes and the emoji four, while the space, the plus
  // and the lone percent sign stay as they are.
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&caption=\xe4\xb8\xad\xf0\x9f\x98\x80 +%&taskid=2");
}

// Nobody may have to pop: the queue holds a bounded number of notices and
// characters, refuses a push past either with a clear reply and a log line,
// and takes notices again once some are popped.
TEST_F(NetDiskTrayTest, QueueHasBoundsOnNoticesAndCharacters) {
  // Allows 3 notices and 10 characters in total. The cast relies on CreateNetDiskTray having made
  // a CNetDiskTray.
  static_cast<CNetDiskTray*>(module.get())->SetQueueBounds(3, 10);
  const std::string full = "code=error&data=queue full.";
  // The steps share one queue, so each row depends on those before it. After "abcd" and "efgh" 8
  // characters are held: "ijk" would make 11 and is refused, "ij" makes exactly 10 and fits.
  // Refused pushes take no id, hence the unbroken 0 to 3 in the pops.
  struct Step {
    const char* route;
    const char* body;
    std::string reply;
  } steps[] = {
      {"/netdisktray/pushmessage", "msg=abcdefghijk", full},  // 11 characters: never fits
      {"/netdisktray/pushmessage", "msg=abcd", "code=ok"},
      {"/netdisktray/pushmessage", "msg=efgh", "code=ok"},
      {"/netdisktray/pushmessage", "msg=ijk", full},  // 11 characters together
      {"/netdisktray/pushmessage", "msg=ij", "code=ok"},
      {"/netdisktray/pushmessage", "", full},  // a fourth notice, even without text
      {"/netdisktray/popmessage", "", "code=ok&abcd&taskid=0"},
      {"/netdisktray/pushmessage", "msg=k", "code=ok"},
      {"/netdisktray/popmessage", "", "code=ok&efgh&taskid=1"},
      {"/netdisktray/popmessage", "", "code=ok&ij&taskid=2"},
      {"/netdisktray/popmessage", "", "code=ok&k&taskid=3"},
      {"/netdisktray/pushmessage", "msg=0123456789", "code=ok"},
  };
  for (const Step& s : steps) EXPECT_EQ(Call(s.route, s.body), s.reply) << s.route << "?" << s.body;
  // The last step left 10 characters queued, so even one more is too many.
  EXPECT_EQ(tray->PushMessage(L"x"), E_FAIL);  // the interface is bounded too
  ASSERT_EQ(tray->ClearQueue(), S_OK);
  EXPECT_EQ(tray->PushMessage(L"0123456789"), S_OK);
  // The refused notice of 11 characters is the first step's. The character bound is logged in KB,
  // where 10 characters show as 0.
  EXPECT_NE(Log().find("CNetDiskTray Module:notice queue full (at most 3 notices, 0 KB), notice of 11 characters "
                       "refused"),
            std::string::npos)
      << Log();
}

TEST_F(NetDiskTrayTest, QueueBoundsComeFromTheSettings) {
  setenv("SKYHARBOR_MAX_TRAY_NOTICES", "2", 1);
  setenv("SKYHARBOR_MAX_TRAY_QUEUE_KB", "1", 1);
  // SetUp has already run Init once; this second run picks up the variables. They are unset before
  // the pushes, so the bounds must have been taken during Init.
  ASSERT_EQ(module->Init(&frame, nullptr), S_OK);
  unsetenv("SKYHARBOR_MAX_TRAY_NOTICES");
  unsetenv("SKYHARBOR_MAX_TRAY_QUEUE_KB");
  // 1 KB means 1024 characters here. 1025 never fit, and after 1000 a further 25 would make 1025,
  // while 24 reach the limit exactly.
  EXPECT_EQ(tray->PushMessage(std::wstring(1025, L'x').c_str()), E_FAIL);
  EXPECT_EQ(tray->PushMessage(std::wstring(1000, L'x').c_str()), S_OK);
  EXPECT_EQ(tray->PushMessage(std::wstring(25, L'x').c_str()), E_FAIL);
  EXPECT_EQ(tray->PushMessage(std::wstring(24, L'x').c_str()), S_OK);
  // A null notice adds no characters, so it is the limit of two notices that refuses it.
  EXPECT_EQ(tray->PushMessage(nullptr), E_FAIL);
}

TEST_F(NetDiskTrayTest, KeyedListIsSeparateAndNewestFirst) {
  ASSERT_EQ(tray->PushKeyed(5, L"old"), S_OK);
  // A second push under the same key does not fail; lookups then find the newer text.
  ASSERT_EQ(tray->PushKeyed(5, L"new"), S_OK);
  ASSERT_EQ(tray->PushKeyed(7, nullptr), S_OK);
  CComBSTR text;
  ASSERT_EQ(tray->GetKeyed(5, &text), S_OK);
  EXPECT_EQ(text.str(), L"new");
  ASSERT_EQ(tray->GetKeyed(5, &text), S_OK);  // it stays
  EXPECT_EQ(text.str(), L"new");
  ASSERT_EQ(tray->GetKeyed(7, &text), S_OK);
  // A key stored with null text still succeeds and gives a null string. Only an unknown key, like
  // 6 below, gives E_FAIL.
  EXPECT_TRUE(text.IsNull());
  EXPECT_EQ(tray->GetKeyed(6, &text), E_FAIL);

  // The keyed list does not feed the queue or its ids.
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=error");
  ASSERT_EQ(tray->PushMessage(L"m"), S_OK);
  EXPECT_EQ(Call("/netdisktray/popmessage"), "code=ok&m&taskid=0");

  ASSERT_EQ(tray->ClearKeyed(), S_OK);
  EXPECT_EQ(tray->GetKeyed(5, &text), E_FAIL);
}

}  // namespace
