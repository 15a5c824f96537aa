// Notices: how a reply is read, the backup notice's links, the safe HTML
// area and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <QMouseEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QTextEdit>
#include <fstream>
#include <map>

#include "app/web/skytray/backup_files.h"
#include "app/web/skytray/file_manager.h"
#include "app/web/skytray/message_box.h"
#include "app/web/skytray/notice.h"
#include "app/web/skytray/notify_collector.h"
#include "app/web/skytray/notify_viewer.h"
#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/tray_executor.h"
#include "tests/skytray/windows/qt_env.h"

namespace {

using Pairs = std::map<std::wstring, std::wstring>;

// A key missing from the reply reads as an empty string, so ParseNotice sees absent and empty
// fields alike.
TNotice Parse(const Pairs& reply, const TRect& work = TRect{0, 0, 1280, 1000}) {
  return ParseNotice(
      [&reply](const std::wstring& k) {
        auto it = reply.find(k);
        return it == reply.end() ? std::wstring() : it->second;
      },
      work);
}

class NoticeTest : public TrayWindowsTest {};

TEST_F(NoticeTest, ReadingANotice) {
  struct Case {
    const char* what;
    Pairs reply;
    int dpi;
    TNotice expected;
  };
  // Builds an expectation from the four fields the loop compares; the text fields are checked
  // separately below.
  auto n = [](TPopupMode mode, int w, int h, int32_t showTime) {
    TNotice e;
    e.Mode = mode;
    e.Width = w;
    e.Height = h;
    e.ShowTime = showTime;
    return e;
  };
  // Sizes scale by dpi/96 and round to nearest: at 120 dpi, 210 becomes 262.5 and then 263, and
  // the default width 250 becomes 313. The upper limit is the work area less 8 pixels, so 1280 by
  // 1000 allows 1272 by 992. A value with trailing letters such as "12px" counts as no number and
  // yields the default, whereas a negative width is a number and is raised to the minimum. For
  // showtime, 0 is kept but -1 falls back to 5000.
  const Case cases[] = {
      {"defaults", {}, 96, n(TPopupMode::pmNone, 250, 200, 5000)},
      {"blend", {{L"popupmode", L"blend"}}, 96, n(TPopupMode::pmBlend, 250, 200, 5000)},
      {"slide", {{L"popupmode", L"slide"}}, 96, n(TPopupMode::pmSlide, 250, 200, 5000)},
      {"other case: none", {{L"popupmode", L"BLEND"}}, 96, n(TPopupMode::pmNone, 250, 200, 5000)},
      {"not decoded", {{L"popupmode", L"%62lend"}}, 96, n(TPopupMode::pmNone, 250, 200, 5000)},
      {"sizes and time", {{L"width", L"300"}, {L"height", L"210"}, {L"showtime", L"36000000"}}, 96,
       n(TPopupMode::pmNone, 300, 210, 36000000)},
      {"scaled at 120 dpi", {{L"width", L"300"}, {L"height", L"210"}}, 120, n(TPopupMode::pmNone, 375, 263, 5000)},
      {"defaults scaled", {}, 120, n(TPopupMode::pmNone, 313, 250, 5000)},
      {"not numbers", {{L"width", L"wide"}, {L"height", L"12px"}, {L"showtime", L"soon"}}, 96,
       n(TPopupMode::pmNone, 250, 200, 5000)},
      {"never closes", {{L"showtime", L"0"}}, 96, n(TPopupMode::pmNone, 250, 200, 0)},
      {"negative time: default", {{L"showtime", L"-1"}}, 96, n(TPopupMode::pmNone, 250, 200, 5000)},
      {"held to the work area", {{L"width", L"99999999"}, {L"height", L"2147483647"}}, 120,
       n(TPopupMode::pmNone, 1272, 992, 5000)},
      {"held to the smallest", {{L"width", L"-300"}, {L"height", L"0"}}, 96,
       n(TPopupMode::pmNone, kMinNoticeWidth, kMinNoticeHeight, 5000)},
  };
  for (const Case& c : cases) {
    // Scaling depends on the fixture's screen, so the dpi must be in place before parsing; it goes
    // back to 96 after the loop.
    screen.dpi = c.dpi;
    const TNotice got = Parse(c.reply);
    EXPECT_EQ(got.Mode, c.expected.Mode) << c.what;
    EXPECT_EQ(got.Width, c.expected.Width) << c.what;
    EXPECT_EQ(got.Height, c.expected.Height) << c.what;
    EXPECT_EQ(got.ShowTime, c.expected.ShowTime) << c.what;
  }
  screen.dpi = 96;
  // These four fields are percent-decoded, with "+" read as a space, unlike popupmode, where
  // "%62lend" above is not recognised as blend.
  const TNotice text = Parse({{L"caption", L"%E4%B8%8A%E4%BC%A0+file%20x"},
                              {L"content", L"%3Cb%3Eplan%26co%3C%2Fb%3E"},
                              {L"filelocal", L"%2Fhome%2Fu%2Fplan.doc"},
                              {L"type", L"%31"}});
  EXPECT_EQ(text.Caption, L"上传 file x");
  EXPECT_EQ(text.Content, L"<b>plan&co</b>");
  EXPECT_EQ(text.FileLocal, L"/home/u/plan.doc");
  EXPECT_EQ(text.MsgType, L"1");
}

// A notice pop-up made as the collector makes it.
TfrmNotify* ShowNotice(const std::wstring& type, const std::wstring& content = L"<p>text</p>",
                       const std::wstring& file = L"") {
  // The viewer gets its content, type and file before it is handed to the pop-up, and showing
  // comes last. Returning the viewer is enough for callers, since ParentPopup() leads back to the
  // window.
  TPopupWnd* p = GetPopupWndMgr()->NewPopup();
  p->SetCaption(L"上传文件");
  p->Mode = TPopupMode::pmNone;
  p->resize(300, 210);
  auto* f = new TfrmNotify(p);
  f->Content = content;
  f->MsgType = type;
  f->FileLocal = file;
  p->SetViewer(f);
  GetPopupWndMgr()->ShowPopup(p);
  return f;
}

TEST_F(NoticeTest, BackupNoticeShowsItsLinksInPlaceOfTheCloseBox) {
  TfrmNotify* backup = ShowNotice(L"1");
  EXPECT_TRUE(backup->pnlButtom->isVisible());
  EXPECT_EQ(backup->pnlButtom->height(), 32);
  EXPECT_FALSE(backup->ParentPopup()->CloseBox->isVisible());
  EXPECT_EQ(backup->lbLocate->text(), QStringLiteral("定位文件"));
  EXPECT_EQ(backup->lbLostIt->text(), QStringLiteral("舍弃文件"));
  // The 32-pixel link bar is taken from the HTML area, not added to the form.
  EXPECT_EQ(backup->wbInfo->height(), backup->height() - 32);

  TfrmNotify* plain = ShowNotice(L"");
  EXPECT_FALSE(plain->pnlButtom->isVisible());
  EXPECT_TRUE(plain->ParentPopup()->CloseBox->isVisible());
  // In the 300 by 210 pop-up the viewer starts at (5, 25) and measures 290 by 180, which leaves 5
  // pixels free at the right and at the bottom.
  EXPECT_EQ(plain->wbInfo->height(), plain->height()) << "the HTML fills the form";
  // The viewer stands below the caption band inside a 5-pixel margin.
  EXPECT_EQ(plain->geometry(), QRect(5, 25, 300 - 10, 210 - 30));
}

// Stands in for the modal question: it answers at once, so no test waits for a user, and keeps
// what was asked for later comparison.
struct AnsweringBox : IMessageBox {
  int Show(const std::wstring& text, const std::wstring& caption, unsigned flags) override {
    texts.push_back(text);
    captions.push_back(caption);
    this->flags = flags;
    return answer;
  }
  int answer = IDOK;
  unsigned flags = 0;
  std::vector<std::wstring> texts, captions;
};

// Gives each test a real folder tree on disk, because links, folders and ".." can only be tried
// against a file system. `backup` ends in a slash, so file names are appended directly.
class DiscardTest : public NoticeTest {
 protected:
  void SetUp() override {
    NoticeTest::SetUp();
    ASSERT_TRUE(tmp.isValid());
    root = tmp.path().toStdWString();
    backup = root + L"/Tarnwell/suite6/backup/";
    // mkdir creates one level only, so the parents have to come first.
    ASSERT_EQ(::mkdir(Native(root + L"/Tarnwell").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Native(root + L"/Tarnwell/suite6").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Native(backup).c_str(), 0700), 0);
    SetMessageBoxForTest(&box);
  }
  void TearDown() override {
    // The box is a member of this fixture and must be unhooked before it is destroyed.
    SetMessageBoxForTest(nullptr);
    NoticeTest::TearDown();
  }
  static std::string Native(const std::wstring& w) { return QString::fromStdWString(w).toStdString(); }
  void Write(const std::wstring& path) { std::ofstream(Native(path)) << "document"; }
  bool Exists(const std::wstring& path) {
    // lstat looks at the entry itself, so a symbolic link exists here whether or not its target
    // does.
    struct stat st{};
    return ::lstat(Native(path).c_str(), &st) == 0;
  }
  // Clicks "舍弃文件" of a backup notice naming `path`; answers whether
  // the pop-up closed.
  bool Discard(const std::wstring& path) {
    TfrmNotify* f = ShowNotice(L"1", L"<p>x</p>", path);
    // Points the viewer at the temporary tree, so the click acts on the test's files instead of
    // the user's backup folder.
    f->BackupFolderPath = backup;
    // The click may delete the pop-up and its viewer. QPointer turns null in that case, so both a
    // deleted and a hidden window count as closed, and `f` is not touched afterwards.
    QPointer<TPopupWnd> p(f->ParentPopup());
    f->lbLostItClick();
    return p.isNull() || !p->isVisible();
  }

