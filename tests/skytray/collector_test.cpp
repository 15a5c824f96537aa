// The collector manager's tick schedule and the transfer-task collector,
// driven through a scripted in-process port with a manual clock and
// manual timers (the executor runs each tick inline).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app/web/skytray/comm_utils.h"
#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/tray_executor.h"
#include "tests/skytray/tray_fakes.h"

using namespace trayfakes;

namespace {

// Stands in for the notice collector: counts its polls, calls popmessage.
class CountingCollector : public TCollector {
 public:
  using TCollector::TCollector;
  int Kind() const override { return 1; }
  void Start() override {}
  void Stop() override {}
  void Fetch(TSkyFetcher& f) override { f.Call(L"netdisktray", L"popmessage", {}, 5); }
  void Collect() override {
    if (!Mgr->SkyPort()) return;
    ++polls;
    CComPtr<ISkyCaller> c = SkyCreateCaller(Mgr->SkyPort());
    CComPtr<ISkyParam> in = SkyCreateParam(Mgr->SkyPort());
    CComPtr<ISkyParam> out = SkyCreateParam(Mgr->SkyPort());
    SkyCall(c, L"netdisktray", L"popmessage", in, out, 5);
  }
  int polls = 0;
};

class CollectorTest : public ::testing::Test, public TrayHarness {
 protected:
  void SetUp() override {
    SetTaskPopupHost(&popups);
    notices = new CountingCollector(mgr.get());
    mgr->Add(notices);
    tasks->OnUpdate = TNotifyEvent::Of<&CollectorTest::Updated>(this);
  }
  void TearDown() override { SetTaskPopupHost(nullptr); }
  void Updated(TObject* sender) {
    EXPECT_EQ(sender, tasks);
    ++updates;
  }
  // One tick, `ms` after the previous one.
  void Tick(uint32_t ms = 1000) {
    ticks.now += ms;
    ASSERT_TRUE(mgr->Timer()->Running());
    mgr->Timer()->Fire();
  }
  std::vector<std::wstring> Ids() {
    std::vector<std::wstring> ids;
    for (int i = 0; i < tasks->TaskCount(); ++i) ids.push_back(tasks->GetTask(i)->TaskId);
    return ids;
  }
  const TTaskInfo* Find(const std::wstring& id) {
    for (int i = 0; i < tasks->TaskCount(); ++i)
      if (tasks->GetTask(i)->TaskId == id) return tasks->GetTask(i);
    return nullptr;
  }

