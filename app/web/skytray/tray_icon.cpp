/*
 * Shows the tray icon and passes its clicks and menu choices to the form. A 200 ms timer drives
 * the animation: each tick goes through SetIconIndex, so stepping and setting a frame by hand
 * share one index. The form is borrowed and must outlive the icon.
 */
#include "app/web/skytray/tray_icon.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <vector>

#include "app/web/skytray/main_dm.h"
#include "app/web/skytray/timer_ex.h"

namespace {

class SystemTrayIcon : public ITrayIcon {
 public:
  explicit SystemTrayIcon(TfrmMain* form) : m_form(form) {
    const TImageList& frames = DmMain().ilTray;
    for (int i = 0; i < frames.Count(); ++i) m_frames.emplace_back(frames.Image(i));
    m_icon.setIcon(m_frames[0]);
    m_icon.setToolTip(QString::fromUtf8("查看 NRV 文件传输信息"));
    QAction* t1 = m_menu.addAction(QString::fromUtf8("查看文件传输信息(&T)"));
    m_menu.addSeparator();
    QAction* x1 = m_menu.addAction(QString::fromUtf8("退出程序(&X)"));
    QObject::connect(t1, &QAction::triggered, [this] { m_form->T1Click(); });
    QObject::connect(x1, &QAction::triggered, [this] { m_form->X1Click(); });
    m_icon.setContextMenu(&m_menu);
    QObject::connect(&m_icon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) m_form->TrayIcon1Click();
    });
    m_cycle.SetEnabled(false);
    m_cycle.SetInterval(200);
    m_cycle.SetOnTimer(TNotifyEvent::Of<&SystemTrayIcon::CycleTick>(this));
    m_icon.show();
  }

  // Stopping leaves the current frame showing; restarting goes on from it.
  void SetCycleIcons(bool on) override { m_cycle.SetEnabled(on); }
  bool CycleIcons() const override { return m_cycle.Enabled(); }
  void SetIconIndex(int index) override {
    // Wraps into 0..7, negatives too: -1 gives -1 + 8 = 7, and 8 gives 0.
    m_index = ((index % 8) + 8) % 8;
    // With fewer than 8 images the frames repeat: index 5 of 4 shows frame 1.
    m_icon.setIcon(m_frames[static_cast<size_t>(m_index) % m_frames.size()]);
  }
  int IconIndex() const override { return m_index; }

 private:
  void CycleTick(TObject*) { SetIconIndex(m_index + 1); }

  TfrmMain* m_form;
  std::vector<QIcon> m_frames;
  QSystemTrayIcon m_icon;
  QMenu m_menu;
  TTimerEx m_cycle;
  int m_index = 0;
};

}  // namespace

std::unique_ptr<ITrayIcon> NewSystemTrayIcon(TfrmMain* form) { return std::make_unique<SystemTrayIcon>(form); }
