// The real tray icon: a system tray icon with the data module's 8 frames
// (TdmMain::ilTray), the hint "查看 NRV 文件传输信息", the menu
// "查看文件传输信息(&T)" / "退出程序(&X)", and the frame cycle on a TTimerEx
// of 200 ms.
#pragma once

#include <memory>

#include "app/web/skytray/main_frm.h"

class TfrmMain;

std::unique_ptr<ITrayIcon> NewSystemTrayIcon(TfrmMain* form);
