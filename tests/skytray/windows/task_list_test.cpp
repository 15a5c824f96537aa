// The transfer list: its bar texts, row heights, hover and drawing.
#include <QPainter>

#include "app/web/skytray/file_icons.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/task_info_frm.h"
#include "app/web/skytray/task_info_texts.h"
#include "tests/skytray/windows/qt_env.h"

namespace {

TTaskInfo Running(int percent, int32_t remainingMs, int32_t speed, int32_t current = 100, int32_t total = 200) {
  TTaskInfo r;
  r.State = L"progress";
  r.Percent = percent;
  r.RemainingMs = remainingMs;
  r.Speed = speed;
  r.BytesCurrent = current;
  r.BytesTotal = total;
  return r;
}

TEST(BarText, PartsOfTheRowText) {
  struct Case {
    TTaskInfo r;
    wchar_t sep;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {Running(45, 65000, 12800), L'.', L"45% (剩余1分5秒 12.50KB/秒)"},
      {Running(45, 0, 0), L'.', L"45%"},                       // first poll of a task
      {Running(45, 65000, 0), L'.', L"45% (剩余1分5秒 )"},     // time left, no speed
      {Running(45, 0, 1023), L'.', L"45% (1023B/秒)"},
      {Running(45, 0, 1024), L'.', L"45% (1.00KB/秒)"},
      {Running(45, 0, 1048575), L'.', L"45% (1024.00KB/秒)"},
      {Running(45, 0, 1048576), L'.', L"45% (1.00MB/秒)"},
      {Running(45, 0, 1048576), L',', L"45% (1,00MB/秒)"},
      {Running(45, 3600000, 0), L'.', L"45% (剩余1小时 )"},
      {Running(45, static_cast<int32_t>(40u * 86400000u), 0), L'.', L"45% (剩余1月9天 )"},  // the calendar counts from 1 January
      {Running(45, 93784000, 0), L'.', L"45% (剩余1天2小时3分4秒 )"},
      {Running(45, -1, 0), L'.', L"45% (剩余1月18天17小时2分47秒 )"},  // read as unsigned: 2^32 - 1 ms
      {Running(100, 65000, 2048, 200, 200), L'.', L"100% (2.00KB/秒)"},  // nothing left to go: no time
      {Running(45, 65000, 0, 0, 200), L'.', L"45%"},                    // no byte seen yet: no time
      {Running(-5, 0, 0), L'.', L"0%"},
      {Running(250, 0, 0), L'.', L"100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(BarText(c.r, c.sep), c.expected);
  EXPECT_EQ(RemainingTimeText(0), L"剩余");
}

class TaskListTest : public TrayWindowsTest {
 protected:
  void SetUp() override {
    TrayWindowsTest::SetUp();
    SetFileIconSourceForTest(&icons);
    popup = static_cast<TPopupWnd*>(GetPopupWndMgr()->NewTaskPopup(&collector));
    form = static_cast<TfrmTaskInfo*>(popup->Viewer);
    form->DecimalSeparator = L'.';
  }
  void TearDown() override {
    SetFileIconSourceForTest(nullptr);
    TrayWindowsTest::TearDown();
  }
  void Add(TTaskInfo r, const std::wstring& name, const std::wstring& description = L"") {
    r.Name = name;
    r.Description = description;
    collector.Tasks.push_back(std::make_unique<TTaskInfo>(r));
  }
  TTaskInfo Finished() {
    TTaskInfo r;
    r.State = L"finish";
    r.Percent = 100;
    return r;
  }
  QImage List() { return form->lbTask->viewport()->grab().toImage(); }

  // Icons in one colour per extension; counts the questions.
  struct Icons : IFileIconSource {
    QIcon SmallIcon(const std::wstring& name) override {
      asked.push_back(name);
      QPixmap pm(16, 16);
      pm.fill(QColor(200, 0, 200));
      return QIcon(pm);
    }
    std::vector<std::wstring> asked;
  } icons;
  TTaskInfoCollector collector{nullptr};
  TPopupWnd* popup = nullptr;
  TfrmTaskInfo* form = nullptr;
};

TEST_F(TaskListTest, RowHeightsAndHoverExpandAndCollapse) {
  const std::wstring longText(40, L'说');
  Add(Running(45, 0, 0), L"a.doc", longText);
  Add(Finished(), L"b.doc", L"done");
  Add(Running(10, 0, 0), L"c.doc", L"");
  collector.OnUpdate(&collector);
  TTaskListBox* lb = form->lbTask;
  ASSERT_EQ(lb->Count(), 3);
  EXPECT_EQ(lb->ItemHeight(0), 42);
  EXPECT_EQ(lb->ItemHeight(1), 24);
  EXPECT_EQ(lb->ItemHeight(2), 42);

  const int descript = form->GetDescriptHeight(longText);
  EXPECT_GT(descript, QFontMetrics(lb->font()).height()) << "a long description wraps to several lines";
  EXPECT_EQ(form->GetDescriptHeight(L""), 0);

  form->lbTaskMouseMove(10, 10);  // row 0
  EXPECT_EQ(form->HotIndex, 0);
  EXPECT_EQ(lb->ItemHeight(0), 42 + descript);
  form->lbTaskMouseMove(10, 42 + descript + 5);  // row 1: the old one collapses at once
  EXPECT_EQ(form->HotIndex, 1);
  EXPECT_EQ(lb->ItemHeight(0), 42);
  EXPECT_EQ(lb->ItemHeight(1), 24 + form->GetDescriptHeight(L"done"));
  form->lbTaskMouseMove(10, 42 + 24 + 42 + 300);  // below the last row
  EXPECT_EQ(form->HotIndex, -1);

  // The pointer resting inside keeps the row; outside, the next tick of the
  // 100 ms timer collapses it.
  form->lbTaskMouseMove(10, 10);
  const QPoint inside = lb->viewport()->mapToGlobal(QPoint(10, 10));
  screen.cursor = TPoint{inside.x(), inside.y()};
  EXPECT_EQ(form->Timer1->Interval(), 100u);
  form->Timer1->Fire();
  EXPECT_EQ(form->HotIndex, 0);
  screen.cursor = TPoint{inside.x(), inside.y() - 200};
  form->Timer1->Fire();
  EXPECT_EQ(form->HotIndex, -1);
  EXPECT_EQ(lb->ItemHeight(0), 42);

  // A rebuild keeps the hot position expanded, whatever task is there now.
  form->lbTaskMouseMove(10, 50);
  ASSERT_EQ(form->HotIndex, 1);
  collector.Tasks.erase(collector.Tasks.begin());
  collector.OnUpdate(&collector);
  EXPECT_EQ(lb->ItemHeight(1), 42 + form->GetDescriptHeight(L""));
}

TEST_F(TaskListTest, RebuildKeepsTheTopRowWhenStillValid) {
  for (int i = 0; i < 30; ++i) Add(Running(i, 0, 0), L"f" + std::to_wstring(i) + L".txt");
  collector.OnUpdate(&collector);
  form->lbTask->SetTopIndex(12);
  collector.Tasks.erase(collector.Tasks.begin(), collector.Tasks.begin() + 3);
  collector.OnUpdate(&collector);
  EXPECT_EQ(form->lbTask->TopIndex(), 12);
  collector.Tasks.resize(5);
  collector.OnUpdate(&collector);
  EXPECT_EQ(form->lbTask->TopIndex(), 0) << "an index past the new end is not kept";
}

TEST_F(TaskListTest, FileIconsAreAskedOncePerExtension) {
  EXPECT_EQ(form->GetFileIconIndex(L"report.DOC"), 0);
  EXPECT_EQ(form->GetFileIconIndex(L"other.doc"), 0) << "extensions compare without case";
  EXPECT_EQ(form->GetFileIconIndex(L"sheet.xls"), 1);
  EXPECT_EQ(form->GetFileIconIndex(L"README"), -1);
  EXPECT_EQ(form->GetFileIconIndex(L"folder.d/file"), -1) << "a dot before the last '/' is no extension";
  EXPECT_EQ(form->GetFileIconIndex(L"back\\slash.pdf"), 2) << "'\\' is an ordinary character";
  EXPECT_EQ(icons.asked, (std::vector<std::wstring>{L"abc.DOC", L"abc.xls", L"abc.pdf"}));
  EXPECT_EQ(form->ilFileIcon.Count(), 3);
}

TEST_F(TaskListTest, DrawingOfBarHotRowAndSeparator) {
  Add(Running(45, 65000, 12800), L"plan.doc", L"to the server");
  Add(Finished(), L"done.xls", L"");
  collector.OnUpdate(&collector);
  const int w = form->lbTask->viewport()->width();
  const int w8 = w / 8;
  QImage img = List();

  // Bar: outer (24, 23)-(w - 20, 37); the fill covers 45 % of the inner width.
  const int innerLeft = 25, innerWidth = (w - 21) - innerLeft;
  const int fillEnd = innerLeft + 45 * innerWidth / 100;
  const int y = 24;  // the inner top row: above the bar text
  EXPECT_EQ(img.pixelColor(innerLeft + 3, y), Rgb(186, 215, 252));
  EXPECT_EQ(img.pixelColor(fillEnd - 3, y), Rgb(186, 215, 252));
  EXPECT_EQ(img.pixelColor(fillEnd + 3, y), Rgb(255, 255, 255));
  EXPECT_EQ(img.pixelColor(w / 2, 23), Rgb(148, 183, 224)) << "bar edge";
  // Icons: the file type at (4, 4), the direction at (4, 22).
  EXPECT_EQ(img.pixelColor(8, 8), Rgb(200, 0, 200));
  // Separator: the bottom pixel row, solid in the middle half.
  EXPECT_EQ(img.pixelColor(w / 2, 41), Rgb(202, 223, 249));
  EXPECT_EQ(img.pixelColor(0, 41), Rgb(255, 255, 255)) << "the gradient starts white";
  // Not hot: white above the name.
  EXPECT_EQ(img.pixelColor(w / 2, 1), Rgb(255, 255, 255));

  form->lbTaskMouseMove(5, 50);  // the finished row
  img = List();
  const int top = 42;
  EXPECT_EQ(img.pixelColor(3 * w8, top + 1), Rgb(228, 239, 252)) << "hot row, middle half";
  EXPECT_EQ(img.pixelColor(0, top + 1), Rgb(255, 255, 255)) << "the hot gradient starts white";
  // Finished row: the state icon (green disc) at (4, 4), the type icon at (22, 4).
  EXPECT_EQ(img.pixelColor(30, top + 8), Rgb(200, 0, 200));
  EXPECT_EQ(img.pixelColor(12, top + 7), Rgb(50, 170, 70));
}

TEST_F(TaskListTest, CloseBoxHidesTheTransferPopupAndEndsAutoShow) {
  Add(Running(45, 0, 0), L"a.doc");
  collector.OnUpdate(&collector);
  ASSERT_TRUE(collector.AutoShow());
  popup->CloseBoxClicked();
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(collector.AutoShow());
  EXPECT_EQ(GetPopupWndMgr()->Count(), 1) << "hidden, never freed";
  popup->Close();  // any close only hides it
  FlushDeletes();
  EXPECT_EQ(GetPopupWndMgr()->GetPopup(0), popup);
  // The collector finds it again and shows it at its old place.
  const QPoint at = popup->pos();
  collector.ShowTaskWindow(true);
  EXPECT_TRUE(popup->isVisible());
  EXPECT_EQ(popup->pos(), at);
}

}  // namespace

// The transfer pop-up against a skyhost that goes away and comes back: the
// collector polls a scripted host, the pop-up is the real one.
class TransferPopupTest : public ::testing::Test {
 protected:
  void SetUp() override { GetPopupWndMgr(); }  // the collector's pop-up host
  void TearDown() override {
    FreePopupWndMgr();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void Tick(uint32_t ms) {
    tray.ticks.now += ms;
    ASSERT_TRUE(tray.mgr->Timer()->Running());
    tray.mgr->Timer()->Fire();
  }
  int Rows() { return static_cast<TfrmTaskInfo*>(popup->Viewer)->lbTask->Count(); }

  trayfakes::TrayHarness tray;
  TPopupWnd* popup = nullptr;
};

TEST_F(TransferPopupTest, HidesWhileSkyhostIsGoneAndShowsWhenItIsBack) {
  tray.host.listing = "code=ok&count=1&taskid0=a";
  tray.host.states[L"a"] = {trayfakes::State("progress", "a", "upload", 94, 94, 100)};
  ASSERT_TRUE(tray.mgr->Start());
  Tick(1000);
  ASSERT_EQ(GetPopupWndMgr()->Count(), 1);
  popup = GetPopupWndMgr()->GetPopup(0);
  ASSERT_TRUE(popup->isVisible());
  ASSERT_EQ(Rows(), 1);

  // A refused connection (nothing listens) hides it at once; other failures
  // after three polls in a row. A host back with a running task shows the
  // same pop-up again.
  const struct {
    HRESULT failure;
    int pollsToHide;
  } cases[] = {{SKY_E_REFUSED, 1}, {SKY_E_TIMEOUT, 3}, {SKY_E_CUT, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    tray.host.failListing = c.failure;
    for (int i = 1; i < c.pollsToHide; ++i) {
      Tick(10000);
      EXPECT_TRUE(popup->isVisible());
    }
    Tick(10000);
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(tray.tasks->TaskCount(), 0);
    tray.host.failListing = S_OK;
    Tick(10000);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(GetPopupWndMgr()->Count(), 1);
  }

  // Closed by the user: the host going and coming shows it no more.
  popup->CloseBoxClicked();
  tray.host.failListing = SKY_E_REFUSED;
  Tick(1000);
  EXPECT_EQ(Rows(), 0);
  tray.host.failListing = S_OK;
  Tick(10000);
  EXPECT_FALSE(popup->isVisible());
  EXPECT_EQ(Rows(), 1);
}
