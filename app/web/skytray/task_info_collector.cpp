#include "app/web/skytray/task_info_collector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>

#include "app/web/skytray/popup_host.h"

namespace {

const std::wstring kModule = L"transportfile";
const std::wstring kGetTasks = L"get_tasks";
const std::wstring kGetTaskState = L"get_taskstate";
const std::wstring kTaskId = L"taskid";

TTaskDirection DirectionOf(const std::wstring& type) {
  if (type == L"upload") return TTaskDirection::tdUpload;
  if (type == L"download") return TTaskDirection::tdDownload;
  return TTaskDirection::tdNone;
}

// Double to 32 bits, truncated toward zero; a value beyond 32 bits keeps its
// low 32 bits of the truncated number, and one beyond 64 bits gives 0.
int32_t TruncLow32(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v))));
}

ITaskPopupHost* g_host = nullptr;

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// The index i of a key "taskid<i>" as to_wstring(i) writes it, else -1.
// Read in place: this runs for every pair of a listing, several times a poll.
int32_t TaskIdIndex(const std::wstring& key) {
  if (key.size() <= 6 || key.size() > 16 || key.compare(0, 6, L"taskid") != 0) return -1;
  if (key.size() > 7 && key[6] == L'0') return -1;
  int64_t i = 0;  // at most ten digits: no overflow
  for (size_t k = 6; k < key.size(); ++k) {
    if (key[k] < L'0' || key[k] > L'9') return -1;
    i = i * 10 + (key[k] - L'0');
  }
  return i <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(i) : -1;
}

int32_t ListedCount(const Pairs& listing) {
  for (const auto& [k, v] : listing)
    if (k == L"count") return StrToIntDef(v, 0);
  return 0;
}

// A value past `max` is cut to it, and then holds only the cut text, not the
// room it had.
void CutToFit(std::wstring& value, size_t max) {
  if (value.size() <= max) return;
  CutUrlEncoded(value, max);
  value.shrink_to_fit();
}

// Keeps the pairs for which `bound` gives a length, each value cut to it;
// `bound` answers 0 for a key that is not kept.
template <class Bound>
void KeepPairs(Pairs& pairs, const Bound& bound) {
  // In place, in order: no second vector of a listing's size is made (each
  // regrowth or free of such a block makes glibc sweep every small free chunk).
  size_t kept = 0;
  for (auto& kv : pairs) {
    const size_t max = bound(kv.first);
    if (max == 0) continue;
    CutToFit(kv.second, max);
    if (&pairs[kept] != &kv) pairs[kept] = std::move(kv);
    ++kept;
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(kept), pairs.end());
}

// The short values of a state reply that the poll reads (by length first:
// this runs for every pair of every reply).
bool IsShortStateKey(const std::wstring& k) {
  switch (k.size()) {
    case 4: return k == L"code" || k == L"data" || k == L"type";
    case 6: return k == L"hidden" || k == L"taskid";
    case 10: return k == L"bytestotal";
    case 12: return k == L"bytescurrent";
    default: return false;
  }
}

// The tasks a listing names, in the order they are polled.
struct TListingDigest : TSkyReplyDigest {
  std::vector<std::wstring> Ids;
  size_t Found = 0;  // before the cut to kMaxListedTasks
};

// A state reply as the poll reads it: the row it makes, or none (hidden,
// failed, or neither running nor a finished upload).
struct TStateDigest : TSkyReplyDigest {
  std::unique_ptr<TTaskInfo> Row;
};

