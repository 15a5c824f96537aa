// The notice collector (kind 1): once per poll it takes the oldest notice
// of skyhost's queue ("/netdisktray/popmessage") and opens a pop-up for it.
// An empty queue answers code "error": nothing to show. GUI thread only
// (Fetch runs on the executor's thread and touches nothing of the collector).
#pragma once

#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/skylink.h"

class TNotifyCollector : public TCollector {
 public:
  explicit TNotifyCollector(TCollectMgr* AMgr) : TCollector(AMgr) {}

  int Kind() const override { return 1; }
  void Start() override;
  void Stop() override;
  void Collect() override;
  void Fetch(TSkyFetcher& fetcher) override;

  CComPtr<ISkyCaller> Caller;  // null while stopped or without a root object
};
