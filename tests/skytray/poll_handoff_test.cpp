// A poll whose replies come back as texts (as the HTTP bridge gives them) is
// parsed and trimmed on the fetcher's own thread while the next request is
// out. What the collector ends up with must be exactly what the same poll
// gives when every reply is parsed at its call: the reference here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/skytray/tray_fakes.h"

using namespace trayfakes;

namespace {

constexpr int kTasks = 700;

// Long names, so that the poll's budget for names runs out part-way and the
// trims' running total decides which names are cut; a mix of states.
std::string StateReply(int i, int poll) {
  std::string id = "t" + std::to_string(i);
  std::string code = i % 7 == 3 ? "finish" : i % 13 == 6 ? "error" : "progress";
  std::string type = i % 17 == 2 ? "download" : "upload";
  std::string name = id + "-" + std::string(5000 + i % 5, 'a');
  return "code=" + code + "&taskid=" + id + "&name=" + name + "&descript=d%20%E4%B8%AD" + id + "&type=" + type +
         "&hidden=" + (i % 11 == 5 ? "true" : "false") + "&data=" + std::to_string(i % 120) +
         "&bytescurrent=" + std::to_string(1000 * poll + i) + "&bytestotal=" + std::to_string(100000) +
         "&junk=" + std::string(300, 'j');
}

struct PollResult {
  std::vector<std::vector<std::wstring>> rounds;  // each round's rows, as texts
  std::vector<std::wstring> calls;
  unsigned interval = 0;
  int textCalls = 0;
};

std::wstring Row(const TTaskInfo& t) {
  return t.TaskId + L"|" + t.State + L"|" + t.Name + L"|" + t.Description + L"|" + std::to_wstring(t.Percent) + L"|" +
         std::to_wstring(static_cast<int>(t.Direction)) + L"|" + std::to_wstring(t.BytesCurrent) + L"|" +
         std::to_wstring(t.BytesTotal) + L"|" + std::to_wstring(t.Speed) + L"|" + std::to_wstring(t.RemainingMs) +
         L"|" + std::to_wstring(t.StartTick) + L"|" + std::to_wstring(t.Tick);
}

PollResult PollTwice(bool textReplies, const std::wstring& failing = L"") {
  TrayHarness tray;
  std::string listing = "code=ok&count=" + std::to_string(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    listing += "&taskid" + std::to_string(i) + "=t" + std::to_string(i);
    tray.host.states[L"t" + std::to_wstring(i)] = {StateReply(i, 1), StateReply(i, 2)};
  }
  tray.host.listing = listing;
  if (!failing.empty()) tray.host.failState[failing] = SKY_E_CUT;
  tray.port->textReplies = textReplies;
  tray.mgr->Start();
  PollResult r;
  for (int round = 0; round < 2; ++round) {
    tray.ticks.now += 1000;
    tray.mgr->Timer()->Fire();
    r.rounds.emplace_back();
    for (int i = 0; i < tray.tasks->TaskCount(); ++i) r.rounds.back().push_back(Row(*tray.tasks->GetTask(i)));
  }
  r.calls = tray.port->calls;
  r.interval = tray.mgr->Timer()->Interval();
  r.textCalls = tray.port->textCalls;
  return r;
}

// Row by row, a differing row shown without its long name.
void ExpectSameRounds(const PollResult& got, const PollResult& ref) {
  ASSERT_EQ(got.rounds.size(), ref.rounds.size());
  auto shown = [](const std::wstring& row) { return WideToUtf8(row.substr(0, 12) + L"..." + row.substr(row.rfind(L"|d"))); };
  for (size_t i = 0; i < ref.rounds.size(); ++i) {
    ASSERT_EQ(got.rounds[i].size(), ref.rounds[i].size()) << "round " << i;
    for (size_t k = 0; k < ref.rounds[i].size(); ++k)
      ASSERT_TRUE(got.rounds[i][k] == ref.rounds[i][k])
          << "round " << i << ", row " << k << ": " << shown(got.rounds[i][k]) << " vs " << shown(ref.rounds[i][k]);
  }
}

TEST(PollHandoffTest, RepliesParsedBesideTheRequestsGiveTheSameRowsInTheSameOrder) {
  const PollResult ref = PollTwice(false);
  const PollResult got = PollTwice(true);
  ASSERT_EQ(ref.textCalls, 0);
  EXPECT_EQ(got.textCalls, 2 * kTasks);  // every state call went the text way
  // The fixture reaches the poll's name budget: both full and cut names.
  size_t full = 0, cut = 0;
  for (const std::wstring& row : ref.rounds[1]) {
    size_t name = row.find(L'|', row.find(L'|') + 1) + 1;
    size_t len = row.find(L'|', name) - name;
    full += len == TTaskInfoCollector::kMaxTextChars;
    cut += len == TTaskInfoCollector::kMaxShortChars;
  }
  EXPECT_GT(full, 100u);
  EXPECT_GT(cut, 50u);
  ExpectSameRounds(got, ref);
  EXPECT_EQ(got.calls, ref.calls);
  EXPECT_EQ(got.interval, 1000u);
}

TEST(PollHandoffTest, AFailedRequestInTheMiddleEndsThePollWhereTheParsedOneDoes) {
  const PollResult ref = PollTwice(false, L"t350");
  const PollResult got = PollTwice(true, L"t350");
  // Each round: the listing and the states up to the failed one, no further.
  ASSERT_EQ(ref.calls.size(), 2u * (1 + 351));
  EXPECT_EQ(ref.calls.back(), L"/transportfile/get_taskstate?t350");
  EXPECT_EQ(ref.interval, 10000u);
  EXPECT_GT(got.textCalls, 0);
  EXPECT_EQ(got.calls, ref.calls);
  EXPECT_EQ(got.interval, ref.interval);
  ExpectSameRounds(got, ref);
  EXPECT_FALSE(got.rounds[0].empty());  // the rows before the failure are kept
}

}  // namespace
