#include "app/web/skytray/info_collectors.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/tray_executor.h"
#include "platform/heap.h"

namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// The root object the collectors see: each Call is answered from the
// current recording, in order. Outside a replay every call fails.
class ReplayPort : public ComObject<ISkyPort> {
 public:
  // The recording is used up: each record is answered once, its outputs
  // moved into the reply set.
  void Begin(TSkyRecording* rec) {
    m_rec = rec;
    m_next = 0;
    m_digest.reset();
  }
  void End() {
    m_rec = nullptr;
    m_digest.reset();
  }
  const TSkyDigestPtr& Digest() const { return m_digest; }

  HRESULT CreateCaller(ISkyCaller** caller) override;
  HRESULT CreateParam(ISkyParam** param) override {
    if (!param) return E_POINTER;
    *param = NewSkyParam().Detach();
    return S_OK;
  }

  static bool SameInputs(const Pairs& recorded, ISkyParam* in) {
    if (!in) return recorded.empty();
    const Pairs* view = SkyPairsOf(in);
    return view ? *view == recorded : in->Pairs() == recorded;
  }

  HRESULT Replay(const std::wstring& module, const std::wstring& action, ISkyParam* in, ISkyParam* out,
                 int32_t n) {
    m_digest.reset();
    if (!m_rec || m_next >= m_rec->size() || !out) return SKY_E_NOT_READY;
    TSkyCallRecord& r = (*m_rec)[m_next];
    if (r.Module != module || r.Action != action || r.N != n || !SameInputs(r.Inputs, in)) return SKY_E_NOT_READY;
    ++m_next;
    if (FAILED(r.Result)) return r.Result;
    SetSkyPairs(out, std::move(r.Outputs));
    m_digest = std::move(r.Digest);
    return S_OK;
  }

 private:
  TSkyRecording* m_rec = nullptr;
  size_t m_next = 0;
  TSkyDigestPtr m_digest;  // of the last call answered
};

class ReplayCaller : public ComObject<ISkyCaller> {
 public:
  explicit ReplayCaller(ReplayPort* port) : m_port(port) {}
  HRESULT Call(const std::wstring& module, const std::wstring& action, ISkyParam* in, ISkyParam* out,
               int32_t n) override {
    return m_port->Replay(module, action, in, out, n);
  }

 private:
  CComPtr<ReplayPort> m_port;
};

HRESULT ReplayPort::CreateCaller(ISkyCaller** caller) {
  if (!caller) return E_POINTER;
  *caller = new ReplayCaller(this);
  (*caller)->AddRef();
  return S_OK;
}

TCollectMgr* g_mgr = nullptr;

TSkyCallRecord NewRecord(const std::wstring& module, const std::wstring& action, Pairs inputs, int32_t n) {
  TSkyCallRecord rec;
  rec.Module = module;
  rec.Action = action;
  rec.Inputs = std::move(inputs);
  rec.N = n;
  return rec;
}

}  // namespace

// Parses, trims and records reply texts in the order given, on a thread of
// its own. The fetching thread wakes it once a batch has gathered (a wake
// per reply would cost about what the parse saves) or when it flushes.
class TSkyFetcher::Parser {
 public:
  explicit Parser(TSkyRecording* out) : m_out(out), m_thread([this] { Loop(); }) {}
  ~Parser() {
    Flush();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }

