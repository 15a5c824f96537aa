// TfrmShowdown: the dialog offered when a session end was refused during
// transfers: shut down, restart, power off or log off, now or once the
// transfers are done. Made afresh each time it is needed.
#pragma once

#include <QDialog>
#include <cstdint>

class QCheckBox;
class QRadioButton;

class TfrmShowdown : public QDialog {
 public:
  explicit TfrmShowdown(QWidget* parent = nullptr);

  // Exit flags of the checked button: shut down 1, restart 2, power off 8,
  // log off 0.
  uint32_t GetExitFlags() const;
  // True when "wait for the transfers" is not checked.
  bool GetExecuteNow() const;

  QRadioButton* rbShutdown;
  QRadioButton* rbReboot;
  QRadioButton* rbPoweroff;
  QRadioButton* rbLogoff;
  QCheckBox* cbEWImm;
};
