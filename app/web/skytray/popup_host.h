// What the task collector needs of the pop-up manager to show and hide the
// transfer pop-up (ShowTaskWindow / HideTaskWindow). The pop-up windows
// implement it and install it with SetTaskPopupHost at start; tests install
// a fake. Without a host nothing is shown. GUI thread only.
#pragma once

class TTaskInfoCollector;

// One live pop-up as the collector sees it.
class ITaskPopup {
 public:
  virtual ~ITaskPopup() = default;
  // Whether its viewer is the transfer list (TfrmTaskInfo).
  virtual bool ShowsTaskList() = 0;
  virtual bool Visible() = 0;
  // Shows it and brings it to the top of the z-order: no move, no resize.
  virtual void ShowOnTop() = 0;
  virtual void Hide() = 0;
};

class ITaskPopupHost {
 public:
  virtual ~ITaskPopupHost() = default;
  // The live pop-ups in order of creation (TPopupWndMgr.Items).
  virtual int PopupCount() = 0;
  virtual ITaskPopup* PopupAt(int index) = 0;  // null out of range
  // Makes the transfer pop-up: caption "NRV 文件传输信息", ShowTime 0, size
  // ScaleByDpi(300) x ScaleByDpi(230), blend; a TfrmTaskInfo linked to
  // `collector` (SetCollector) as its viewer; placed and shown
  // (TPopupWndMgr.ShowPopup) and brought to the top. Answers it.
  virtual ITaskPopup* NewTaskPopup(TTaskInfoCollector* collector) = 0;
};

// Not owned; null removes it.
void SetTaskPopupHost(ITaskPopupHost* host);
ITaskPopupHost* GetTaskPopupHost();
