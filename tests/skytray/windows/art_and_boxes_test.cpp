// The tray's own artwork and its message boxes as a user sees them.
#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include "app/web/skytray/main_dm.h"
#include "app/web/skytray/message_box.h"
#include "tests/skytray/windows/qt_env.h"

namespace {

// Every frame of the tray icon shows a whole white cloud: points where two
// or three of its shapes overlap are as white as points inside one shape.
TEST(TrayArt, TheCloudIsSolidInEveryFrame) {
  const struct {
    const char* where;
    int x, y;
  } inside[] = {
      {"left puff only", 4, 8},          {"top puff only", 10, 5},
      {"left and top puffs", 7, 7},      {"left puff and base", 6, 10},
      {"top puff and base", 10, 9},      {"all three", 7, 9},
      {"base only", 9, 11},
  };
  const TImageList& frames = DmMain().ilTray;
  ASSERT_EQ(frames.Count(), 8);
  for (int f = 0; f < frames.Count(); ++f) {
    QImage img = frames.Image(f).toImage();
    for (const auto& p : inside) {
      QColor c = img.pixelColor(p.x, p.y);
      EXPECT_TRUE(c.red() > 230 && c.green() > 230 && c.blue() > 230 && c.alpha() == 255)
          << "frame " << f << ", " << p.where << ": " << c.name(QColor::HexArgb).toStdString();
    }
  }
}

// The real message box, read while it is open, then answered.
struct SeenBox {
  QStringList buttons;
  QString title;
  int answer = -1;
};
SeenBox ShowAndRead(unsigned flags, QMessageBox::StandardButton press) {
  SeenBox seen;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen.title = box->windowTitle();
    for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
    box->button(press)->click();
  });
  seen.answer = MessageBoxW(L"您确定要舍弃备份出来的文件\"a.doc\"吗？", L"警告", flags);
  seen.buttons.sort();
  return seen;
}

TEST(MessageBox, ButtonsSpeakChinese) {
  SeenBox confirm = ShowAndRead(MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Cancel);
  EXPECT_EQ(confirm.title, QString::fromUtf8("警告"));
  EXPECT_EQ(confirm.buttons, QStringList({QString::fromUtf8("取消"), QString::fromUtf8("确定")}));
  EXPECT_EQ(confirm.answer, IDCANCEL);
  EXPECT_EQ(ShowAndRead(MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Ok).answer, IDOK);

  SeenBox plain = ShowAndRead(MB_OK, QMessageBox::Ok);
  EXPECT_EQ(plain.buttons, QStringList({QString::fromUtf8("确定")}));
  EXPECT_EQ(plain.answer, IDOK);
}

}  // namespace