  QTemporaryDir tmp;
  std::wstring root, backup;
  AnsweringBox box;
};

TEST_F(DiscardTest, OnlyARegularFileInsideTheBackupFolderIsDeleted) {
  const std::wstring kept = backup + L"plan(6月9日8时5分3秒).doc";
  Write(kept);
  box.answer = IDCANCEL;
  EXPECT_FALSE(Discard(kept)) << "Cancel keeps the pop-up";
  EXPECT_TRUE(Exists(kept)) << "and the file";
  ASSERT_EQ(box.texts.size(), 1u);
  // The question names the file without its folder.
  EXPECT_EQ(box.texts[0], L"您确定要舍弃备份出来的文件\"plan(6月9日8时5分3秒).doc\"吗？");
  EXPECT_EQ(box.captions[0], L"警告");
  EXPECT_EQ(box.flags, MB_OKCANCEL | MB_ICONWARNING);

  box.answer = IDOK;
  EXPECT_TRUE(Discard(kept));
  EXPECT_FALSE(Exists(kept));

  const std::wstring outside = root + L"/outside.doc";
  // This file sits beside the tree and is the one several of the paths below try to reach; it must
  // survive each round.
  Write(outside);
  // Three entries that lie inside the folder by name only or are no regular file: a link to the
  // outside file, a directory, and "up", a link to the root, through which up/outside.doc reaches
  // the same outside file.
  ASSERT_EQ(::symlink(Native(outside).c_str(), Native(backup + L"link.doc").c_str()), 0);
  ASSERT_EQ(::mkdir(Native(backup + L"folder.doc").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Native(root).c_str(), Native(backup + L"up").c_str()), 0);
  // Three ".." steps climb from backup over suite6 and Tarnwell to the root, where outside.doc
  // lies. In the NUL row a C call would see the path end after "x", while the wide string goes on.
  const struct {
    const char* what;
    std::wstring path;
  } refused[] = {
      {"outside the folder", outside},
      {"a link to a file outside", backup + L"link.doc"},
      {"a folder", backup + L"folder.doc"},
      {"..", backup + L"../../../outside.doc"},
      {"through a link to a folder outside", backup + L"up/outside.doc"},
      {"the folder itself", backup + L"."},
      {"relative", L"outside.doc"},
      {"NUL", backup + L"x" + L'\0' + L"/../../../outside.doc"},
  };
  // The pop-up closes after OK whether or not anything was deleted, so its closing proves nothing
  // about the file; the Exists checks do.
  for (const auto& r : refused) {
    EXPECT_TRUE(Discard(r.path)) << r.what << ": the pop-up closes after OK all the same";
    EXPECT_TRUE(Exists(outside)) << r.what;
  }
  // Refusal also means that the link and the directory themselves stay, not just what lies behind
  // the link.
  EXPECT_TRUE(Exists(backup + L"link.doc"));
  EXPECT_TRUE(Exists(backup + L"folder.doc"));
  // A name with a newline is still a file in the folder.
  const std::wstring odd = backup + L"two\nlines.doc";
  Write(odd);
  // Called directly because a click shows only that the pop-up closed, while the result tells what
  // happened to the file.
  EXPECT_EQ(DiscardBackupFile(backup, odd), TDiscardResult::Deleted);
}

TEST(BackupFolder, UnderTheApplicationDataFolder) {
  // Only the composed path is compared; the test creates none of these folders. The trailing slash
  // is part of the result.
  setenv("SKYHARBOR_APPDATA_DIR", "/tmp/appdata-for-test", 1);
  EXPECT_EQ(BackupFolder(), L"/tmp/appdata-for-test/Tarnwell/suite6/backup/");
  unsetenv("SKYHARBOR_APPDATA_DIR");
}

struct RecordingFileManager : IFileManagerCall {
  void ShowItem(const std::wstring& path) override { shown.push_back(path); }
  std::vector<std::wstring> shown;
};

TEST_F(NoticeTest, LocateAsksTheFileManagerAndClosesThePopup) {
  RecordingFileManager fm;
  SetFileManagerCallForTest(&fm);
  TfrmNotify* f = ShowNotice(L"1", L"<p>x</p>", L"/home/u/backup/plan \"x\".doc");
  // Taken before the click, which may destroy the window along with the viewer.
  QPointer<TPopupWnd> p(f->ParentPopup());
  f->lbLocateClick();
  EXPECT_EQ(fm.shown, (std::vector<std::wstring>{L"/home/u/backup/plan \"x\".doc"}));
  EXPECT_TRUE(p.isNull() || !p->isVisible());
  // Neither a relative nor an empty path reaches the file manager, so the count stays at the one
  // call made by the click.
  ShowItemInFileManager(L"relative/plan.doc");
  ShowItemInFileManager(L"");
  EXPECT_EQ(fm.shown.size(), 1u) << "only absolute paths are shown";
  // `fm` is a local, so the hook has to go before the function returns.
  SetFileManagerCallForTest(nullptr);
}

// A pure red PNG, and whether an image holds any of its pixels.
bool HasRed(const QImage& img) {
  // The limits leave room around pure red (255, 0, 0), so pixels slightly changed by scaling or
  // drawing still count.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) return true;
    }
  return false;
}

