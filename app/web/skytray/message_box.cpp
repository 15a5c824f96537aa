#include "app/web/skytray/message_box.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <memory>

namespace {

// Warning or information icon, OK or OK and Cancel, plain text, on top.
std::unique_ptr<QMessageBox> NewMessageBox(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  auto box = std::make_unique<QMessageBox>(
      (flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::Information,
      QString::fromStdWString(caption), QString::fromStdWString(text),
      (flags & 0xF) == MB_OKCANCEL ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  // The program speaks Chinese throughout; Qt's own button texts follow
  // the locale's translations, which are not installed.
  box->button(QMessageBox::Ok)->setText(QString::fromUtf8("确定"));
  if (QAbstractButton* cancel = box->button(QMessageBox::Cancel)) cancel->setText(QString::fromUtf8("取消"));
  return box;
}

class QtMessageBox : public IMessageBox {
 public:
  int Show(const std::wstring& text, const std::wstring& caption, unsigned flags) override {
    std::unique_ptr<QMessageBox> box = NewMessageBox(text, caption, flags);
    return box->exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
  }
};

QtMessageBox g_real;
IMessageBox* g_box = nullptr;

}  // namespace

void SetMessageBoxForTest(IMessageBox* box) { g_box = box; }

int MessageBoxW(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  return (g_box ? g_box : &g_real)->Show(text, caption, flags);
}