// The ids of the keys "taskid<i>" with i below the listing's count, by
// ascending i and at most kMaxListedTasks of them (the same ids a walk over
// 0..count-1 finds, without walking two billion empty indices when a reply
// claims that many); each cut as any short value is. The pairs keep only the
// code and the count.
std::shared_ptr<TListingDigest> ReadListing(Pairs& pairs) {
  auto listing = std::make_shared<TListingDigest>();
  const int32_t count = ListedCount(pairs);
  std::vector<std::pair<int32_t, std::wstring*>> found;
  for (auto& [k, v] : pairs) {
    int32_t i = TaskIdIndex(k);
    if (i >= 0 && i < count) found.emplace_back(i, &v);
  }
  std::sort(found.begin(), found.end());
  listing->Found = found.size();
  if (found.size() > TTaskInfoCollector::kMaxListedTasks) found.resize(TTaskInfoCollector::kMaxListedTasks);
  listing->Ids.reserve(found.size());
  for (auto& [i, id] : found) {
    CutToFit(*id, TTaskInfoCollector::kMaxShortChars);
    listing->Ids.push_back(std::move(*id));
  }
  KeepPairs(pairs, [](const std::wstring& k) -> size_t {
    return k == L"code" || k == L"count" ? TTaskInfoCollector::kMaxShortChars : 0;
  });
  return listing;
}

// The row of a trimmed state reply, as far as the reply alone tells it; the
// poll adds what depends on time and on the previous poll.
std::unique_ptr<TTaskInfo> ReadState(Pairs& state) {
  // A set holds each key once: the values are read in place and taken.
  std::wstring none;
  auto value = [&state, &none](std::wstring_view key) -> std::wstring& {
    for (auto& [k, v] : state)
      if (k == key) return v;
    none.clear();
    return none;
  };
  if (value(L"hidden") == L"true") return nullptr;
  std::wstring code = std::move(value(L"code"));
  const TTaskDirection direction = DirectionOf(value(L"type"));
  if (code != L"progress" && !(code == L"finish" && direction == TTaskDirection::tdUpload)) return nullptr;

  auto r = std::make_unique<TTaskInfo>();
  r->State = std::move(code);
  if (r->State == L"finish") {
    r->Percent = 100;
  } else {
    r->Percent = StrToIntDef(value(L"data"), 0);
    if (r->Percent > 100) r->Percent = 100;
  }
  r->TaskId = std::move(value(L"taskid"));
  r->Name = UrlDecodeUtf8(value(L"name"));
  r->Description = UrlDecodeUtf8(value(L"descript"));
  r->BytesCurrent = StrToIntDef(value(L"bytescurrent"), 0);
  r->BytesTotal = StrToIntDef(value(L"bytestotal"), 0);
  r->Direction = direction;
  return r;
}

}  // namespace

void SetTaskPopupHost(ITaskPopupHost* host) { g_host = host; }
ITaskPopupHost* GetTaskPopupHost() { return g_host; }

TTaskInfoCollector::TTaskInfoCollector(TCollectMgr* AMgr) : TCollector(AMgr) {}

TTaskInfoCollector::~TTaskInfoCollector() = default;

const TTaskInfo* TTaskInfoCollector::GetTask(int index) const {
  if (index < 0 || index >= TaskCount()) return nullptr;
  return Tasks[static_cast<size_t>(index)].get();
}

void TTaskInfoCollector::Snapshot() {
  Previous.clear();
  m_previousById.clear();
  // Previous holds the last poll's records in reverse order.
  Previous.reserve(Tasks.size());
  for (auto it = Tasks.rbegin(); it != Tasks.rend(); ++it) {
    std::unique_ptr<TTaskInfo> r = std::move(*it);
    r->Speed = 0;  // neither is carried over: each poll reads its own
    r->BytesTotal = 0;
    // Only ticks and bytes are read back: the texts need not be held twice.
    std::wstring().swap(r->Name);  // (assigning an empty text keeps the room)
    std::wstring().swap(r->Description);
    Previous.push_back(std::move(r));
  }
  // First match in Previous wins, as a front-to-back search would find it.
  for (const auto& p : Previous) m_previousById.emplace(p->TaskId, p.get());
  Tasks.clear();
}

const TTaskInfo* TTaskInfoCollector::FindPrevious(const std::wstring& taskId) const {
  auto it = m_previousById.find(taskId);
  return it == m_previousById.end() ? nullptr : it->second;
}

