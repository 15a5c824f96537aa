// Transfer add-in benchmarks, each figure beside a reference from the same
// run:
//  1. a 256 MiB download and upload started through the /transportfile/
//     routes beside libcurl in this process against the same loopback
//     server (so that curl's own process start is not in its figure), the
//     two taking turns (at least 5, the first of each pair alternating;
//     the end is seen in this process, so no poll interval counts; each
//     side starts after a sync, so none pays for another's writes): the
//     min/median/max of the per-turn throughput ratios (target: median
//     >= 0.9);
//  2. speed-limit accuracy at 256 KiB/s and 1 MiB/s over every 8-second
//     window of each attempt, with and without a retry (target: within
//     15 % of the limit); downloads measured at the client (bytes libcurl
//     has taken in), uploads at the server (bytes that arrived);
//     and a limit set on a free transfer, raised and lowered while each
//     runs, over every 2-second window from 1 s after the change;
//  3. a tray poll round (get_tasks with currentonly, then get_taskstate for
//     each listed task) with 10,000 tasks, 20 of them running, and the
//     growth of get_tasks from 1,000 to 10,000 tasks (linear: about 10).
// The last lines list each goal with its figure and "holds" or "misses".
//
// Run: <build>/bin/transportfile_bench [--mib=256] [--turns=5] [--limit-seconds=12]
//      [--tasks=10000] [--only=throughput|limits|poll] [--ports=LOW-HIGH]
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addin/addinmgr.h"
#include "addin/netdisktray/inetdisktray.h"
#include "addin/transportfile/transportfile.h"
#include "bench/spread.h"
#include "platform/text.h"
#include "support/loopback_server.h"
#include "support/port_range.h"
#include "support/raw_http.h"
#include "websvrfrmimpl/websvrfrm.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string Enc(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