  void Add(TSkyCallRecord rec, std::string text, const TReplyTrim& trim) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_queue.push_back({std::move(rec), std::move(text), trim});
      ++m_pending;
      wake = m_queue.size() >= kBatch;
    }
    if (wake) m_wake.notify_one();
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_pending == 0) return;
    m_flushing = true;
    m_wake.notify_one();
    m_idle.wait(lock, [this] { return m_pending == 0; });
    m_flushing = false;
  }

 private:
  static constexpr size_t kBatch = 32;
  struct Job {
    TSkyCallRecord rec;
    std::string text;
    TReplyTrim trim;
  };

  void Loop() {
    std::vector<Job> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return m_stop || m_queue.size() >= kBatch || (m_flushing && !m_queue.empty()); });
        if (m_queue.empty()) return;  // stopping, and nothing is left
        batch.swap(m_queue);
      }
      for (Job& job : batch) Keep(job);
      const size_t done = batch.size();
      batch.clear();
      std::lock_guard<std::mutex> lock(m_lock);
      m_pending -= done;
      if (m_pending == 0) m_idle.notify_all();
    }
  }

  // As a Call through the caller would have set the reply and the fetcher
  // recorded it; a reply that cannot be held is a failed call.
  void Keep(Job& job) {
    try {
      CComPtr<ISkyParam> out = NewSkyParam();
      ParseSkyReply(job.text, out);
      std::string().swap(job.text);
      job.rec.Outputs = TakeSkyPairs(out);
      if (job.trim) job.rec.Digest = job.trim(job.rec.Outputs);
    } catch (const std::exception&) {
      job.rec.Outputs = {};
      job.rec.Digest.reset();
      job.rec.Result = E_OUTOFMEMORY;
    }
    try {
      m_out->push_back(std::move(job.rec));  // room reserved by the poll
    } catch (const std::exception&) {
      // Left out, the calls after it no longer match theirs: Collect stops there.
    }
  }

  TSkyRecording* m_out;
  std::mutex m_lock;
  std::condition_variable m_wake, m_idle;
  std::vector<Job> m_queue;
  size_t m_pending = 0;  // added and not yet recorded
  bool m_flushing = false;
  bool m_stop = false;
  std::thread m_thread;
};

TSkyFetcher::TSkyFetcher(ISkyPort* live, TSkyRecording* recording, const std::atomic<bool>* cancel)
    : m_live(live), m_rec(recording), m_cancel(cancel) {}

TSkyFetcher::~TSkyFetcher() = default;  // the parser records what it holds, then ends

void TSkyFetcher::Flush() {
  if (m_parser) m_parser->Flush();
}

void TSkyFetcher::Reserve(size_t calls) {
  Flush();
  m_rec->reserve(m_rec->size() + calls);
}

CComPtr<ISkyParam> TSkyFetcher::Call(const std::wstring& module, const std::wstring& action, const Pairs& inputs,
                                     int32_t n, const TReplyTrim& trim, TSkyDigestPtr* digest) {
  CComPtr<ISkyParam> reply;
  Make(NewRecord(module, action, inputs, n), trim, std::addressof(reply), digest);
  return reply;
}

void TSkyFetcher::Record(const std::wstring& module, const std::wstring& action, Pairs inputs, int32_t n,
                         const TReplyTrim& trim) {
  Make(NewRecord(module, action, std::move(inputs), n), trim, nullptr, nullptr);
}

void TSkyFetcher::Make(TSkyCallRecord rec, const TReplyTrim& trim, CComPtr<ISkyParam>* reply,
                       TSkyDigestPtr* digest) {
  try {
    if (m_cancel && m_cancel->load()) throw ESkyLinkError(SKY_E_CANCELLED);
    if (!m_caller) {
      m_caller = SkyCreateCaller(m_live);
      m_text = dynamic_cast<ISkyTextCaller*>(m_caller.get());
    }
    if (m_text && !reply && !digest) {
      std::string text;
      HRESULT hr = m_text->CallText(rec.Module, rec.Action, rec.Inputs, &text);
      if (FAILED(hr)) throw ESkyLinkError(hr);
      if (!m_parser) m_parser = std::make_unique<Parser>(m_rec);
      m_parser->Add(std::move(rec), std::move(text), trim);
      return;
    }
    Flush();  // the replies before this one are recorded first
    CComPtr<ISkyParam> in = SkyCreateParam(m_live);
    CComPtr<ISkyParam> out = SkyCreateParam(m_live);
    SetSkyPairs(in, rec.Inputs);
    SkyCall(m_caller, rec.Module, rec.Action, in, out, rec.N);
    // The record takes the reply's pairs; a reply set for Fetch is made
    // again from the (trimmed) record only when asked for.
    rec.Outputs = trim || !reply ? TakeSkyPairs(out) : out->Pairs();
    if (trim) rec.Digest = trim(rec.Outputs);
    if (digest) *digest = rec.Digest;
    if (reply && trim) {
      out = NewSkyParam();
      SetSkyPairs(out, rec.Outputs);
    }
    if (reply) *reply = out;
  } catch (const ESkyLinkError& e) {
    Flush();
    rec.Result = e.Code();
    m_rec->push_back(std::move(rec));
    throw;
  }
  m_rec->push_back(std::move(rec));
}