void TTaskInfoCollector::Fetch(TSkyFetcher& fetcher) {
  // The listing keeps its code and its count; the ids to poll go in its digest.
  auto readListing = [](Pairs& pairs) -> TSkyDigestPtr { return ReadListing(pairs); };
  TSkyDigestPtr listed;
  CComPtr<ISkyParam> list = fetcher.Call(kModule, kGetTasks, {{L"currentonly", L"true"}}, 5, readListing, &listed);
  const auto* listing = static_cast<const TListingDigest*>(listed.get());
  if (listing && listing->Found > kMaxListedTasks) {
    if (!m_listingCutLogged.exchange(true))
      std::fprintf(stderr, "skytray: skyhost lists %zu transfer tasks; the first %zu are polled and shown\n",
                   listing->Found, kMaxListedTasks);
  } else {
    m_listingCutLogged = false;
  }
  if (!listing || SkyGetValue(list, L"code") == L"error") return;

  // A state reply keeps the values the poll reads, and is read into its row
  // right there; the pairs are not carried further.
  size_t textChars = 0;  // names and descriptions kept so far in this poll
  auto readState = [&textChars](Pairs& pairs) -> TSkyDigestPtr {
    KeepPairs(pairs, [&](const std::wstring& k) -> size_t {
      if (k == L"name" || k == L"descript") return textChars < kMaxPollTextChars ? kMaxTextChars : kMaxShortChars;
      return IsShortStateKey(k) ? kMaxShortChars : 0;
    });
    for (const auto& [k, v] : pairs)
      if (k == L"name" || k == L"descript") textChars += v.size();
    auto state = std::make_shared<TStateDigest>();
    state->Row = ReadState(pairs);
    Pairs().swap(pairs);
    return state;
  };
  // The trims may run on the fetcher's parsing thread: textChars stays
  // until they are done, however Fetch ends.
  struct FlushAtEnd {
    TSkyFetcher& fetcher;
    ~FlushAtEnd() { fetcher.Flush(); }
  } flushAtEnd{fetcher};
  fetcher.Reserve(listing->Ids.size());
  for (const std::wstring& id : listing->Ids) {
    if (id.empty()) continue;
    Pairs input;  // built in place: a braced list would be copied
    input.emplace_back(kTaskId, id);
    fetcher.Record(kModule, kGetTaskState, std::move(input), 5000, readState);
  }
}

void TTaskInfoCollector::Collect() {
  if (!Mgr || !Mgr->SkyPort()) return;
  try {
    CollectBody();
    m_failuresInRow = 0;
  } catch (const ESkyLinkError& e) {
    NoteFailure(e.Refused());
    OnUpdate(this);
    throw;
  }
  OnUpdate(this);
}

void TTaskInfoCollector::NoteFailure(bool refused) {
  ++m_failuresInRow;
  if (!refused && m_failuresInRow < kFailuresBeforeIdle) return;
  // skyhost is gone: its last rows are stale, and the pop-up follows the
  // count as after a poll without running transfers.
  m_activeCount = 0;
  if (!Tasks.empty() || !Previous.empty()) Mgr->ReturnMemoryAfterTick();
  Tasks.clear();
  Previous.clear();
  m_previousById.clear();
  if (m_autoShow) HideTaskWindow();
}

void TTaskInfoCollector::CollectBody() {
  ISkyPort* port = Mgr->SkyPort();
  CComPtr<ISkyCaller> caller = SkyCreateCaller(port);
  CComPtr<ISkyParam> out = SkyCreateParam(port);
  CComPtr<ISkyParam> in = SkyCreateParam(port);
  SkySetValue(in, L"currentonly", L"true");
  SkyCall(caller, kModule, kGetTasks, in, out, 5);
  const TSkyDigestPtr listed = Mgr->ReplayedDigest();
  const auto* listing = dynamic_cast<const TListingDigest*>(listed.get());
  if (!listing || SkyGetValue(out, L"code") == L"error") return;

  Snapshot();
  // Running tasks go to the front, newest listing position first; built
  // apart and joined at the end (also when a call fails half-way), so a
  // long listing costs no quadratic inserts.
  std::vector<std::unique_ptr<TTaskInfo>> runningRows, finishedRows;
  auto join = [&] {
    Tasks.clear();
    Tasks.reserve(runningRows.size() + finishedRows.size());
    for (auto it = runningRows.rbegin(); it != runningRows.rend(); ++it) Tasks.push_back(std::move(*it));
    for (auto& r : finishedRows) Tasks.push_back(std::move(r));
  };
  try {
    CollectRows(listing->Ids, caller, runningRows, finishedRows);
  } catch (...) {
    join();
    throw;
  }
  join();
  if (Tasks.size() < Previous.size()) Mgr->ReturnMemoryAfterTick();
  // Used: the next poll takes its previous records from Tasks again, and
  // records left lying between freed texts would keep their pages.
  Previous.clear();
  m_previousById.clear();

  int running = static_cast<int>(runningRows.size());
  m_activeCount = running;
  if (running >= 1) {
    ShowTaskWindow(false);
  } else if (m_autoShow) {
    HideTaskWindow();
  }
}

