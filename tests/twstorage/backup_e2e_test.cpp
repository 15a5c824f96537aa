// Edits that meet a newer server version while the backup folder cannot
// take their copy: the real skyhost against the local storage service,
// killed and started again. What counts is that the edit's bytes can still
// be had (its container opened with openssl and 7zz, the backup file, the
// server's copy), not only what a state word says.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "upload_fixture.h"

namespace {

using namespace upload_test;

struct BadFolder {
  const char* name;
  // Puts the fault in place of the backup folder `folder`.
  std::function<void(const fs::path& folder, const fs::path& scratch)> make;
};

const BadFolder kBadFolders[] = {
    {"FileInItsPlace", [](const fs::path& f, const fs::path&) { doctest::WriteFile(f.string(), "not a folder"); }},
    {"LinkToAFolder",
     [](const fs::path& f, const fs::path& scratch) {
       fs::create_directories(scratch / "elsewhere");
       fs::create_directory_symlink(scratch / "elsewhere", f);
     }},
    {"DanglingLink", [](const fs::path& f, const fs::path& scratch) { fs::create_symlink(scratch / "none", f); }},
    {"ReadOnlyFolder",
     [](const fs::path& f, const fs::path&) {
       fs::create_directories(f);
       chmod(f.c_str(), 0500);
     }},
};

void PrintTo(const BadFolder& fault, std::ostream* os) { *os << fault.name; }

class BackupFolderFault : public StorageUpload, public ::testing::WithParamInterface<BadFolder> {
 protected:
  fs::path BackupFolder() const { return dir_ / "appdata" / "Tarnwell" / "suite6" / "backup"; }
  void Break() {
    if (std::string(GetParam().name) == "ReadOnlyFolder" && geteuid() == 0)
      GTEST_SKIP() << "root writes into a read-only folder";
    fs::create_directories(BackupFolder().parent_path());
    GetParam().make(BackupFolder(), dir_);
  }
  void Mend() {
    chmod(BackupFolder().c_str(), 0700);
    if (!fs::is_directory(fs::symlink_status(BackupFolder()))) fs::remove(BackupFolder());
  }
  // The document the cached container of `fileId` holds.
  std::string Cached(const std::string& fileId) {
    return OpenContainer(doctest::ReadFile((cacheDir() / CacheName(fileId)).string()));
  }
  bool Listed(const std::string& fileId) { return TaskList().find("fileid=\"" + fileId + "\"") != std::string::npos; }
  void KillAndRestart() {
    host_->Signal(SIGKILL);
    host_->WaitExit(std::chrono::seconds(10));
    host_.reset();
    Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Call("get_logininfo") != "code=ok&name=alice&type=PRIVATE" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(Call("get_logininfo"), "code=ok&name=alice&type=PRIVATE");
  }
  std::string BackupText() {
    const auto backups = Backups();
    return backups.size() == 1 ? doctest::ReadFile(backups[0].string()) : "<" + std::to_string(backups.size()) + ">";
  }
};

// A download of a file whose edit is still uploading, after someone stored
// a newer version: the edit keeps its upload and its container until its
// copy is written, across kill -9 and the PRIVATE resumption; once the
// folder is mended the next download writes the copy and goes on.
TEST_P(BackupFolderFault, DownloadOverARunningEditWaitsForItsCopy) {
  StartSignedIn("PRIVATE");
  ASSERT_TRUE(svc_->SetOptions(R"({"upload_servers": 0, "dead_upload_servers": 1})"));  // the upload keeps trying
  const std::string id = svc_->AddFile(kUser, "plan.doc", ContainerOf("server v1"));
  ASSERT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u);
  Break();
  if (IsSkipped()) return;
  const int task = TaskOf(Upload("fileid=" + id + "&filename=plan.doc&username=alice", "my edit"));
  ASSERT_GE(task, 0);
  ASSERT_TRUE(svc_->ChangeFile(id, R"({"touch": true})"));

  EXPECT_EQ(Call("download_file", "filename=plan.doc&fileid=" + id), "code=error&data=backup copy not written.");
  EXPECT_EQ(TaskState(task).rfind("code=progress", 0), 0u) << TaskState(task);
  EXPECT_TRUE(Listed(id)) << TaskList();
  EXPECT_EQ(Cached(id), "plan.doc:my edit");
  EXPECT_NE(LogText().find("Backup of 'plan.doc' not written"), std::string::npos);