TEST_F(NoticeTest, HtmlLoadsNoResourcesAndFollowsNoLinks) {
  QTemporaryDir dir;
  const QString png = dir.path() + QStringLiteral("/red.png");
  QImage red(40, 40, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(png));
  // The same picture is named both as a file URL and as a bare path, since a loader could treat
  // the two differently.
  const QString html = QStringLiteral(
                           "<html><body><img src=\"file://%1\" width=40 height=40>"
                           "<img src=\"%1\" width=40 height=40>"
                           "<p><a href=\"file://%1\">link</a></p></body></html>")
                           .arg(png);
  // The control: a plain rich-text view does load the picture.
  QTextEdit plain;
  plain.resize(280, 180);
  plain.setHtml(html);
  // Without this control, finding no red below could simply mean that the picture was broken or
  // never drawn.
  ASSERT_TRUE(HasRed(plain.grab().toImage())) << "the test picture is drawn where resources load";

  TfrmNotify* f = ShowNotice(L"", html.toStdWString());
  // Lets pending events run first, so a picture loaded late would still show up in the grab.
  QApplication::processEvents();
  EXPECT_FALSE(HasRed(f->wbInfo->grab().toImage()));
  EXPECT_EQ(f->wbInfo->contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_EQ(f->wbInfo->textInteractionFlags(), Qt::NoTextInteraction);

  // A click on the link changes nothing: same document, same pop-up.
  const QString before = f->wbInfo->toHtml();
  // cursorRect answers in viewport coordinates, which is why the mouse events go to the viewport
  // and not to the text widget.
  const QRect link = f->wbInfo->cursorRect(f->wbInfo->document()->find(QStringLiteral("link")));
  for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    // The release carries no held buttons, as in a real click: by then the left button is up
    // again.
    QMouseEvent e(t, QPointF(link.center()), QPointF(f->wbInfo->viewport()->mapToGlobal(link.center())),
                  Qt::LeftButton, t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(f->wbInfo->viewport(), &e);
  }
  EXPECT_EQ(f->wbInfo->toHtml(), before);
  EXPECT_EQ(GetPopupWndMgr()->Count(), 1);
  EXPECT_TRUE(f->ParentPopup()->isVisible());
}

TEST_F(NoticeTest, BadInputNeverCoversMoreThanOneColumn) {
  // 1 << 20 is 1048576 characters without a single break.
  const std::wstring huge(1 << 20, L'字');
  const std::wstring hostile[] = {
      L"<script>while(1){}</script><frameset><frame src=\"http://127.0.0.1:1/\"></frameset>",
      L"<img src=\"data:image/png;base64,AAAA\" width=100000 height=100000>",
      L"<table><tr><td>" + std::wstring(5000, L'<') + L"</td></tr></table>",
      huge,
  };
  for (const std::wstring& html : hostile) {
    TfrmNotify* f = ShowNotice(L"1", html, L"/no/such\n/../file");
    // Grabbing forces layout and painting, so the content is really rendered and not just stored.
    f->ParentPopup()->grab();
  }
  // Clears away the four pop-ups above before the work area changes, so they take no room in the
  // column measured below.
  FreePopupWndMgr();
  // Many notices at once: one column inside the work area.
  screen.work = TRect{0, 30, 1024, 700};
  for (int i = 0; i < 60; ++i) {
    // Widths spread over 100 to 499 and heights over 60 to 959. At i = 16 the height is 60 + 848 =
    // 908, more than the 670 pixels between 30 and 700, so ParseNotice has to cut it down.
    const TNotice n = Parse({{L"width", std::to_wstring(100 + i * 37 % 400)}, {L"height", std::to_wstring(60 + i * 53 % 900)}},
                            screen.work);
    TPopupWnd* p = GetPopupWndMgr()->NewPopup();
    p->resize(n.Width, n.Height);
    GetPopupWndMgr()->ShowPopup(p);
  }
  for (TPopupWnd* p : GetPopupWndMgr()->Items) {
    // Only pop-ups on screen have to fit; hidden ones are left out of the check.
    if (!p->isVisible()) continue;
    const QRect g = p->geometry();
    // QRect's right() and bottom() name the last pixel inside, hence the + 1. A margin of 4 gives
    // 1024 - 4 = 1020 and 700 - 4 = 696.
    EXPECT_EQ(g.right() + 1, 1020);
    EXPECT_GE(g.top(), 30);
    EXPECT_LE(g.bottom() + 1, 696);
  }
}

}  // namespace

