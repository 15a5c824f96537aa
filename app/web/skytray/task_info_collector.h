// The transfer-task collector (kind 2): once per poll it lists skyhost's
// current transfer tasks ("/transportfile/get_tasks", currentonly) and reads
// each one's state ("get_taskstate"); it keeps one TTaskInfo per running
// task and per finished upload (running tasks first, in reverse listing
// order, then finished uploads in listing order), works out speed and
// remaining time from the previous poll, counts the running tasks, and
// shows or hides the transfer pop-up by itself while AutoShow holds.
//
// The read side (GetTask, TaskCount, ActiveCount, OnUpdate, AutoShow) is
// what the transfer list and the main form use. GUI thread only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/web/skytray/comm_utils.h"
#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/task_info.h"

class TTaskInfoCollector : public TCollector {
 public:
  explicit TTaskInfoCollector(TCollectMgr* AMgr);
  ~TTaskInfoCollector() override;

  int Kind() const override { return 2; }
  void Start() override {}
  void Stop() override {}
  void Collect() override;
  void Fetch(TSkyFetcher& fetcher) override;

  // Read side.
  const TTaskInfo* GetTask(int index) const;  // nil out of range
  int TaskCount() const { return static_cast<int>(Tasks.size()); }
  int ActiveCount() const { return m_activeCount; }
  bool AutoShow() const { return m_autoShow; }
  // Fired with the collector as sender at the end of every poll.
  TNotifyEvent OnUpdate;

  void ShowTaskWindow(bool UserRequest);
  void HideTaskWindow();
  void ClearAutoShow() { m_autoShow = false; }

  // Used by the poll.
  void Snapshot();
  const TTaskInfo* FindPrevious(const std::wstring& taskId) const;

  std::vector<std::unique_ptr<TTaskInfo>> Tasks;     // last poll, display order
  std::vector<std::unique_ptr<TTaskInfo>> Previous;  // the poll before, reversed

  // A skyhost that stopped answering must not leave a stale count or list:
  // after this many failed polls in a row, or one refused connection, the
  // count of running tasks is 0, the rows are dropped and the pop-up hides
  // while AutoShow holds (it shows again once a poll finds running tasks).
  static constexpr int kFailuresBeforeIdle = 3;

  // What one poll may hold, whatever skyhost answers. The first this many
  // listed tasks are polled and shown (a longer listing is cut, with a line
  // on the standard error). Of each reply only the values the poll reads are
  // kept, cut as skyhost sent them (URL-encoded): a name or a description
  // to kMaxTextChars while the poll's names and descriptions together stay
  // within kMaxPollTextChars, and to kMaxShortChars once they have reached
  // it; any other value to kMaxShortChars.
  static constexpr size_t kMaxListedTasks = 10000;
  static constexpr size_t kMaxTextChars = 4096;
  static constexpr size_t kMaxPollTextChars = size_t{2} << 20;
  static constexpr size_t kMaxShortChars = 64;

 private:
  void CollectBody();
  void CollectRows(const std::vector<std::wstring>& ids, ISkyCaller* caller,
                   std::vector<std::unique_ptr<TTaskInfo>>& running, std::vector<std::unique_ptr<TTaskInfo>>& finished);
  void NoteFailure(bool refused);

  int m_activeCount = 0;
  bool m_autoShow = true;
  int m_failuresInRow = 0;
  std::atomic<bool> m_listingCutLogged{false};  // Fetch's own: says the cut once
  // First in Previous wins; keys are the records' own ids (no copies),
  // cleared whenever Previous is.
  std::unordered_map<std::wstring_view, const TTaskInfo*> m_previousById;
};