  RecordingPopupHost popups;
  CountingCollector* notices = nullptr;
  int updates = 0;
};

TEST_F(CollectorTest, ManagerStartStopAndListRules) {
  EXPECT_FALSE(mgr->Timer()->Enabled());
  mgr->Add(tasks);  // already listed
  EXPECT_EQ(mgr->Count(), 2);
  EXPECT_EQ(mgr->GetCollector(0)->Kind(), 2);
  EXPECT_EQ(mgr->GetCollector(1)->Kind(), 1);
  EXPECT_EQ(mgr->GetCollector(-1), nullptr);
  EXPECT_EQ(mgr->GetCollector(2), nullptr);
  EXPECT_EQ(mgr->SkyPort(), nullptr);

  ASSERT_TRUE(mgr->Start());
  ISkyPort* root = mgr->SkyPort();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(mgr->Timer()->Running());
  EXPECT_EQ(mgr->Timer()->Interval(), 1000u);
  EXPECT_FALSE(mgr->Start());
  EXPECT_EQ(mgr->SkyPort(), root);

  ASSERT_TRUE(mgr->Stop());
  EXPECT_FALSE(mgr->Timer()->Enabled());
  EXPECT_EQ(mgr->SkyPort(), nullptr);
  EXPECT_FALSE(mgr->Stop());
}

TEST_F(CollectorTest, TickScheduleAfterSuccessAndFailure) {
  ASSERT_TRUE(mgr->Start());
  Tick();
  EXPECT_EQ(notices->polls, 1);
  EXPECT_EQ(mgr->Timer()->Interval(), 1000u);
  EXPECT_TRUE(mgr->Timer()->Enabled());

  // The task collector fails: the notice collector is skipped, and the
  // next tick comes after 10 s.
  host.failListing = SKY_E_TIMEOUT;
  Tick();
  EXPECT_EQ(notices->polls, 1);
  EXPECT_EQ(host.noticeCalls, 1);  // not even fetched
  EXPECT_EQ(mgr->Timer()->Interval(), 10000u);
  EXPECT_TRUE(mgr->Timer()->Enabled());

  host.failListing = S_OK;
  Tick(10000);
  EXPECT_EQ(notices->polls, 2);
  EXPECT_EQ(mgr->Timer()->Interval(), 1000u);
  EXPECT_EQ(updates, 3);  // OnUpdate fires after every poll, failed ones too
}

TEST_F(CollectorTest, WithoutRootObjectNothingIsPolled) {
  SetSkyPortFactoryForTest([] { return CComPtr<ISkyPort>(); });
  ASSERT_TRUE(mgr->Start());
  EXPECT_EQ(mgr->SkyPort(), nullptr);
  Tick();
  Tick();
  EXPECT_TRUE(port->calls.empty());
  EXPECT_EQ(notices->polls, 0);
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(mgr->Timer()->Interval(), 1000u);
}

TEST_F(CollectorTest, RowsDroppedTasksAndFirstPoll) {
  host.listing =
      "code=ok&count=9&taskid0=up1&taskid1=upDone&taskid2=downDone&taskid3=cancelled&taskid4=hid"
      "&taskid5=bad&taskid6=down250&taskid8=empty&taskid7=";
  host.states[L"up1"] = {State("progress", "up1", "upload", 1, 10, 1000)};
  host.states[L"upDone"] = {State("finish", "upDone", "upload", 7, 1000, 1000)};
  host.states[L"downDone"] = {State("finish", "downDone", "download", 100, 5, 5)};
  host.states[L"cancelled"] = {State("cancel", "cancelled", "upload", 3, 3, 9)};
  host.states[L"hid"] = {"code=progress&taskid=hid&hidden=true&data=5"};
  host.states[L"bad"] = {"code=error&taskid=bad"};
  host.states[L"down250"] = {State("progress", "down250", "download", 250, 1, 2)};
  host.states[L"empty"] = {"taskid=empty&hidden=false"};
  ASSERT_TRUE(mgr->Start());
  Tick();

  // Running tasks first in reverse listing order, then finished uploads.
  EXPECT_EQ(Ids(), (std::vector<std::wstring>{L"down250", L"up1", L"upDone"}));
  EXPECT_EQ(tasks->ActiveCount(), 2);
  const TTaskInfo* up = Find(L"up1");
  EXPECT_EQ(up->Name, L"up1.doc");
  EXPECT_EQ(up->Description, L"d up1");
  EXPECT_EQ(up->Direction, TTaskDirection::tdUpload);
  EXPECT_EQ(up->Percent, 1);
  EXPECT_EQ(up->StartTick, ticks.now);
  EXPECT_EQ(up->Tick, ticks.now);
  EXPECT_EQ(up->Speed, 0);
  EXPECT_EQ(up->RemainingMs, 0);
  EXPECT_EQ(Find(L"down250")->Percent, 100);
  EXPECT_EQ(Find(L"down250")->Direction, TTaskDirection::tdDownload);
  const TTaskInfo* done = Find(L"upDone");
  EXPECT_EQ(done->Percent, 100);
  EXPECT_EQ(done->Tick, 0u);
  EXPECT_EQ(done->StartTick, 0u);
  // The pop-up opened by itself.
  EXPECT_EQ(popups.made, 1);
  EXPECT_TRUE(popups.TaskPopup()->visible);
}

TEST_F(CollectorTest, SpeedAndRemainingTimeAcrossTheTickWrap) {
  host.listing = "code=ok&count=1&taskid0=t";
  host.states[L"t"] = {State("progress", "t", "download", 1, 100, 10000),
                       State("progress", "t", "download", 5, 500, 10000),
                       State("progress", "t", "download", 5, 500, 10000),
                       State("progress", "t", "download", 9, 0, 10000)};
  ticks.now = 0xFFFFFC00u - 1000;  // the first tick lands 1024 ms before the wrap
  ASSERT_TRUE(mgr->Start());
  Tick();
  const uint32_t start = ticks.now;
  Tick(2048);  // across 2^32
  const TTaskInfo* t = tasks->GetTask(0);
  EXPECT_EQ(t->StartTick, start);
  EXPECT_LT(t->Tick, start);
  // 400 bytes in 2048 ms; 9500 bytes left at 500 per 2048 ms so far.
  EXPECT_EQ(t->Speed, static_cast<int32_t>(400.0 / 2048 * 1000));
  EXPECT_EQ(t->RemainingMs, static_cast<int32_t>(2048.0 * (9500.0 / 500.0)));

  ticks.now += 0;  // same tick: no speed from a zero interval
  mgr->Timer()->Fire();
  EXPECT_EQ(tasks->GetTask(0)->Speed, 0);

  Tick(500);  // no bytes done: no remaining time, negative speed as computed
  EXPECT_EQ(tasks->GetTask(0)->RemainingMs, 0);
  EXPECT_EQ(tasks->GetTask(0)->Speed, -1000);
}

TEST_F(CollectorTest, DuplicateIdTakesThePreviousFromTheLastListedCopy) {
  host.listing = "code=ok&count=2&taskid0=a&taskid1=a";
  host.states[L"a"] = {State("progress", "a", "upload", 1, 100, 9000), State("progress", "a", "upload", 2, 200, 9000),
                       State("progress", "a", "upload", 3, 1100, 9000)};
  ASSERT_TRUE(mgr->Start());
  Tick();  // Tasks: a(200), a(100); Previous after the next snapshot: a(100), a(200)
  Tick(1000);
  // Both copies of the second poll read 1100; the previous is a(100).
  EXPECT_EQ(tasks->GetTask(0)->Speed, 1000);
  EXPECT_EQ(tasks->GetTask(1)->Speed, 1000);
}

// Tasks are polled by index, whatever order the listing sends them in; keys
// other than "taskid<i>" written plainly, and indices past the count, are
// not tasks.
TEST_F(CollectorTest, ListingIsReadByIndex) {
  host.listing = "code=ok&count=3&taskid2=c&taskid01=x&taskid+1=y&taskid-1=z&taskid3=w&taskid0=a&taskid1=b&taskid=v";
  for (const char* id : {"a", "b", "c", "v", "w", "x", "y", "z"})
    host.states[std::wstring(id, id + 1)] = {State("progress", id, "upload", 1, 1, 10)};
  ASSERT_TRUE(mgr->Start());
  Tick();
  const std::vector<std::wstring> want = {L"/transportfile/get_tasks", L"/transportfile/get_taskstate?a",
                                          L"/transportfile/get_taskstate?b", L"/transportfile/get_taskstate?c"};
  ASSERT_GE(port->calls.size(), want.size());  // the notice collector's call follows
  EXPECT_EQ(std::vector<std::wstring>(port->calls.begin(), port->calls.begin() + 4), want);
  ASSERT_EQ(tasks->TaskCount(), 3);
  EXPECT_EQ(tasks->GetTask(0)->TaskId, L"c");  // running rows: newest listing position first
  EXPECT_EQ(tasks->GetTask(2)->TaskId, L"a");
}

TEST_F(CollectorTest, FailureAfterSnapshotAndErrorListing) {
  host.listing = "code=ok&count=2&taskid0=a&taskid1=b";
  host.states[L"a"] = {State("progress", "a", "upload", 10, 10, 100)};
  host.states[L"b"] = {State("progress", "b", "upload", 20, 20, 100)};
  ASSERT_TRUE(mgr->Start());
  Tick();
  ASSERT_EQ(Ids(), (std::vector<std::wstring>{L"b", L"a"}));

  // An error code to the listing changes nothing.
  host.listing = "code=error";
  Tick();
  EXPECT_EQ(Ids(), (std::vector<std::wstring>{L"b", L"a"}));
  EXPECT_EQ(tasks->ActiveCount(), 2);
  EXPECT_EQ(mgr->Timer()->Interval(), 1000u);

  // The second state call fails: this poll's records so far, the previous
  // poll's in Previous, the count unchanged.
  host.listing = "code=ok&count=2&taskid0=a&taskid1=b";
  host.failState[L"b"] = SKY_E_CUT;
  int before = updates;
  Tick();
  EXPECT_EQ(Ids(), (std::vector<std::wstring>{L"a"}));
  ASSERT_EQ(tasks->Previous.size(), 2u);
  EXPECT_EQ(tasks->Previous[0]->TaskId, L"a");
  EXPECT_EQ(tasks->ActiveCount(), 2);
  EXPECT_EQ(updates, before + 1);
  EXPECT_EQ(mgr->Timer()->Interval(), 10000u);
}

TEST_F(CollectorTest, AutoShowHidesUntilTheUserClosesThePopup) {
  host.listing = "code=ok&count=1&taskid0=a";
  host.states[L"a"] = {State("progress", "a", "upload", 10, 10, 100)};
  ASSERT_TRUE(mgr->Start());
  Tick();
  auto* popup = popups.TaskPopup();
  ASSERT_TRUE(popup && popup->visible);

  host.listing = "code=ok&count=0";
  Tick();
  EXPECT_FALSE(popup->visible);  // hidden by itself while AutoShow holds
  host.listing = "code=ok&count=1&taskid0=a";
  Tick();
  EXPECT_TRUE(popup->visible);
  EXPECT_EQ(popups.made, 1);  // found again, never made twice

  // The user closed it with its close box: polls neither show nor hide it.
  tasks->ClearAutoShow();
  popup->visible = false;
  Tick();
  EXPECT_FALSE(popup->visible);

  // The user asks for it: shown, and a poll without transfers keeps it.
  tasks->ShowTaskWindow(true);
  EXPECT_TRUE(popup->visible);
  host.listing = "code=ok&count=0";
  Tick();
  EXPECT_TRUE(popup->visible);
}

TEST_F(CollectorTest, UserRequestBeforeAnyPopupMakesOneAndEndsAutoShow) {
  tasks->ShowTaskWindow(true);
  EXPECT_EQ(popups.made, 1);
  EXPECT_FALSE(tasks->AutoShow());
}

// A dead skyhost must not leave a stale count behind (it would refuse every
// session end and animate forever).
TEST_F(CollectorTest, RunningCountDropsAfterThreeFailuresOrARefusal) {
  host.listing = "code=ok&count=1&taskid0=a";
  host.states[L"a"] = {State("progress", "a", "upload", 10, 10, 100)};
  ASSERT_TRUE(mgr->Start());
  Tick();
  ASSERT_EQ(tasks->ActiveCount(), 1);

  host.failListing = SKY_E_TIMEOUT;
  Tick(10000);
  Tick(10000);
  EXPECT_EQ(tasks->ActiveCount(), 1);
  Tick(10000);
  EXPECT_EQ(tasks->ActiveCount(), 0);

  host.failListing = S_OK;
  Tick(10000);
  ASSERT_EQ(tasks->ActiveCount(), 1);
  host.failListing = SKY_E_TIMEOUT;
  Tick();
  host.failListing = S_OK;
  Tick(10000);  // a success in between starts the count again
  host.failListing = SKY_E_TIMEOUT;
  Tick();
  Tick(10000);
  EXPECT_EQ(tasks->ActiveCount(), 1);

  host.failListing = SKY_E_REFUSED;
  Tick(10000);
  EXPECT_EQ(tasks->ActiveCount(), 0);
}

TEST_F(CollectorTest, BadRepliesDoNotBreakThePoll) {
  std::string many = "code=ok&count=3000";
  for (int i = 0; i < 3000; ++i) {
    std::string id = "t" + std::to_string(i);
    many += "&taskid" + std::to_string(i) + "=" + id;
    host.states[std::wstring(id.begin(), id.end())] = {
        "code=progress&taskid=" + id + "&name=%FF%FE&descript=%E6%96&type=upload&data=-5" +
        "&bytescurrent=99999999999&bytestotal=-7&hidden=false"};
  }
  host.listing = many;
  ASSERT_TRUE(mgr->Start());
  Tick();
  Tick();
  ASSERT_EQ(tasks->TaskCount(), 3000);
  const TTaskInfo* t = tasks->GetTask(0);
  EXPECT_EQ(t->Name, L"");  // not UTF-8 after decoding
  EXPECT_EQ(t->Description, L"");
  EXPECT_EQ(t->BytesCurrent, 0);  // out of 32-bit range
  EXPECT_EQ(t->Percent, -5);
  EXPECT_EQ(t->PercentForDrawing(), 0);
  EXPECT_FALSE(t->HasRemainingTime());

  // A listing whose count is absurd, with garbage around it.
  host.listing = "&&==&code=ok&count=2147483647&=x&taskid0";
  Tick();
  EXPECT_EQ(tasks->TaskCount(), 0);
  host.listing = "\xff\xfe garbage";
  Tick();
  EXPECT_EQ(tasks->TaskCount(), 0);
}

// A listing longer than the cap is cut to its first (newest) tasks, said
// once while it lasts.
TEST_F(CollectorTest, ALongListingIsCutAndSaidOnce) {
  const size_t cap = TTaskInfoCollector::kMaxListedTasks;
  std::string listing = "code=ok&count=" + std::to_string(cap + 2);
  for (size_t i = 0; i < cap + 2; ++i) {
    const std::string id = "t" + std::to_string(i);
    listing += "&taskid" + std::to_string(i) + "=" + id;
    host.states[std::wstring(id.begin(), id.end())] = {State("progress", id, "upload", 10, 10, 100)};
  }
  host.listing = listing;
  ASSERT_TRUE(mgr->Start());
  testing::internal::CaptureStderr();
  Tick();
  Tick();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "skytray: skyhost lists 10002 transfer tasks; the first 10000 are polled and shown\n");
  ASSERT_EQ(tasks->TaskCount(), static_cast<int>(cap));
  EXPECT_EQ(tasks->GetTask(0)->TaskId, L"t9999");
  EXPECT_EQ(std::count(port->calls.begin(), port->calls.end(), L"/transportfile/get_taskstate?t10000"), 0);
}