namespace {

// The notice collector under a collector manager whose port answers
// popmessage from a queue, as skyhost does.
class NotifyCollectorTest : public TrayWindowsTest {
 protected:
  void SetUp() override {
    TrayWindowsTest::SetUp();
    // The tests look for pop-ups straight after Poll(), which relies on the work finishing inside
    // that call.
    SetTrayExecutorForTest(&inlineExecutor);
    // The executor and the port factory are in place before the library is loaded and the
    // collector starts. The lambdas read `fail` and `queue` at each call, so a test can change the
    // answers between polls.
    SetSkyPortFactoryForTest([this] {
      return CComPtr<ISkyPort>(new trayfakes::ScriptedPort([this](const std::wstring& route, const auto&, std::string* reply) {
        // Recorded before the outcome is chosen, so failed and empty polls are counted too.
        routes.push_back(route);
        if (fail) return SKY_E_TIMEOUT;
        if (queue.empty()) {
          *reply = "code=error";
        } else {
          *reply = "code=ok&" + queue.front() + "&taskid=7";
          // Each queued notice is handed out once; when none is left the reply is code=error.
          queue.erase(queue.begin());
        }
        return S_OK;
      }));
    });
    LoadSkyPortLib();
    mgr = std::make_unique<TCollectMgr>();
    collector = new TNotifyCollector(mgr.get());
    mgr->Add(collector);
    mgr->Start();
  }
  void TearDown() override {
    // Undoes SetUp backwards: the manager stops and goes first, then the library, and the hooks
    // last, so nothing still running loses its port or executor.
    mgr->Stop();
    mgr.reset();
    FreeSkyPortLib();
    SetSkyPortFactoryForTest(nullptr);
    SetTrayExecutorForTest(nullptr);
    TrayWindowsTest::TearDown();
  }
  // Drives a timer tick by hand, so no test waits for real time to pass.
  void Poll() { mgr->TimerTick(nullptr); }

