// Pushes from several threads against a popping route caller: every notice
// comes out exactly once, each thread's notices in the order pushed, and the
// ids count without gaps or repeats. The queue's small bound makes pushers
// wait for the popper: a refused push takes no id.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "addin/netdisktray/netdisktray.h"
#include "platform/text.h"

TEST(NetDiskTrayThreadsTest, ConcurrentPushesAndPops) {
  CComPtr<IAddinModule> module;
  ASSERT_EQ(CreateNetDiskTray(&module), S_OK);
  CComPtr<INetDiskTray> tray;
  ASSERT_EQ(module.QueryInterface(&tray), S_OK);
  static_cast<CNetDiskTray*>(module.get())->SetQueueBounds(64, 1024);

  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::wstring text = std::to_wstring(t) + L":" + std::to_wstring(i);
        while (tray->PushMessage(text.c_str()) != S_OK) std::this_thread::yield();
        if (i % 100 == 0) tray->PushKeyed(t, text.c_str());
      }
    });
  }

  std::map<int, int> nextOf;  // thread -> next expected index
  std::vector<bool> seenId(kThreads * kEach, false);
  int popped = 0;
  int lastId = -1;
  while (popped < kThreads * kEach) {
    int id = -1;
    CComBSTR text;
    if (tray->PopMessage(&id, &text) != S_OK) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kThreads * kEach);
    EXPECT_FALSE(seenId[id]);
    seenId[id] = true;
    EXPECT_GT(id, lastId);  // oldest first
    lastId = id;
    std::string s = WideToUtf8(text.str());
    int t = std::stoi(s.substr(0, s.find(':')));
    int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_EQ(i, nextOf[t]++);
    ++popped;
  }
  for (auto& p : pushers) p.join();
  int id;
  CComBSTR text;
  EXPECT_EQ(tray->PopMessage(&id, &text), E_FAIL);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(tray->GetKeyed(t, &text), S_OK);
    EXPECT_EQ(text.str(), std::to_wstring(t) + L":1900");
  }
}