// What one tick carries from the background thread to the GUI thread.
struct TCollectMgr::Tick {
  uint64_t generation = 0;
  std::atomic<bool> cancelled{false};
  CComPtr<ISkyPort> live;
  std::vector<TCollector*> collectors;   // read once at the start of the tick
  std::vector<TSkyRecording> recordings; // one per collector fetched
};

TCollectMgr::TCollectMgr() : m_timer(TTimer::Create()) {
  m_timer->SetEnabled(false);
  m_timer->SetInterval(1000);
  m_timer->SetOnTimer(TNotifyEvent::Of<&TCollectMgr::TimerTick>(this));
}

const TSkyDigestPtr& TCollectMgr::ReplayedDigest() const {
  static const TSkyDigestPtr none;
  auto* replay = static_cast<ReplayPort*>(m_skyPort.get());
  return replay ? replay->Digest() : none;
}

TCollectMgr::~TCollectMgr() {
  ++m_generation;
  if (m_pending) m_pending->cancelled = true;
  ClearAll();
  m_timer.reset();
}

void TCollectMgr::Add(TCollector* collector) {
  if (!collector) return;
  for (const auto& c : m_items)
    if (c.get() == collector) return;
  m_items.emplace_back(collector);
}

void TCollectMgr::ClearAll() {
  // Freed in list order.
  for (auto& c : m_items) c.reset();
  m_items.clear();
}

TCollector* TCollectMgr::GetCollector(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return m_items[static_cast<size_t>(index)].get();
}

bool TCollectMgr::Start() {
  if (m_active) return false;
  m_active = true;
  m_timer->SetInterval(1000);
  m_timer->SetEnabled(true);
  m_skyPort.Release();
  m_live.Release();
  // Without a root object the tray runs on and polls nothing.
  if (CreateSkyPort(std::addressof(m_live))) m_skyPort = new ReplayPort;
  for (auto& c : m_items) c->Start();
  return true;
}

bool TCollectMgr::Stop() {
  if (!m_active) return false;
  m_active = false;
  ++m_generation;
  // A tick under way makes no further calls.
  if (m_pending) m_pending->cancelled = true;
  m_pending.reset();
  m_timer->SetEnabled(false);
  m_skyPort.Release();
  m_live.Release();
  for (auto& c : m_items) c->Stop();
  return true;
}

void TCollectMgr::TimerTick(TObject*) {
  m_timer->SetEnabled(false);
  m_timer->SetInterval(1000);
  auto tick = std::make_shared<Tick>();
  tick->generation = m_generation;
  tick->live = m_live;
  for (int i = 0; i < Count(); ++i) tick->collectors.push_back(GetCollector(i));
  if (!m_live) {
    // No root object: the collectors' polls do nothing, on this thread.
    ApplyTick(tick);
    return;
  }
  m_pending = tick;
  GetTrayExecutor().Run(
      [tick] {
        for (TCollector* c : tick->collectors) {
          if (tick->cancelled) break;
          tick->recordings.emplace_back();
          TSkyFetcher fetcher(tick->live, &tick->recordings.back(), &tick->cancelled);
          try {
            c->Fetch(fetcher);
          } catch (const std::exception&) {
            break;  // the collectors after a failed one are not polled
          }
        }
      },
      [this, tick] {
        if (tick->cancelled || tick->generation != m_generation) return;  // stopped or gone meanwhile
        m_pending.reset();
        ApplyTick(tick);
      });
}

void TCollectMgr::ApplyTick(const std::shared_ptr<Tick>& tick) {
  auto* replay = static_cast<ReplayPort*>(m_skyPort.get());
  TSkyRecording none;
  for (size_t i = 0; i < tick->collectors.size(); ++i) {
    if (replay) replay->Begin(i < tick->recordings.size() ? &tick->recordings[i] : &none);
    try {
      tick->collectors[i]->Collect();
    } catch (const std::exception&) {
      m_timer->SetInterval(10000);
      break;
    }
  }
  if (replay) replay->End();
  // Applied: the replies go now, not whenever the executor lets go of the
  // tick, so that the memory they took can be given back here.
  tick->recordings = {};
  if (m_returnMemory) {
    m_returnMemory = false;
    ReturnFreeMemory();
  }
  if (m_active) m_timer->SetEnabled(true);
  OnTickDone(this);
}

TCollectMgr* GetCollectMgr() {
  if (!g_mgr) g_mgr = new TCollectMgr;
  return g_mgr;
}

void FreeCollectMgr() {
  delete g_mgr;
  g_mgr = nullptr;
}