// Names and descriptions are held to their bound, cut where their decoding
// stays whole, until the poll's texts reach theirs; then to the short bound
// that every other value has.
TEST_F(CollectorTest, LongValuesAreCutWhereTheirTextStaysWhole) {
  std::string cjk, plain(20000, 'x');
  for (int i = 0; i < 2000; ++i) cjk += "%E6%96%87";  // 文
  const size_t text = TTaskInfoCollector::kMaxTextChars, shortBound = TTaskInfoCollector::kMaxShortChars;
  // Each task spends up to 2 * text of the budget: about this many fill it
  // (the first spends a little less), and the one after has short texts.
  const size_t full = TTaskInfoCollector::kMaxPollTextChars / (2 * text);
  std::string listing = "code=ok&count=" + std::to_string(full + 2);
  for (size_t i = 0; i <= full + 1; ++i) {
    const std::string id = "t" + std::to_string(i);
    listing += "&taskid" + std::to_string(i) + "=" + id;
    host.states[std::wstring(id.begin(), id.end())] = {
        "code=progress&taskid=" + id + "&type=upload&data=5&bytescurrent=5&bytestotal=9&name=" + plain +
        "&descript=" + plain + "&junk=" + plain};
  }
  host.states[L"t0"] = {"code=progress&taskid=t0&type=upload&data=5&bytescurrent=5&bytestotal=9&name=" + cjk +
                        "&descript=" + plain + "&data2=" + plain};
  host.listing = listing;
  ASSERT_TRUE(mgr->Start());
  Tick();
  ASSERT_EQ(tasks->TaskCount(), static_cast<int>(full + 2));
  const TTaskInfo* first = Find(L"t0");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Name == std::wstring(text / 9, L'文'));
  EXPECT_TRUE(first->Description == std::wstring(text, L'x'));
  EXPECT_EQ(first->Percent, 5);
  EXPECT_TRUE(Find(L"t" + std::to_wstring(full - 1))->Description == std::wstring(text, L'x'));
  const TTaskInfo* last = Find(L"t" + std::to_wstring(full + 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Name, std::wstring(shortBound, L'x'));
  EXPECT_EQ(last->Description, std::wstring(shortBound, L'x'));
  EXPECT_EQ(last->Direction, TTaskDirection::tdUpload);
}

