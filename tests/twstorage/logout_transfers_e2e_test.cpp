// Logout and shutdown with transfers under way: the running ones are
// cancelled and their workers have ended before the remote logout; what a
// PUBLIC session cached goes, what a PRIVATE one cached stays.
#include "download_fixture.h"

namespace {

const std::string kDocument = "Tide tables for the outer harbour.\n" + std::string(2000, 't');

class StorageLogoutTest : public StorageDownloadTest {
 protected:
  // A finished download in the cache and one held by its mirror.
  void CachedAndRunning(std::string* cachedId, int* runningTask) {
    *cachedId = svc_->AddFile(kUser, "kept.doc", kDocument);
    ASSERT_EQ(WaitEnd(Download(*cachedId)), "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(*cachedId));
    const std::string slow = svc_->AddFile(kUser, "slow.doc", std::string(1 << 20, 's'));
    ASSERT_TRUE(svc_->Override("/m1/dl/" + slow, R"({"body_size": 1048576, "stall_after": 4096})"));
    *runningTask = Download(slow);
    ASSERT_GE(*runningTask, 0) << last_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (MirrorRequests(slow) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(TaskState(*runningTask).compare(0, 13, "code=progress"), 0);
  }
};

TEST_F(StorageLogoutTest, PublicLogoutCancelsTransfersAndDropsTheUsersCache) {
  StartSignedIn();
  std::string cached;
  int running = -1;
  CachedAndRunning(&cached, &running);
  const std::string reply = Call("logout");
  EXPECT_NE(reply.find("<Result>OK</Result>"), std::string::npos) << reply;
  EXPECT_EQ(TaskState(running).compare(0, 11, "code=cancel"), 0) << TaskState(running);
  EXPECT_FALSE(InCache(CacheName(cached)));
  EXPECT_EQ(CacheIndex().find(CacheName(cached)), std::string::npos);
  EXPECT_EQ(svc_->Sessions().size(), 0u);
  // Nothing keeps skyhost busy any more.
  Stop();
}

TEST_F(StorageLogoutTest, PrivateLogoutAndShutdownKeepTheCache) {
  StartSignedIn();
  ASSERT_NE(Call("login", std::string("username=") + kUser + "&password=pw&type=PRIVATE&filekey=" + kKeyText)
                .find("<Result>OK</Result>"),
            std::string::npos);
  std::string cached;
  int running = -1;
  CachedAndRunning(&cached, &running);
  // Shutdown with a transfer under way ends it and keeps the session.
  Stop();
  EXPECT_TRUE(InCache(CacheName(cached)));
  EXPECT_TRUE(std::filesystem::exists(cacheDir() / "users.ini"));

  Start();  // logs in again by itself
  ASSERT_EQ(Call("get_logininfo"), std::string("code=ok&name=") + kUser + "&type=PRIVATE");
  EXPECT_NE(Call("logout").find("<Result>OK</Result>"), std::string::npos);
  EXPECT_TRUE(InCache(CacheName(cached)));
  EXPECT_NE(CacheIndex().find(CacheName(cached)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(cacheDir() / "users.ini"));
}

}  // namespace
