// The transfer list with 10,000 records: one rebuild (UpdateTasks) and the
// painting of one page, beside filling a QListWidget with the same 10,000
// texts and painting one page of it, in the same run on the offscreen
// platform. Prints the median of several rounds of each and the ratio:
//   task list 10000: ours <ms> qlistwidget <ms> ratio <ours/qlistwidget>
#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/web/skytray/main_dm.h"
#include "app/web/skytray/popup_viewers.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/task_info_frm.h"

namespace {

constexpr int kRecords = 10000;
constexpr int kRounds = 15;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double TimeMs(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication app(argc, argv);
  TrayLayerStart();

  TTaskInfoCollector collector(nullptr);
  for (int i = 0; i < kRecords; ++i) {
    auto r = std::make_unique<TTaskInfo>();
    r->Name = L"文档 " + std::to_wstring(i) + (i % 3 ? L".doc" : L".xls");
    r->State = i % 5 ? L"progress" : L"finish";
    r->Percent = i % 101;
    r->RemainingMs = i * 997;
    r->Speed = i * 131;
    r->BytesCurrent = 100;
    r->BytesTotal = 200;
    r->Description = L"description of the transfer";
    collector.Tasks.push_back(std::move(r));
  }
  auto* popup = static_cast<TPopupWnd*>(GetPopupWndMgr()->NewTaskPopup(&collector));
  auto* form = static_cast<TfrmTaskInfo*>(popup->Viewer);
  QWidget* ourView = form->lbTask->viewport();

  QListWidget list;
  list.resize(ourView->size());
  list.show();

  QImage page(ourView->size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(TimeMs([&] {
      form->UpdateTasks(&collector);
      QPainter p(&page);
      ourView->render(&p);
    }));
    theirs.push_back(TimeMs([&] {
      list.clear();
      for (int i = 0; i < kRecords; ++i) list.addItem(QString::fromStdWString(collector.Tasks[i]->Name));
      QPainter p(&page);
      list.viewport()->render(&p);
    }));
  }
  const double a = Median(ours), b = Median(theirs);
  std::printf("task list %d: ours %.3f ms qlistwidget %.3f ms ratio %.3f\n", kRecords, a, b, a / b);

  FreePopupWndMgr();
  FreeDmMain();
  TrayLayerEnd();
  return 0;
}