  KillAndRestart();  // the resumption meets the newer version and cannot copy either
  EXPECT_TRUE(Listed(id)) << TaskList();
  EXPECT_EQ(Cached(id), "plan.doc:my edit");
  // Only pending now, and still not overwritten.
  EXPECT_EQ(Call("download_file", "filename=plan.doc&fileid=" + id), "code=error&data=backup copy not written.");
  EXPECT_EQ(Cached(id), "plan.doc:my edit");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere") && !fs::is_empty(dir_ / "elsewhere"));

  Mend();
  const int download = Download(id);
  ASSERT_GE(download, 0) << last_;
  EXPECT_EQ(WaitEnd(download).rfind("code=finish&subcode=valid", 0), 0u);
  EXPECT_EQ(BackupText(), "my edit");
  EXPECT_FALSE(Listed(id)) << TaskList();
  EXPECT_EQ(GetFile("%5CFileCache%5C" + CacheName(id)), "server v1");
}

// The same fault before the upload and after its transfer: the upload is
// refused or ends failed, never as a conflict, and stays listed with its
// container; the next PRIVATE start after the folder is mended writes the
// copy and only then drops the upload.
TEST_P(BackupFolderFault, ConflictBeforeAndAfterTheTransferKeepsTheEdit) {
  StartSignedIn("PRIVATE");
  const std::string before = svc_->AddFile(kUser, "before.doc", ContainerOf("b v1"));
  const std::string after = svc_->AddFile(kUser, "after.doc", ContainerOf("a v1"));
  for (const std::string& id : {before, after})
    ASSERT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u);
  Break();
  if (IsSkipped()) return;

  ASSERT_TRUE(svc_->ChangeFile(before, R"({"touch": true})"));
  EXPECT_EQ(Upload("fileid=" + before + "&filename=before.doc&username=alice", "edit before"),
            "code=taskinitfailed&data=backup copy not written.&subcode=");
  EXPECT_TRUE(Listed(before));
  EXPECT_EQ(Cached(before), "before.doc:edit before");

  ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"sequence": [{"action": "service", "delay_ms": 1500}]})"));
  const int task = TaskOf(Upload("fileid=" + after + "&filename=after.doc&username=alice", "edit after"));
  ASSERT_GE(task, 0);
  ASSERT_TRUE(svc_->ChangeFile(after, R"({"touch": true})"));
  EXPECT_EQ(WaitEnd(task), "code=tasklaststepfailed&data=");
  EXPECT_TRUE(Listed(after));
  EXPECT_EQ(Cached(after), "after.doc:edit after");
  EXPECT_EQ(Notice().rfind("code=error", 0), 0u);  // nothing announced

  KillAndRestart();
  EXPECT_TRUE(Listed(before) && Listed(after)) << TaskList();
  // A PRIVATE login with the file cache off resumes them again; a dropped
  // upload would take its container with it.
  ASSERT_EQ(Call("put_filecachestate", "enable=false"), "code=ok");
  ASSERT_NE(Call("login", std::string("username=alice&password=pw&type=PRIVATE&filekey=") + kKeyText)
                .find("<Result>OK</Result>"),
            std::string::npos);
  EXPECT_TRUE(Listed(before) && Listed(after)) << TaskList();
  EXPECT_EQ(Cached(before), "before.doc:edit before");
  EXPECT_EQ(Cached(after), "after.doc:edit after");
  Mend();
  KillAndRestart();
  EXPECT_FALSE(Listed(before) || Listed(after)) << TaskList();
  std::set<std::string> contents;
  for (const auto& b : Backups()) contents.insert(doctest::ReadFile(b.string()));
  EXPECT_EQ(contents, (std::set<std::string>{"edit before", "edit after"}));
  EXPECT_EQ(OpenContainer(svc_->FileBytes(after)), "doc.txt:a v1");  // never overwritten
}

INSTANTIATE_TEST_SUITE_P(Faults, BackupFolderFault, ::testing::ValuesIn(kBadFolders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
