// The collector manager and the collector base.
//
// One manager per process (GetCollectMgr) owns the collectors (the task
// collector first, kind 2, the notice collector second, kind 1), the poll
// timer and the SkyLink root object. Each tick polls the collectors in list
// order; a poll that raises ends the tick there and the next tick comes
// 10000 ms later, else 1000 ms later (measured from the end of the tick).
//
// A poll has two halves so that the GUI thread never waits on the network:
//  - Fetch runs on the background thread (tray_executor.h) and makes the
//    poll's SkyLink calls through a TSkyFetcher, which records each reply;
//  - Collect runs afterwards on the GUI thread and is the poll itself: it
//    calls through Mgr->SkyPort() as usual, and each of its calls is
//    answered, in order, from what Fetch recorded (a failure that Fetch met
//    is raised at the same call). So a collector's effects happen in the
//    order of its calls, on the GUI thread.
// Fetch must make the same calls, in the same order, that Collect will
// make for the replies it gets; a call that does not match the recording
// raises SKY_E_NOT_READY. The tick timer stays off until Collect has run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/web/skytray/skylink.h"
#include "app/web/skytray/tray_app.h"
#include "app/web/skytray/tray_types.h"

class TCollectMgr;

// What a collector made of a reply while it was fetched (see TReplyTrim),
// handed back to its Collect with the reply (TCollectMgr::ReplayedDigest).
struct TSkyReplyDigest {
  virtual ~TSkyReplyDigest() = default;
};
using TSkyDigestPtr = std::shared_ptr<TSkyReplyDigest>;

// One SkyLink call and what came back.
struct TSkyCallRecord {
  std::wstring Module;
  std::wstring Action;
  std::vector<std::pair<std::wstring, std::wstring>> Inputs;
  int32_t N = 0;
  HRESULT Result = S_OK;
  std::vector<std::pair<std::wstring, std::wstring>> Outputs;
  TSkyDigestPtr Digest;
};
using TSkyRecording = std::vector<TSkyCallRecord>;

// Shrinks a reply's pairs to what its collector reads, before the reply is
// recorded: a tick holds every reply of its poll until the GUI thread has
// applied them, so long replies must not be carried whole. It may also read
// the reply into a digest of the collector's own, recorded with it: the
// reading then happens while the poll's later requests are out (on the
// fetcher's parsing thread), not on the GUI thread after the last one.
using TReplyTrim =
    std::function<TSkyDigestPtr(std::vector<std::pair<std::wstring, std::wstring>>& pairs)>;

// The live side of a poll: makes calls on the real root object and records
// them. Call raises ESkyLinkError for a failed call (recorded too), and
// SKY_E_CANCELLED without calling once `cancel` is set (the manager stopped).
//
// Through a caller that hands back reply texts (ISkyTextCaller), Record
// only makes the request: the reply is parsed, trimmed and recorded on a
// thread of the fetcher's own while the next request is out, so the poll's
// own work waits on no round trip. The recording stays in call order: Call,
// a failure and Flush first wait for every reply recorded before. A trim
// given to Record may therefore run on that thread until the next Flush
// (the destructor flushes too): whatever it reaches must live until then,
// and nothing else may touch it meanwhile.
class TSkyFetcher {
 public:
  TSkyFetcher(ISkyPort* live, TSkyRecording* recording, const std::atomic<bool>* cancel = nullptr);
  ~TSkyFetcher();
  TSkyFetcher(const TSkyFetcher&) = delete;
  TSkyFetcher& operator=(const TSkyFetcher&) = delete;
  // The reply set of module/action with `inputs` as form variables; with a
  // trim, the trimmed pairs (as recorded, so as Collect will see them), and
  // in `digest` what the trim made of them.
  CComPtr<ISkyParam> Call(const std::wstring& module, const std::wstring& action,
                          const std::vector<std::pair<std::wstring, std::wstring>>& inputs, int32_t n,
                          const TReplyTrim& trim = {}, TSkyDigestPtr* digest = nullptr);
  // The same call, recorded for Collect, when Fetch itself needs no reply
  // set (none is built).
  void Record(const std::wstring& module, const std::wstring& action,
              std::vector<std::pair<std::wstring, std::wstring>> inputs, int32_t n, const TReplyTrim& trim = {});
  // Room for `calls` further calls: a poll of thousands of calls then
  // records them without regrowing the recording (and moving each record).
  void Reserve(size_t calls);
  // Returns once every call made so far is in the recording.
  void Flush();

