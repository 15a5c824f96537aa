// The per-file-id turns that order work on one document (and, in a map of
// their own, the last steps of one file's uploads): a second holder of the
// same id waits, a holder of another id never does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "app/web/skyharbor/addin/twstorage/twstorage_doclocks.h"

namespace {

using namespace std::chrono_literals;

// Takes the turn of `id` on another thread; the future is ready once it
// has it, and the turn is let go at once.
std::future<void> TakeOnAnotherThread(CDocumentLocks& locks, const std::wstring& id) {
  return std::async(std::launch::async, [&locks, id] { CDocumentLocks::Turn turn(locks, id); });
}

TEST(DocumentTurns, OnlyTheSameFileIdWaits) {
  CDocumentLocks locks;
  CDocumentLocks other;  // a second map: its turns are apart from the first's
  std::optional<CDocumentLocks::Turn> held;
  held.emplace(locks, L"file-a");
  std::future<void> otherId = TakeOnAnotherThread(locks, L"file-b");
  std::future<void> otherMap = TakeOnAnotherThread(other, L"file-a");
  std::future<void> sameId = TakeOnAnotherThread(locks, L"file-a");
  const std::future_status otherIdState = otherId.wait_for(10s);
  const std::future_status otherMapState = otherMap.wait_for(10s);
  const std::future_status sameIdState = sameId.wait_for(200ms);
  held.reset();  // before any check: a waiter left behind would hang the test
  EXPECT_EQ(otherIdState, std::future_status::ready) << "another file id waited for a held turn";
  EXPECT_EQ(otherMapState, std::future_status::ready) << "the same id in another map waited";
  EXPECT_EQ(sameIdState, std::future_status::timeout) << "the same file id did not wait";
  EXPECT_EQ(sameId.wait_for(10s), std::future_status::ready);
  // Let go by every holder, the id's turn can be taken again.
  EXPECT_EQ(TakeOnAnotherThread(locks, L"file-a").wait_for(10s), std::future_status::ready);
}

}  // namespace