// One skyhost's frame and add-ins in this process, on a port of its own.
struct Host {
  Host(const fs::path& rootDir, const PortRange& ports) {
    WebSvrFrmOptions options;
    options.port = PortFrom(ports);
    options.rootDir = rootDir.wstring();
    port = options.port;
    CreateWebSvrFrm(options, &frame);
    CreateAddinMgr(frame, {&CreateNetDiskTray, &CreateTransportFile}, &mgr);
    CComPtr<IAddinModule> module;
    CComBSTR name(L"AddinModule_TransportFile");
    mgr->FindModule(name, &module);
    transport = static_cast<CTransportFile*>(module.get());
    module.QueryInterface(&itf);
    frame->Poll(0);
  }
  ~Host() {
    frame->Uninit();
    mgr->UninitAll();
  }
  std::string Call(const std::string& route, const std::string& form) {
    return rawhttp::Post(port, "/transportfile/" + route, form).body();
  }
  int StartTask(const std::string& name) {
    std::string r = Call("start_task", "name=" + name);
    return std::atoi(r.c_str() + r.find("taskid=") + 7);
  }
  // Polls the route until the task's state reads `prefix` (and `contains`).
  std::string WaitState(int id, const std::string& prefix, const std::string& contains = "") {
    for (;;) {
      std::string r = Call("get_taskstate", "taskid=" + std::to_string(id));
      if (r.rfind("code=progress", 0) != 0 && r.rfind(prefix, 0) != 0) return r;  // ended otherwise
      if (r.rfind(prefix, 0) == 0 && r.find(contains) != std::string::npos) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int port = 0;
  CComPtr<IWebSvrFrm> frame;
  CComPtr<IAddinMgr> mgr;
  CTransportFile* transport = nullptr;
  CComPtr<ITransportFile> itf;
};

// Goals met or missed in this run, listed at the end.
struct Goal {
  std::string what;
  std::string target;
  std::string figure;
  bool holds;
};
std::vector<Goal> g_goals;

size_t CurlWriteFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}
size_t CurlDiscard(char*, size_t size, size_t count, void*) { return size * count; }

// The curl reference in this process: a download to a file, or a form
// upload of a file in the field "file", as the command line does them.
bool CurlDownload(const std::string& url, const fs::path& target) {
  FILE* f = std::fopen(target.c_str(), "wb");
  if (!f) return false;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return std::fclose(f) == 0 && ok && status == 200;
}

bool CurlUpload(const std::string& url, const fs::path& local) {
  CURL* curl = curl_easy_init();
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, local.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlDiscard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  curl_mime_free(form);
  return ok;
}

// ---------------------------------------------------------------------------
// 1. Throughput

// Waits in this process until the task's worker has ended: joined, so the
// end counts as soon as it comes, with no poll interval in our figure.
void WaitEnded(Host& host, int id) {
  TransferTask* task = host.transport->FindTask(id);
  task->JoinWorker();
  // Joined already by the add-in's own reaping: the state tells.
  while (task->Use() != TransferTask::ClientUse::kEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AddRatioGoal(const char* what, const Spread& ratio) {
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.2f", ratio.median);
  g_goals.push_back({what, "median >= 0.90", figure, ratio.median >= 0.9});
}

void RunThroughput(Host& host, LoopbackServer& server, const fs::path& dir, long long mib, int turns) {
  const long long size = mib << 20;
  fs::path cache = dir / "root" / "FileCache";
  fs::path local = dir / "upload.bin";
  {
    std::ofstream f(local, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (long long i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string url = server.Url("/data/" + std::to_string(size));
  // Each answers its seconds, or a negative figure on failure.
  auto oursDown = [&] {
    int id = host.StartTask("dl");
    auto t0 = Clock::now();
    host.Call("download", "taskid=" + std::to_string(id) + "&url=" + Enc(url) + "&fileid=dl&filename=n");
    WaitEnded(host, id);
    double seconds = Seconds(t0, Clock::now());
    std::string end = host.Call("get_taskstate", "taskid=" + std::to_string(id));
    bool ok = end.rfind("code=finish", 0) == 0 && fs::file_size(cache / "dl") == static_cast<uintmax_t>(size);
    if (!ok) std::printf("download failed: %s\n", end.c_str());
    fs::remove(cache / "dl");
    return ok ? seconds : -1;
  };
  auto curlDown = [&] {
    auto t0 = Clock::now();
    bool ok = CurlDownload(url, dir / "curl.bin");
    double seconds = Seconds(t0, Clock::now());
    ok = ok && fs::file_size(dir / "curl.bin") == static_cast<uintmax_t>(size);
    if (!ok) std::printf("curl download failed\n");
    fs::remove(dir / "curl.bin");
    return ok ? seconds : -1;
  };
  auto oursUp = [&] {
    int id = host.StartTask("up");
    auto t0 = Clock::now();
    host.Call("upload", "taskid=" + std::to_string(id) + "&url=" + Enc(server.Url("/sink")) +
                            "&fileid=u&filefield=file&localpath=" + Enc(local.string()));
    WaitEnded(host, id);
    double seconds = Seconds(t0, Clock::now());
    std::string end = host.Call("get_taskstate", "taskid=" + std::to_string(id));
    bool ok = end.find("&type=upload&hidden=false&data=100&") != std::string::npos;
    if (!ok) std::printf("upload failed: %s\n", end.c_str());
    return ok ? seconds : -1;
  };
  auto curlUp = [&] {
    auto t0 = Clock::now();
    bool ok = CurlUpload(server.Url("/sink"), local);
    if (!ok) std::printf("curl upload failed\n");
    return ok ? Seconds(t0, Clock::now()) : -1;
  };
  std::vector<double> downRatio, upRatio;
  auto mbps = [&](double s) { return static_cast<double>(size) / s / 1048576.0; };
  std::printf("throughput, %lld MiB over loopback, %d turns beside libcurl in this process:\n", mib, turns);
  for (int turn = 0; turn < turns; ++turn) {
    double ours[2], theirs[2];
    for (int kind = 0; kind < 2; ++kind) {
      std::function<double()> mine = oursDown, curl = curlDown;
      if (kind == 1) mine = oursUp, curl = curlUp;
      // Each side starts with the file system quiet: the 256 MiB that the
      // step before wrote and deleted would otherwise be written back
      // while the next side runs, and slow whichever comes next.
      auto quiet = [](const std::function<double()>& side) {
        sync();
        return side();
      };
      if (turn % 2 == 0) {
        ours[kind] = quiet(mine);
        theirs[kind] = quiet(curl);
      } else {
        theirs[kind] = quiet(curl);
        ours[kind] = quiet(mine);
      }
      if (ours[kind] < 0 || theirs[kind] < 0) return;
    }
    std::printf("  turn %d: download routes %7.1f MiB/s libcurl %7.1f MiB/s ratio %.2f | upload routes %7.1f MiB/s "
                "libcurl %7.1f MiB/s ratio %.2f\n",
                turn + 1, mbps(ours[0]), mbps(theirs[0]), theirs[0] / ours[0], mbps(ours[1]), mbps(theirs[1]),
                theirs[1] / ours[1]);
    downRatio.push_back(theirs[0] / ours[0]);
    upRatio.push_back(theirs[1] / ours[1]);
  }
  fs::remove(local);
  const Spread down = SpreadOf(downRatio), up = SpreadOf(upRatio);
  std::printf("  download throughput ratio (ours / libcurl's) min %.2f median %.2f max %.2f (target: median >= 0.90)\n",
              down.min, down.median, down.max);
  std::printf("  upload   throughput ratio (ours / libcurl's) min %.2f median %.2f max %.2f (target: median >= 0.90)\n",
              up.min, up.median, up.max);
  AddRatioGoal("download throughput / libcurl's", down);
  AddRatioGoal("upload throughput / libcurl's", up);
}

// ---------------------------------------------------------------------------
// 2. Speed limits

ITransportFile* g_itf = nullptr;

struct Samples {
  std::mutex mutex;
  std::vector<RateSample> list;
  Clock::time_point start = Clock::now();
  int limit = 0;  // set from the first progress event when not 0
};

HRESULT RecordProgress(int event, void* user, int taskid, void* arg, const char*, int) {
  auto* s = static_cast<Samples*>(user);
  if (event != 0) return S_OK;
  if (s->limit != 0) {
    // As the storage add-in does: from inside the progress callback.
    g_itf->SetSpeedLimit(taskid, 0, s->limit);
  }
  std::lock_guard<std::mutex> g(s->mutex);
  s->list.push_back({Seconds(s->start, Clock::now()), *static_cast<double*>(arg)});
  return S_OK;
}

// Splits a client-side record into attempts (its count starts again at 0).
std::vector<std::vector<RateSample>> SplitAttempts(const std::vector<RateSample>& all) {
  std::vector<std::vector<RateSample>> out;
  for (const RateSample& s : all) {
    if (out.empty() || (!out.back().empty() && s.bytes < out.back().back().bytes)) out.emplace_back();
    out.back().push_back(s);
  }
  return out;
}

struct WindowFigures {
  double seconds = 0, average = 0, low = 0, high = 0;
  int windows = 0;
};

// Rates over every `window`-second stretch (stepped by 50 ms) of one
// attempt, relative to `limit`.
WindowFigures Windows(const std::vector<RateSample>& s, double window, double limit) {
  WindowFigures f;
  if (s.size() < 2) return f;
  f.seconds = s.back().t - s.front().t;
  f.average = (s.back().bytes - s.front().bytes) / f.seconds / limit;
  auto bytesAt = [&](double t) {
    auto it = std::upper_bound(s.begin(), s.end(), t, [](double v, const RateSample& r) { return v < r.t; });
    return it == s.begin() ? s.front().bytes : std::prev(it)->bytes;
  };
  f.low = 1e9;
  f.high = 0;
  for (double a = s.front().t; a + window <= s.back().t; a += 0.05) {
    double r = (bytesAt(a + window) - bytesAt(a)) / window / limit;
    f.low = std::min(f.low, r);
    f.high = std::max(f.high, r);
    ++f.windows;
  }
  if (f.windows == 0) f.low = f.high = 0;
  return f;
}

bool PrintAttempts(const char* label, const std::vector<std::vector<RateSample>>& attempts, double limit) {
  bool ok = true;
  for (size_t i = 0; i < attempts.size(); ++i) {
    WindowFigures f = Windows(attempts[i], 8.0, limit);
    bool within = f.windows > 0 && f.low >= 0.85 && f.high <= 1.15;
    if (f.windows > 0) ok = ok && within;
    std::printf("  %-34s attempt %zu: %5.1f s, average %.3f, 8 s windows %.3f..%.3f of the limit%s\n", label, i + 1,
                f.seconds, f.average, f.low, f.high, f.windows == 0 ? " (shorter than a window)" : within ? "" : "  OUT");
  }
  return ok;
}

bool LimitedDownload(Host& host, LoopbackServer& server, int limit, double seconds, bool retry, bool fromCallback,
                     int tag) {
  Samples samples;
  if (fromCallback) samples.limit = limit;
  int id = -1;
  host.itf->CreateTask(L"limited", L"limited", L"", &id, 4, &RecordProgress, &samples);
  if (!fromCallback) host.itf->SetSpeedLimit(id, 0, limit);
  long long size = static_cast<long long>(limit * seconds);
  std::string path = "/data/" + std::to_string(size) + "?case=" + std::to_string(tag);
  if (retry) path += "&drop=" + std::to_string(static_cast<long long>(size * 0.9));
  std::wstring url = Utf8ToWide(server.Url(path));
  std::wstring fileid = L"lim" + std::to_wstring(tag);
  host.itf->Download(id, url.c_str(), nullptr, nullptr, L"n", fileid.c_str(), retry ? 2 : 1);
  for (;;) {
    TransferTask* t = host.transport->FindTask(id);
    if (t->Use() == TransferTask::ClientUse::kEnded) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  char label[80];
  std::snprintf(label, sizeof label, "download %4d KiB/s%s%s", limit / 1024, retry ? ", retry" : "",
                fromCallback ? ", set in callback" : "");
  std::lock_guard<std::mutex> g(samples.mutex);
  return PrintAttempts(label, SplitAttempts(samples.list), limit);
}

bool LimitedUpload(Host& host, LoopbackServer& server, const fs::path& dir, int limit, double seconds, bool retry,
                   int tag) {
  long long size = static_cast<long long>(limit * seconds);
  fs::path local = dir / ("limited" + std::to_string(tag) + ".bin");
  {
    std::ofstream f(local, std::ios::binary);
    std::string bytes(static_cast<size_t>(size), 'x');
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  server.ClearUploads();
  int id = -1;
  host.itf->CreateTask(L"limited", L"limited", L"", &id, 2, nullptr, nullptr);
  host.itf->SetSpeedLimit(id, limit, 0);
  std::string path = "/sink?case=" + std::to_string(tag);
  if (retry) path += "&drop=" + std::to_string(static_cast<long long>(size * 0.9));
  std::wstring url = Utf8ToWide(server.Url(path));
  host.itf->Upload(id, url.c_str(), nullptr, nullptr, L"file", local.wstring().c_str(), L"f", retry ? 2 : 1);
  for (;;) {
    TransferTask* t = host.transport->FindTask(id);
    if (t->Use() == TransferTask::ClientUse::kEnded) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::remove(local);
  char label[80];
  std::snprintf(label, sizeof label, "upload   %4d KiB/s%s", limit / 1024, retry ? ", retry" : "");
  return PrintAttempts(label, server.Uploads(), limit);
}

// A limit set or changed while a transfer runs: every 2 s window from 1 s
// after the change, for `seconds`, within 15 % of the new limit.
struct Change {
  const char* what;
  int before;  // 0: free
  int after;
};
const Change kChanges[] = {
    {"set on a free transfer", 0, 262144},
    {"raised", 262144, 1048576},
    {"lowered", 1048576, 262144},
};

std::vector<RateSample> Slice(const std::vector<RateSample>& all, double from, double to) {
  std::vector<RateSample> out;
  for (const RateSample& r : all)
    if (r.t >= from && r.t <= to) out.push_back(r);
  return out;
}

bool PrintChange(const char* label, const std::vector<RateSample>& after, double limit) {
  WindowFigures f = Windows(after, 2.0, limit);
  bool within = f.windows > 0 && f.low >= 0.85 && f.high <= 1.15;
  std::printf("  %-44s %5.1f s, average %.3f, 2 s windows %.3f..%.3f of the new limit%s\n", label, f.seconds, f.average,
              f.low, f.high, within ? "" : "  OUT");
  return within;
}

bool ChangedDownload(Host& host, LoopbackServer& server, const Change& c, double seconds, int tag) {
  Samples samples;
  int id = -1;
  host.itf->CreateTask(L"changed", L"changed", L"", &id, 4, &RecordProgress, &samples);
  if (c.before) host.itf->SetSpeedLimit(id, 0, c.before);
  std::wstring url = Utf8ToWide(server.Url("/data/68719476736?case=" + std::to_string(tag)));
  std::wstring fileid = L"chg" + std::to_wstring(tag);
  host.itf->Download(id, url.c_str(), nullptr, nullptr, L"n", fileid.c_str(), 1);
  // A free transfer gets its limit once it is well under way; a limited
  // one after three seconds.
  auto moved = [&] {
    std::lock_guard<std::mutex> g(samples.mutex);
    return samples.list.empty() ? 0.0 : samples.list.back().bytes;
  };
  auto begun = Clock::now();
  while (c.before ? Seconds(begun, Clock::now()) < 3 : moved() < 4e6)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double changedAt = Seconds(samples.start, Clock::now());
  host.itf->SetSpeedLimit(id, 0, c.after);
  std::this_thread::sleep_for(std::chrono::duration<double>(1 + seconds));
  host.itf->CancelTask(id, TRUE);
  char label[96];
  std::snprintf(label, sizeof label, "download %s (%d KiB/s)", c.what, c.after / 1024);
  std::lock_guard<std::mutex> g(samples.mutex);
  return PrintChange(label, Slice(samples.list, changedAt + 1, changedAt + 1 + seconds), c.after);
}

bool ChangedUpload(Host& host, LoopbackServer& server, const fs::path& dir, const Change& c, double seconds,
                   int tag) {
  // Sparse: large enough to outlast a free start, without touching the disk.
  fs::path local = dir / ("changed" + std::to_string(tag) + ".bin");
  { std::ofstream f(local, std::ios::binary); }
  fs::resize_file(local, 16ull << 30);
  server.ClearUploads();
  int id = -1;
  host.itf->CreateTask(L"changed", L"changed", L"", &id, 2, nullptr, nullptr);
  if (c.before) host.itf->SetSpeedLimit(id, c.before, 0);
  std::wstring url = Utf8ToWide(server.Url("/sink?case=" + std::to_string(tag)));
  host.itf->Upload(id, url.c_str(), nullptr, nullptr, L"file", local.wstring().c_str(), L"f", 1);
  auto begun = Clock::now();
  // The server hands out its record only once a body is complete: the
  // client's count tells when the free start is well under way.
  auto sent = [&] {
    double current = 0;
    host.itf->GetTaskState(id, nullptr, nullptr, nullptr, &current, nullptr, nullptr);
    return current;
  };
  while (c.before ? Seconds(begun, Clock::now()) < 3 : sent() < 4e6)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double changedAt = server.Now();
  host.itf->SetSpeedLimit(id, c.after, 0);
  std::this_thread::sleep_for(std::chrono::duration<double>(1 + seconds));
  host.itf->CancelTask(id, TRUE);
  fs::remove(local);
  auto uploads = server.Uploads();
  for (int i = 0; i < 200 && (uploads.empty() || uploads[0].empty()); ++i) {  // the server's record comes last
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uploads = server.Uploads();
  }
  char label[96];
  std::snprintf(label, sizeof label, "upload   %s (%d KiB/s)", c.what, c.after / 1024);
  return PrintChange(label, uploads.empty() ? std::vector<RateSample>() : Slice(uploads[0], changedAt + 1,
                                                                                 changedAt + 1 + seconds),
                     c.after);
}

void RunLimits(Host& host, LoopbackServer& server, const fs::path& dir, double seconds) {
  g_itf = host.itf;
  std::printf("speed limits, every 8 s window of each attempt (target 0.85..1.15 of the limit):\n");
  bool ok = true;
  int tag = 0;
  for (int limit : {262144, 1048576}) {
    for (bool retry : {false, true}) {
      ok = LimitedDownload(host, server, limit, seconds, retry, false, ++tag) && ok;
      ok = LimitedUpload(host, server, dir, limit, seconds, retry, ++tag) && ok;
    }
  }
  ok = LimitedDownload(host, server, 262144, seconds, false, true, ++tag) && ok;
  std::printf("  %s\n", ok ? "all windows within 15 %" : "SOME WINDOWS OUTSIDE 15 %");
  g_goals.push_back({"speed limits, every 8 s window of each attempt", "within 15 % of the limit",
                     ok ? "all within" : "some outside", ok});

  std::printf("limits changed during a transfer, every 2 s window from 1 s after the change "
              "(target 0.85..1.15 of the new limit):\n");
  bool changed = true;
  for (const Change& c : kChanges) {
    changed = ChangedDownload(host, server, c, seconds / 2, ++tag) && changed;
    changed = ChangedUpload(host, server, dir, c, seconds / 2, ++tag) && changed;
  }
  g_goals.push_back({"limits changed mid-transfer, every 2 s window", "within 15 % of the limit",
                     changed ? "all within" : "some outside", changed});
}

// ---------------------------------------------------------------------------
// 3. Poll rounds

double PollRound(Host& host, int* listed) {
  auto t0 = Clock::now();
  std::string list = host.Call("get_tasks", "currentonly=true");
  int count = std::atoi(list.c_str() + list.find("count=") + 6);
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    std::string key = "&taskid" + std::to_string(i) + "=";
    pos = list.find(key, pos);
    int id = std::atoi(list.c_str() + pos + key.size());
    host.Call("get_taskstate", "taskid=" + std::to_string(id));
  }
  *listed = count;
  return Seconds(t0, Clock::now());
}

double TimeGetTasks(Host& host) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    host.Call("get_tasks", "currentonly=true");
    best = std::min(best, Seconds(t0, Clock::now()));
  }
  return best;
}

void RunPoll(Host& host, LoopbackServer& server, int tasks) {
  const int kRunning = 20;
  int first = -1;
  double small = 0;
  for (int i = 0; i < tasks; ++i) {
    std::wstring core = L"core" + std::to_wstring(i);
    int id = -1;
    host.itf->CreateTask(L"文档.doc", core.c_str(), L"", &id, 4, nullptr, nullptr);
    if (first < 0) first = id;
    if (i + 1 == tasks / 10) small = TimeGetTasks(host);
  }
  std::vector<int> running;
  std::wstring url = Utf8ToWide(server.Url("/data/1073741824"));
  for (int i = 0; i < kRunning; ++i) {
    int id = first + tasks - 1 - i;
    host.itf->SetSpeedLimit(id, 0, 32768);
    std::wstring fileid = L"poll" + std::to_wstring(i);
    host.itf->Download(id, url.c_str(), nullptr, nullptr, L"n", fileid.c_str(), 1);
    running.push_back(id);
  }
  double large = TimeGetTasks(host);
  std::vector<double> rounds;
  int listed = 0;
  for (int r = 0; r < 3; ++r) rounds.push_back(PollRound(host, &listed));
  std::sort(rounds.begin(), rounds.end());
  auto t0 = Clock::now();
  int busy = 0;
  for (int i = 0; i < 100; ++i) host.transport->IsBusy(&busy);
  double isBusy = Seconds(t0, Clock::now()) / 100;
  std::printf("poll round with %d tasks, %d running (get_tasks currentonly + get_taskstate each, over HTTP):\n",
              tasks, kRunning);
  std::printf("  %d tasks listed; median round %.1f ms (%.1f us per request)\n", listed, rounds[1] * 1e3,
              rounds[1] * 1e6 / (listed + 1));
  std::printf("  get_tasks alone: %d tasks %.2f ms, %d tasks %.2f ms, growth %.1f (linear: %.0f)\n", tasks / 10,
              small * 1e3, tasks, large * 1e3, large / small, 10.0);
  std::printf("  IsBusy with %d tasks: %.1f us (busy=%d)\n", tasks, isBusy * 1e6, busy);
  for (int id : running) host.itf->CancelTask(id, TRUE);
}

std::string Arg(int argc, char** argv, const std::string& key, const std::string& fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + key + "=", 0) == 0) return a.substr(key.size() + 3);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  long long mib = std::atoll(Arg(argc, argv, "mib", "256").c_str());
  double limitSeconds = std::atof(Arg(argc, argv, "limit-seconds", "12").c_str());
  int tasks = std::atoi(Arg(argc, argv, "tasks", "10000").c_str());
  std::string only = Arg(argc, argv, "only", "");
  int turns = std::max(5, std::atoi(Arg(argc, argv, "turns", "5").c_str()));
  PortRange ports;
  if (!PortRangeOption(argc, argv, &ports)) return std::fprintf(stderr, "--ports takes LOW-HIGH\n"), 2;

  fs::path dir = fs::temp_directory_path() / ("sh_transport_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "root");
  {
    LoopbackServer server(ports.low != 0 ? PortFrom(ports) : 0);
    {
      Host host(dir / "root", ports);
      if (only.empty() || only == "throughput") RunThroughput(host, server, dir, mib, turns);
      if (only.empty() || only == "limits") RunLimits(host, server, dir, limitSeconds);
    }
    if (only.empty() || only == "poll") {
      Host host(dir / "root", ports);  // a fresh task table
      RunPoll(host, server, tasks);
    }
  }
  fs::remove_all(dir);
  curl_global_cleanup();
  std::printf("goals:\n");
  for (const Goal& g : g_goals) {
    std::printf("  %-48s goal %-26s figure %-12s %s\n", g.what.c_str(), g.target.c_str(), g.figure.c_str(),
                g.holds ? "holds" : "misses");
  }
  return 0;
}
