/*
 * Builds a fixed-size dialog in code and turns its button states into exit flags and a
 * now-or-later answer. The widgets are children of the dialog, which deletes them. The two getters
 * only read the buttons, so the caller has to look at the dialog's result first to tell OK from
 * Cancel.
 */
#include "app/web/skytray/shutdown_frm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include "app/web/skytray/comm_utils.h"

TfrmShowdown::TfrmShowdown(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8("NRV在线存储"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  QFont font(QStringLiteral("WenQuanYi Zen Hei"));
  font.setPixelSize(12);
  setFont(font);
  setFixedSize(359, 108);

  auto* label = new QLabel(QString::fromUtf8("当前还有文件正在传输，您可以选择："), this);
  label->move(16, 16);
  // The group is exclusive by default, so checking one button unchecks the others.
  auto* group = new QButtonGroup(this);
  auto radio = [&](const char* text, int left) {
    auto* b = new QRadioButton(QString::fromUtf8(text), this);
    b->move(left, 40);
    group->addButton(b);
    return b;
  };
  rbShutdown = radio("关机(&S)", 16);
  rbReboot = radio("重启(&R)", 88);
  rbPoweroff = radio("休眠(&P)", 160);
  rbLogoff = radio("注销(&L)", 232);
  rbShutdown->setChecked(true);

  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::HLine);
  bevel->setFrameShadow(QFrame::Sunken);
  bevel->setGeometry(0, 65, 361, 7);

  cbEWImm = new QCheckBox(QString::fromUtf8("等文件传输完毕后再执行(&W)"), this);
  cbEWImm->move(16, 81);
  cbEWImm->setChecked(true);

  auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
  ok->setGeometry(192, 78, 75, 25);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  auto* cancel = new QPushButton(QString::fromUtf8("取消"), this);
  cancel->setGeometry(274, 78, 75, 25);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

uint32_t TfrmShowdown::GetExitFlags() const {
  if (rbReboot->isChecked()) return EWX_REBOOT;
  if (rbPoweroff->isChecked()) return EWX_POWEROFF;
  if (rbLogoff->isChecked()) return EWX_LOGOFF;
  // Shut down is what remains when none of the other three is checked.
  return EWX_SHUTDOWN;
}

// The box starts checked, so an untouched dialog answers false.
bool TfrmShowdown::GetExecuteNow() const { return !cbEWImm->isChecked(); }
