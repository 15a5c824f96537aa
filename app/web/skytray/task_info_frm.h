// The transfer list: the content of the transfer pop-up. One owner-drawn
// row per record of the task collector: running tasks with file-type icon,
// name, direction icon and a progress bar with percentage, remaining time
// and speed; finished uploads with state icon, file-type icon and name. The
// row under the pointer grows to show the task's description and shrinks
// again when the pointer leaves the list (checked every 100 ms through the
// screen's pointer, so tests steer it). Rebuilt after every poll.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "app/web/skytray/main_dm.h"
#include "app/web/skytray/popup_viewers.h"
#include "app/web/skytray/task_list_box.h"

class TTaskInfoCollector;

class TfrmTaskInfo : public TPopupViewer {
 public:
  explicit TfrmTaskInfo(TPopupWnd* owner);
  ~TfrmTaskInfo() override;

  bool ShowsTaskList() const override { return true; }

  void SetCollector(TTaskInfoCollector* collector);
  void UpdateTasks(TObject* Sender);
  void UpdateItemHeight(int index, bool hot);
  int GetDescriptHeight(const std::wstring& text) const;
  int GetFileIconIndex(const std::wstring& name);

  // Handlers.
  void Timer1Timer(TObject* Sender);
  void lbTaskDrawItem(QPainter& canvas, int index, const TRect& rect);
  void lbTaskMouseMove(int x, int y);

  TTaskListBox* lbTask;
  std::unique_ptr<TTimer> Timer1;
  TImageList ilFileIcon{16, 16};
  TTaskInfoCollector* Collector = nullptr;
  int HotIndex = -1;
  // Extension (lower case) -> its image in ilFileIcon, or -1 when the type
  // has no icon: rows are painted often, the icon source is asked once.
  std::unordered_map<std::wstring, int> IconIndexByExt;
  // The decimal separator of the speed texts (the user's; tests fix it).
  wchar_t DecimalSeparator;

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void PopupCloseButton(TObject* Sender);
  void PopupClose(TObject* Sender, TCloseAction& action);
};
