// The tray's poll against a host that lists 3,000 running tasks with 18 KB
// descriptions (which once took the tray from 46 MB to 345 MB for good),
// names and other values:
// the process's peak resident memory over the polls stays within a bound,
// and it goes back once the listing is empty. Plain build only: sanitizers
// change what memory costs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/heap.h"
#include "tests/skytray/tray_fakes.h"

namespace {

// A figure of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Starts a new peak: VmHWM falls to the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(TrayMemoryTest, AHugeListingIsHeldWithinABoundAndGivenBack) {
  KeepLargeBlocksMapped();  // as skytray does at start
  trayfakes::TrayHarness tray;
  constexpr int kTasks = 3000;
  std::string listing = "code=ok&count=" + std::to_string(kTasks);
  for (int i = 0; i < kTasks; ++i) listing += "&taskid" + std::to_string(i) + "=" + std::to_string(i);
  const std::string description(18 * 1024, 'd');
  tray.port->script = [&](const std::wstring& route, const std::map<std::wstring, std::wstring>& in,
                          std::string* reply) -> HRESULT {
    if (route == L"/transportfile/get_tasks") {
      *reply = listing;
      return S_OK;
    }
    if (route != L"/transportfile/get_taskstate") return SKY_E_STATUS;
    const std::string id(in.at(L"taskid").begin(), in.at(L"taskid").end());
    // Names as long, every other value and key long too.
    *reply = "code=progress&taskid=" + id + "&name=" + description + "&type=upload" + description +
             "&data=40&bytescurrent=40&bytestotal=100&hidden=false&descript=" + description + "&more=" + description;
    return S_OK;
  };
  ASSERT_TRUE(tray.mgr->Start());
  const long startKiB = StatusKiB("VmRSS");
  ResetPeak();
  for (int i = 0; i < 2; ++i) {
    tray.ticks.now += 1000;
    tray.mgr->Timer()->Fire();
  }
  const long peakKiB = StatusKiB("VmHWM");
  ASSERT_EQ(tray.tasks->TaskCount(), kTasks);

  listing = "code=ok&count=0";
  tray.port->calls = {};  // the fake's log of calls is the test's memory, not the tray's
  tray.ticks.now += 1000;
  tray.mgr->Timer()->Fire();
  ASSERT_EQ(tray.tasks->TaskCount(), 0);
  const long afterKiB = StatusKiB("VmRSS");
  std::printf("resident memory: %ld MiB at start, peak %ld MiB over the polls, %ld MiB once the list is empty\n",
              startKiB / 1024, peakKiB / 1024, afterKiB / 1024);
  EXPECT_LT(peakKiB - startKiB, 40 * 1024) << "growth of the peak over two polls";
  EXPECT_LT(afterKiB - startKiB, 8 * 1024) << "held after the list emptied";
}

}  // namespace