TEST(CommUtilsTest, CutUrlEncodedKeepsTheDecodingWhole) {
  const struct {
    const wchar_t* text;
    size_t max;
    const wchar_t* cut;
  } cases[] = {
      {L"short", 10, L"short"},
      {L"abcdef", 4, L"abcd"},
      {L"ab%41cd", 3, L"ab"},  // never inside an escape
      {L"ab%41cd", 4, L"ab"},
      {L"ab%41cd", 5, L"ab%41"},
      {L"%E6%96%87x", 9, L"%E6%96%87"},
      {L"%E6%96%87x", 8, L""},  // the character's last byte would be cut
      {L"%E6%96%87x", 6, L""},
      {L"a%E6%96%87", 7, L"a"},
      {L"%C3%A9%C3%A9", 9, L"%C3%A9"},
      {L"%F0%9F%98%80a", 12, L"%F0%9F%98%80"},
      {L"%F0%9F%98%80a", 11, L""},
      {L"%41%E6x", 6, L"%41"},  // a lead byte alone before the cut
      {L"%41%42%43", 6, L"%41%42"},
      {L"文文文", 2, L"文文"},  // characters sent as they are
      {L"%zz%E6%96", 6, L"%zz"},
  };
  for (const auto& c : cases) {
    std::wstring t = c.text;
    CutUrlEncoded(t, c.max);
    EXPECT_EQ(t, c.cut) << c.text << " at " << c.max;
    // A whole text that decodes: its cut decodes to a prefix of it.
    const std::wstring whole = UrlDecodeUtf8(c.text), part = UrlDecodeUtf8(t);
    if (!whole.empty()) {
      EXPECT_EQ(whole.compare(0, part.size(), part), 0) << c.text << " at " << c.max;
    }
  }
}

