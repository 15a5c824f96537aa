#include "app/web/skytray/message_box.h"

#include <QMessageBox>

namespace {

class QtMessageBox : public IMessageBox {
 public:
  int Show(const std::wstring& text, const std::wstring& caption, unsigned flags) override {
    QMessageBox box((flags & 0xF0) == MB_ICONWARNING ? QMessageBox::Warning : QMessageBox::Information,
                    QString::fromStdWString(caption), QString::fromStdWString(text),
                    (flags & 0xF) == MB_OKCANCEL ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
  }
};

QtMessageBox g_real;
IMessageBox* g_box = nullptr;

}  // namespace

void SetMessageBoxForTest(IMessageBox* box) { g_box = box; }

int MessageBoxW(const std::wstring& text, const std::wstring& caption, unsigned flags) {
  return (g_box ? g_box : &g_real)->Show(text, caption, flags);
}