  InlineTrayExecutor inlineExecutor;
  std::vector<std::string> queue;
  std::vector<std::wstring> routes;
  bool fail = false;
  std::unique_ptr<TCollectMgr> mgr;
  TNotifyCollector* collector = nullptr;
};

TEST_F(NotifyCollectorTest, OneNoticePerPollBecomesAPopup) {
  EXPECT_EQ(collector->Kind(), 1);
  ASSERT_TRUE(collector->Caller);
  queue = {"type=1&popupmode=blend&showtime=36000000&caption=%E4%B8%8A%E4%BC%A0%E6%96%87%E4%BB%B6"
           "&content=%3Cb%3Ehi%3C%2Fb%3E&height=210&width=300&filelocal=%2Fb%2Fplan.doc",
           "caption=second"};
  // Two notices are queued, but one tick takes only the first; the second stays for the next
  // Poll().
  Poll();
  ASSERT_EQ(GetPopupWndMgr()->Count(), 1) << "one notice per poll";
  TPopupWnd* p = GetPopupWndMgr()->GetPopup(0);
  EXPECT_EQ(p->Caption(), L"上传文件");
  EXPECT_EQ(p->Mode, TPopupMode::pmBlend);
  EXPECT_EQ(p->ShowTime, 36000000);
  EXPECT_EQ(p->size(), QSize(300, 210));
  EXPECT_TRUE(p->isVisible());
  auto* f = dynamic_cast<TfrmNotify*>(p->Viewer);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Content, L"<b>hi</b>");
  EXPECT_EQ(f->FileLocal, L"/b/plan.doc");
  EXPECT_EQ(f->MsgType, L"1");
  EXPECT_TRUE(f->pnlButtom->isVisible());

  Poll();
  ASSERT_EQ(GetPopupWndMgr()->Count(), 2);
  EXPECT_EQ(GetPopupWndMgr()->GetPopup(1)->Caption(), L"second");
  // The second reply carries only a caption, so its size comes from the defaults.
  EXPECT_EQ(GetPopupWndMgr()->GetPopup(1)->size(), QSize(250, 200));
  Poll();  // empty queue: code "error"
  fail = true;
  Poll();  // a failed call: no pop-up
  EXPECT_EQ(GetPopupWndMgr()->Count(), 2);
  // Four polls make four requests: two with a notice, one on the empty queue and one that failed.
  EXPECT_EQ(routes, std::vector<std::wstring>(4, L"/netdisktray/popmessage"));
  EXPECT_EQ(mgr->Timer()->Interval(), 10000u) << "a failed poll waits 10 s";

  mgr->Stop();
  // Start() supplied the caller checked at the top and Stop() gives it up. TearDown stops the
  // manager again, so Stop() has to stand a second call.
  EXPECT_FALSE(collector->Caller);
}

}  // namespace
