// Downloads, file reading, cancel and task state, end to end: the real
// skyhost signed in to the local storage service.
#include <unistd.h>

#include "download_fixture.h"

namespace {

using StorageDownload = StorageDownloadTest;

const std::string kDocument = "The harbour master's plan, second draft.\n" + std::string(3000, 'x');

TEST_F(StorageDownload, OverThreeMirrorsOfWhichTwoFailThenReadBack) {
  StartSignedIn();
  ASSERT_TRUE(svc_->SetOptions(R"({"mirrors": 1, "dead_mirrors": 2})"));
  const std::string id = svc_->AddFile(kUser, "plan.doc", ContainerOf(kDocument));
  ASSERT_FALSE(id.empty());

  const int task = Download(id, "&description=default:Opening");
  ASSERT_GE(task, 0) << last_;
  const std::string name = CacheName(id);
  EXPECT_EQ(WaitEnd(task), "code=finish&subcode=valid&data=\\FileCache\\" + name);
  EXPECT_EQ(MirrorRequests(id), 3u);  // two dead mirrors first, then the good one
  EXPECT_NE(CacheIndex().find(name), std::string::npos);

  // The finish data names the document, in the form and in the query.
  EXPECT_EQ(GetFile("%5CFileCache%5C" + name), kDocument);
  EXPECT_EQ(rawhttp::Get(port_, "/twstorage/get_file?filepath=%5CFileCache%5C" + name).body(), kDocument);

  // The transfer list shows the task with its shown description.
  const std::string listed = rawhttp::Post(port_, "/transportfile/get_taskstate", "taskid=" + std::to_string(task)).body();
  EXPECT_NE(listed.find("taskcoreid=" + id + "d"), std::string::npos) << listed;
  EXPECT_NE(listed.find("descript=Opening"), std::string::npos) << listed;

  // No decrypted copy was left anywhere in the cache folder.
  for (const auto& e : std::filesystem::directory_iterator(cacheDir())) {
    EXPECT_EQ(doctest::ReadFile(e.path().string()).find("harbour master"), std::string::npos) << e.path();
  }
}

// The container's digest is taken while the bytes arrive: a mirror that
// breaks off half way, after other bytes than the file's, counts for
// nothing once the next mirror sends the whole file.
TEST_F(StorageDownload, MirrorThatBreaksOffHalfWayLeavesNoTraceInTheCheck) {
  StartSignedIn();
  ASSERT_TRUE(svc_->SetOptions(R"({"mirrors": 2})"));
  // Random bytes stay larger than the check's hashing blocks once packed.
  const std::string document = doctest::RandomBytes(3 << 20, 21);
  const std::string container = ContainerOf(document);
  std::string stale = ContainerOf(document.substr(0, document.size() - 16) + std::string(16, 'x'));
  ASSERT_EQ(stale.size(), container.size());
  const std::string id = svc_->AddFile(kUser, "plan.doc", container);
  ASSERT_TRUE(svc_->Override("/m1/dl/" + id, R"({"body_b64": ")" + fakes::Base64Encode(stale) +
                                                 R"(", "close_after": )" + std::to_string(stale.size() / 2) + "}"));