 private:
  class Parser;
  void Make(TSkyCallRecord rec, const TReplyTrim& trim, CComPtr<ISkyParam>* reply, TSkyDigestPtr* digest);

  ISkyPort* m_live;
  CComPtr<ISkyCaller> m_caller;  // one for the whole poll, as Collect uses one
  ISkyTextCaller* m_text = nullptr;  // m_caller's text form, if it has one
  TSkyRecording* m_rec;
  const std::atomic<bool>* m_cancel;
  std::unique_ptr<Parser> m_parser;  // started by the first reply text
};

class TCollector : public TObject {
 public:
  explicit TCollector(TCollectMgr* AMgr) : Mgr(AMgr) {}
  ~TCollector() override = default;

  virtual int Kind() const = 0;  // 1 notices, 2 transfer tasks
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The poll (GUI thread); may raise ESkyLinkError.
  virtual void Collect() = 0;
  // The poll's calls (background thread); may raise ESkyLinkError. It must
  // not touch the collector's state: Collect does that.
  virtual void Fetch(TSkyFetcher& fetcher) = 0;

  TCollectMgr* Mgr;
};

class TCollectMgr : public TObject {
 public:
  TCollectMgr();
  ~TCollectMgr() override;  // frees the collectors; does not Stop
  TCollectMgr(const TCollectMgr&) = delete;
  TCollectMgr& operator=(const TCollectMgr&) = delete;

  void Add(TCollector* collector);  // takes ownership; no-op when listed
  void ClearAll();
  TCollector* GetCollector(int index) const;  // nil out of range
  int Count() const { return static_cast<int>(m_items.size()); }

  bool Start();
  bool Stop();
  bool Active() const { return m_active; }
  TTimer* Timer() const { return m_timer.get(); }
  // The root object the collectors call through; nil when none was made.
  // Its calls are answered from the current tick's recording (see above).
  ISkyPort* SkyPort() const { return m_skyPort.get(); }
  // The digest recorded with the reply of the last call Collect made through
  // SkyPort(): nil when that call's trim made none (or it failed). Collect
  // may take what it holds; the next call replaces it (a copy of the pointer
  // keeps it).
  const TSkyDigestPtr& ReplayedDigest() const;
  // The real root object, for work given to the executor (nil when none).
  CComPtr<ISkyPort> LivePort() const { return m_live; }

  // The timer's handler: fetch off the GUI thread, then poll.
  void TimerTick(TObject* Sender);
  // Asks for the allocator's free memory to go back to the system once the
  // current tick's replies are freed (a collector whose records shrank).
  void ReturnMemoryAfterTick() { m_returnMemory = true; }
  // Fired on the GUI thread after each tick has been applied (tests, bench).
  TNotifyEvent OnTickDone;

 private:
  struct Tick;
  void ApplyTick(const std::shared_ptr<Tick>& tick);

  std::vector<std::unique_ptr<TCollector>> m_items;
  bool m_active = false;
  std::unique_ptr<TTimer> m_timer;
  CComPtr<ISkyPort> m_skyPort;  // the replaying root the collectors see
  CComPtr<ISkyPort> m_live;     // the bridge
  uint64_t m_generation = 0;    // bumped by Stop: late ticks are dropped
  std::shared_ptr<Tick> m_pending;  // the tick whose calls are under way
  bool m_returnMemory = false;
};

// The one manager, made on first use; FreeCollectMgr is the unit's end.
TCollectMgr* GetCollectMgr();
void FreeCollectMgr();
