#include "app/web/skytray/tray_icon.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/web/skytray/timer_ex.h"

namespace {

std::vector<QIcon> g_frames;

class SystemTrayIcon : public ITrayIcon {
 public:
  explicit SystemTrayIcon(TfrmMain* form) : m_form(form) {
    m_frames = g_frames.empty() ? DefaultTrayFrames() : g_frames;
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

  void SetCycleIcons(bool on) override { m_cycle.SetEnabled(on); }
  bool CycleIcons() const override { return m_cycle.Enabled(); }
  void SetIconIndex(int index) override {
    m_index = ((index % 8) + 8) % 8;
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

void SetTrayFrames(std::vector<QIcon> frames) { g_frames = std::move(frames); }

std::vector<QIcon> DefaultTrayFrames() {
  // A blue disc with a white arrow that climbs one step per frame, so a
  // running transfer is visible at a glance; frame 0 is the idle picture.
  std::vector<QIcon> frames;
  for (int i = 0; i < 8; ++i) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0, 0, 128));
    p.setBrush(i == 0 ? QColor(76, 147, 233) : QColor(48, 120, 220));
    p.drawEllipse(0, 0, 15, 15);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    int top = i == 0 ? 3 : 2 + (8 - i) % 5;
    QPolygon arrow;
    arrow << QPoint(8, top) << QPoint(12, top + 4) << QPoint(9, top + 4) << QPoint(9, top + 8)
          << QPoint(7, top + 8) << QPoint(7, top + 4) << QPoint(4, top + 4);
    p.drawPolygon(arrow);
    p.end();
    frames.emplace_back(pm);
  }
  return frames;
}

std::unique_ptr<ITrayIcon> NewSystemTrayIcon(TfrmMain* form) { return std::make_unique<SystemTrayIcon>(form); }