  const int task = Download(id);
  ASSERT_GE(task, 0) << last_;
  EXPECT_EQ(WaitEnd(task), "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(id));
  EXPECT_EQ(MirrorRequests(id), 2u);
  EXPECT_TRUE(doctest::ReadFile((cacheDir() / CacheName(id)).string()) == container);
  EXPECT_TRUE(GetFile("%5CFileCache%5C" + CacheName(id)) == document);
}

TEST_F(StorageDownload, CurrentCachedCopyIsReusedUntilTheCacheIsOffOrTheServerChanges) {
  StartSignedIn();
  const std::string id = svc_->AddFile(kUser, "plan.doc", ContainerOf(kDocument));
  const std::string finished = "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(id);
  ASSERT_EQ(WaitEnd(Download(id)), finished);
  ASSERT_EQ(MirrorRequests(id), 1u);

  // Unchanged: finished at once, no transfer.
  const int reused = Download(id);
  ASSERT_GE(reused, 0) << last_;
  EXPECT_EQ(TaskState(reused), finished);
  EXPECT_EQ(MirrorRequests(id), 1u);

  ASSERT_EQ(Call("put_filecachestate", "enable=false"), "code=ok");
  EXPECT_EQ(WaitEnd(Download(id)), finished);
  EXPECT_EQ(MirrorRequests(id), 2u);
  ASSERT_EQ(Call("put_filecachestate", "enable=true"), "code=ok");

  ASSERT_TRUE(svc_->ChangeFile(id, R"({"touch": true})"));
  EXPECT_EQ(WaitEnd(Download(id)), finished);
  EXPECT_EQ(MirrorRequests(id), 3u);
  EXPECT_EQ(GetFile("%5CFileCache%5C" + CacheName(id)), kDocument);
  // The three transfers were reported, the reuse was not (the one sender
  // keeps the order, so its report would have come before the last two).
  EXPECT_EQ(Reports("report_transport", "t", "d", 3), 3u);
}

// What arrived decides the subcode; get_file then answers the document or
// "code=error".
TEST_F(StorageDownload, WhatArrivedDecidesSubcodeStateAndReply) {
  StartSignedIn();
  std::string container = ContainerOf(kDocument);
  std::string flipped = container;
  flipped[60] = static_cast<char>(flipped[60] ^ 1);
  std::string resized = container;  // right magic, a size that does not hold
  resized[39] = static_cast<char>(resized[39] + 1);

  const std::string zipPath = (dir_ / "doc.zip").string();
  doctest::WriteFile((dir_ / "inside.txt").string(), kDocument);
  ASSERT_EQ(doctest::RunTool({"7zz", "a", "-tzip", "-bd", zipPath, (dir_ / "inside.txt").string()}).exitCode, 0);
  const std::string zip = doctest::ReadFile(zipPath);
  std::string damaged7z = doctest::ReadFile((dir_ / "doc.7z").string());
  damaged7z[40] = static_cast<char>(damaged7z[40] ^ 0x55);  // inside the packed stream

  struct Case {
    const char* what;
    std::string bytes;
    std::string extra;     // download form
    std::string state;     // get_taskstate reply before its data
    bool kept;             // left in the cache folder
    std::string document;  // get_file reply
  };
  const Case cases[] = {
      {"container version 2", Wrap(doctest::ReadFile((dir_ / "doc.7z").string()), 2), "",
       "code=error&subcode=unsupportversion", false, "code=error"},
      {"flipped payload byte", flipped, "", "code=error&subcode=invalid", false, "code=error"},
      {"sizes that do not hold", resized, "", "code=error&subcode=invalid", false, "code=error"},
      {"hidden, flipped", flipped, "&showprogress=FALSE", "code=finish&subcode=invalid", false, "code=error"},
      {"ZIP document", Wrap(zip), "", "code=finish&subcode=valid", true, kDocument},
      {"raw document", kDocument, "", "code=finish&subcode=valid", true, kDocument},
      {"damaged 7z in a good container", Wrap(damaged7z), "", "code=finish&subcode=valid", true, "code=error"},
      {"damaged ZIP in a good container", Wrap(zip.substr(0, 40)), "", "code=finish&subcode=valid", true,
       "code=error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = svc_->AddFile(kUser, "plan.doc", c.bytes);
    const std::string name = CacheName(id);
    EXPECT_EQ(WaitEnd(Download(id, c.extra)), c.state + "&data=\\FileCache\\" + name);
    EXPECT_EQ(InCache(name), c.kept);
    EXPECT_EQ(CacheIndex().find(name) != std::string::npos, c.kept);
    EXPECT_EQ(GetFile("%5CFileCache%5C" + name), c.document);
  }
}

TEST_F(StorageDownload, GetFileReadsOnlyPlainDocumentNamesInTheCacheFolder) {
  StartSignedIn();
  const std::string id = svc_->AddFile(kUser, "plan.doc", kDocument);
  const std::string name = CacheName(id);
  ASSERT_EQ(WaitEnd(Download(id)), "code=finish&subcode=valid&data=\\FileCache\\" + name);
  for (const char* priv : {"users.ini", "tasklist.xml", "cache.txt", ".hidden"}) {
    if (!InCache(priv)) doctest::WriteFile((cacheDir() / priv).string(), "private");
  }
  doctest::WriteFile((root() / "cache.txt").string().append(".copy"), "x");
  std::filesystem::create_symlink(cacheDir() / name, cacheDir() / "link");
  std::filesystem::create_directory(cacheDir() / "folder");

  for (const std::string& path : std::vector<std::string>{"%5CFileCache%5Cusers.ini", "%5CFileCache%5CTASKLIST.XML", "%5CFileCache%5Ccache.txt",
        "%5CFileCache%5C.hidden", "%5CFileCache%5C..%5Ccache.txt", "%5CFileCache%5C..%5CFileCache%5C" + name,
        "%5CFileCache%5C..", "%5CFileCache%5C", "%5Cshcfg.ini", "%5C..%5Cuser%5Croot%5Cshcfg.ini",
        "%2FFileCache%2F" + name, "%5CFileCache%2F" + name, "FileCache%5C" + name, "%5CFileCache%5Clink",
        "%5CFileCache%5Cfolder", "%5CFileCache%5Cmissing", std::string()}) {
    EXPECT_EQ(GetFile(path), "code=error") << path;
  }
  EXPECT_EQ(Call("get_file"), "code=error");
  EXPECT_EQ(GetFile("%5CFileCache%5C" + name), kDocument);
}

TEST_F(StorageDownload, CancelByTaskIdAndByFileIdEndsTheWorkerFirst) {
  StartSignedIn();
  const std::string keep = svc_->AddFile(kUser, "kept.doc", kDocument);
  ASSERT_EQ(WaitEnd(Download(keep)), "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(keep));

  for (const bool byFileId : {false, true}) {
    SCOPED_TRACE(byFileId ? "by file id" : "by task id");
    const std::string id = svc_->AddFile(kUser, "slow.doc", std::string(1 << 20, 's'));
    // The mirror sends a little, then holds the connection.
    ASSERT_TRUE(svc_->Override("/m1/dl/" + id, R"({"body_size": 1048576, "stall_after": 4096})"));
    const int task = Download(id);
    ASSERT_GE(task, 0) << last_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (MirrorRequests(id) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(TaskState(task).compare(0, 13, "code=progress"), 0);

    EXPECT_EQ(Call("cancel_task", byFileId ? "fileid=" + id : "taskid=" + std::to_string(task)), "code=ok");
    // The worker has ended by the time the reply came.
    EXPECT_EQ(TaskState(task).compare(0, 11, "code=cancel"), 0) << TaskState(task);
    EXPECT_FALSE(InCache(CacheName(id)));
    for (const auto& e : std::filesystem::directory_iterator(cacheDir())) {
      EXPECT_EQ(e.path().filename().string().find(CacheName(id)), std::string::npos) << e.path();
    }
  }
  // Another document's cached copy was not touched.
  EXPECT_EQ(GetFile("%5CFileCache%5C" + CacheName(keep)), kDocument);
  // Every ended download is reported; a cancelled one is no error.
  EXPECT_EQ(Reports("report_transport", "t", "d", 3), 3u);
  EXPECT_EQ(Reports("report_error", "et", "downloadcannotfinish", 0), 0u);
}

TEST_F(StorageDownload, TaskRoutesAnswerTheirTables) {
  StartSignedIn();
  const std::string id = svc_->AddFile(kUser, "plan.doc", kDocument);
  const int ended = Download(id);
  ASSERT_EQ(WaitEnd(ended), "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(id));

  struct Case {
    const char* route;
    std::string form;
    const char* reply;
  };
  const Case cases[] = {
      {"cancel_task", "taskid=" + std::to_string(ended), "code=error"},  // its record is gone
      {"cancel_task", "taskid=999", "code=error"},
      {"cancel_task", "taskid=abc&fileid=" + id, "code=error"},  // must not mean task 0
      {"cancel_task", "taskid=&fileid=" + id, "code=error"},
      {"cancel_task", "taskid=99999999999", "code=error"},
      {"cancel_task", "fileid=" + id, "code=ok"},  // nothing runs: nothing to do
      {"cancel_task", "fileid=", "code=error"},
      {"cancel_task", "", "code=error"},
      {"get_taskstate", "", "code=error&data=no taskid."},
      {"get_taskstate", "taskid=abc", "code=error&data=no taskid."},
      {"get_taskstate", "taskid=0x1", "code=error&data=no taskid."},
      {"get_taskstate", "taskid=999", "code=error&data=no taskid."},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.route, c.form), c.reply) << c.route << " " << c.form;

  // Refusals of the download route itself.
  EXPECT_EQ(Call("download_file", "fileid=" + id), "code=error");
  EXPECT_EQ(Call("download_file", "filename=&fileid=" + id), "code=error");
  EXPECT_EQ(Call("download_file", "filename=a.doc&fileid=nosuchfile"), "code=error");  // NOTFOUND
  Call("logout");
  EXPECT_EQ(Call("download_file", "filename=plan.doc&fileid=" + id), "code=error&data=no login.");
}

}  // namespace

namespace {

// A newer server version opened while the user's save of the same file is
// still on its way: the pending save is kept as a backup (and a notice says
// where), the upload is cancelled, and the new version opens.
TEST_F(StorageDownload, OpeningANewerVersionDuringAnUploadKeepsThePendingSave) {
  StartSignedIn();
  const std::string id = svc_->AddFile(kUser, "plan.doc", ContainerOf("version one"));
  ASSERT_EQ(WaitEnd(Download(id)), "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(id));

  ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"action": "stall"})"));
  const std::string upload = rawhttp::Post(port_, "/twstorage/upload_file",
                                           "fileid=" + id + "&filename=plan.doc&username=" + kUser +
                                               std::string(1, '\0') + "my pending edit")
                                 .body();
  ASSERT_EQ(upload.rfind("code=ok&taskid=", 0), 0u) << upload;
  const int uploadTask = std::atoi(upload.c_str() + 15);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool posted = false;
  while (!posted && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : svc_->Requests()) posted = posted || r.path == "/s1/uploadex/";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(posted);

  ASSERT_TRUE(svc_->ChangeFile(id, R"({"data_b64": ")" + fakes::Base64Encode(ContainerOf("version two")) + "\"}"));
  const int download = Download(id);
  ASSERT_GE(download, 0) << last_;
  EXPECT_EQ(TaskState(uploadTask).rfind("code=cancel", 0), 0u) << TaskState(uploadTask);
  EXPECT_EQ(WaitEnd(download), "code=finish&subcode=valid&data=\\FileCache\\" + CacheName(id));
  EXPECT_EQ(GetFile("%5CFileCache%5C" + CacheName(id)), "version two");

  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "appdata" / "Tarnwell" / "suite6" / "backup")) {
    backups.push_back(doctest::ReadFile(e.path().string()));
  }
  EXPECT_EQ(backups, std::vector<std::string>{"my pending edit"});
  const std::string notice = rawhttp::Post(port_, "/netdisktray/popmessage", "").body();
  EXPECT_EQ(notice.rfind("code=ok&type=1&", 0), 0u) << notice;
  EXPECT_NE(notice.find("caption=%e4%b8%8b%e8%bd%bd%e6%96%87%e4%bb%b6"), std::string::npos) << notice;  // 下载文件
}

}  // namespace