TEST(CommUtilsTest, UrlDecodeUtf8Table) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"a+b", L"a b"},         {L"a%20b", L"a b"},     {L"%E6%96%87", L"文"},   {L"x%zzy", L"xy"},
      {L"x%00y", L"xy"},        {L"50%", L"50%"},       {L"%4", L"%4"},         {L"%ff", L""},
      {L"%2B%26%3D", L"+&="},   {L"文", L"文"},          {L"", L""},             {L"%e6%96%87.doc", L"文.doc"},
      {L"doc12.doc", L"doc12.doc"}, {L"a~b-c_d.e", L"a~b-c_d.e"}, {L"é+", L"é "},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlDecodeUtf8(c.in), c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(CommUtilsTest, StrToIntDefAndScaleByDpi) {
  struct Case {
    std::wstring in;
    int32_t out;
  } cases[] = {{L"42", 42},          {L"-7", -7},        {L"", 0},          {L"12x", 0},
               {L"2147483647", 2147483647}, {L"2147483648", 0}, {L"-2147483648", -2147483647 - 1},
               {L"-2147483649", 0},  {L" 1", 0},         {L"+3", 3},        {L"99999999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(StrToIntDef(c.in, 0), c.out);
  EXPECT_EQ(StrToIntDef(L"x", 200), 200);

  TrayLayerStart();
  FixedScreen screen;
  SetScreenSourceForTest(&screen);
  EXPECT_EQ(ScaleByDpi(300), 300);
  screen.dpi = 120;
  EXPECT_EQ(ScaleByDpi(300), 375);
  EXPECT_EQ(ScaleByDpi(230), 288);  // 287.5 rounds up
  SetScreenSourceForTest(nullptr);
  TrayLayerEnd();
}

}  // namespace
