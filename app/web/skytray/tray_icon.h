// The real tray icon: a system tray icon with 8 frames (ours, drawn at run
// time unless frames are installed with SetTrayFrames), the hint
// "查看 NRV 文件传输信息", the menu "查看文件传输信息(&T)" / "退出程序(&X)",
// and the frame cycle on a TTimerEx of 200 ms.
#pragma once

#include <QIcon>
#include <memory>
#include <vector>

#include "app/web/skytray/main_frm.h"

class TfrmMain;

// Frames 0 (idle) to 7 for the icon; fewer than 8 are repeated.
void SetTrayFrames(std::vector<QIcon> frames);
std::vector<QIcon> DefaultTrayFrames();

std::unique_ptr<ITrayIcon> NewSystemTrayIcon(TfrmMain* form);