void TTaskInfoCollector::CollectRows(const std::vector<std::wstring>& ids, ISkyCaller* caller,
                                     std::vector<std::unique_ptr<TTaskInfo>>& running,
                                     std::vector<std::unique_ptr<TTaskInfo>>& finished) {
  ISkyPort* port = Mgr->SkyPort();
  running.reserve(ids.size());
  // One pair of sets serves every task: each call sets the one input anew,
  // and the replies carry no pairs (their digests hold the rows).
  CComPtr<ISkyParam> stateOut = SkyCreateParam(port);
  CComPtr<ISkyParam> stateIn = SkyCreateParam(port);
  for (const std::wstring& id : ids) {
    if (id.empty()) continue;
    SkySetValue(stateIn, kTaskId, id);
    SkyCall(caller, kModule, kGetTaskState, stateIn, stateOut, 5000);
    auto* state = dynamic_cast<TStateDigest*>(Mgr->ReplayedDigest().get());
    if (!state || !state->Row) continue;
    std::unique_ptr<TTaskInfo> r = std::move(state->Row);
    if (r->State != L"progress") {
      finished.push_back(std::move(r));
      continue;
    }
    r->Tick = GetTickCount();
    if (const TTaskInfo* p = FindPrevious(id); !p) {
      r->StartTick = r->Tick;
    } else {
      r->StartTick = p->StartTick;
      uint32_t elapsed = r->Tick - r->StartTick;
      if (r->BytesCurrent != 0) {
        int32_t rest = static_cast<int32_t>(static_cast<uint32_t>(r->BytesTotal) -
                                            static_cast<uint32_t>(r->BytesCurrent));
        r->RemainingMs = TruncLow32(static_cast<double>(elapsed) *
                                    (static_cast<double>(rest) / static_cast<double>(r->BytesCurrent)));
      }
      uint32_t dt = r->Tick - p->Tick;
      int32_t db = static_cast<int32_t>(static_cast<uint32_t>(r->BytesCurrent) -
                                        static_cast<uint32_t>(p->BytesCurrent));
      if (dt != 0) r->Speed = TruncLow32(static_cast<double>(db) / static_cast<double>(dt) * 1000.0);
    }
    running.push_back(std::move(r));
  }
}

void TTaskInfoCollector::ShowTaskWindow(bool UserRequest) {
  ITaskPopupHost* host = GetTaskPopupHost();
  if (!host) {
    if (UserRequest) ClearAutoShow();
    return;
  }
  for (int i = 0; i < host->PopupCount(); ++i) {
    ITaskPopup* p = host->PopupAt(i);
    if (!p || !p->ShowsTaskList()) continue;
    if (UserRequest) {
      if (!p->Visible()) ClearAutoShow();
      p->ShowOnTop();
    } else if (!p->Visible() && m_autoShow) {
      p->ShowOnTop();
    }
    return;
  }
  if (UserRequest) ClearAutoShow();
  host->NewTaskPopup(this);
}

void TTaskInfoCollector::HideTaskWindow() {
  ITaskPopupHost* host = GetTaskPopupHost();
  if (!host) return;
  for (int i = 0; i < host->PopupCount(); ++i) {
    ITaskPopup* p = host->PopupAt(i);
    if (p && p->ShowsTaskList() && p->Visible()) {
      p->Hide();
      return;
    }
  }
}
