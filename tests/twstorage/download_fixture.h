// The real skyhost signed in to the local storage service, for the
// download and task-route tests: documents are packed by 7zz and put in a
// container by the independent reference (openssl + hashlib).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "docformats/docformats_test_util.h"
#include "fakes/storage_service.h"
#include "storage_host_fixture.h"

class StorageDownloadTest : public StorageHostTest {
 protected:
  // The login's key text (pairs low digit first, as the client sends it).
  static constexpr const char* kKeyText = "0123456789abcdef0123456789abcdeffedcba9876543210fedcba9876543210";
  static constexpr const char* kUser = "alice";

  // Starts the service and skyhost and signs `user` in (alice, PUBLIC).
  void StartSignedIn(const std::string& type = "PUBLIC", const std::string& user = kUser) {
    fakes::StorageServiceOptions o;
    o.clientKey = "0a7f3e51c4b896d2e07a1f5c3b9d4e86";
    o.publicPassword = "BrunHelm-QZX";
    o.speedCheckWord = "Quillfeather";
    o.users = {user + ":pw"};
    svc_ = std::make_unique<fakes::LocalStorageService>(o);
    ASSERT_TRUE(svc_->ok()) << svc_->error();
    // No speed limits: the tests time nothing, but should not crawl.
    ASSERT_TRUE(svc_->SetOptions(R"({"default_limits": {"maxspeedtotalsend": 0, "maxspeedsinglesend": 0,
                                                   "maxspeedtotalrecv": 0, "maxspeedsinglerecv": 0}})"));
    env_["SKYHARBOR_DEBUG_SERVER_ROOT"] = svc_->ApiUrl();
    env_["SKYHARBOR_CA_BUNDLE"] = svc_->caFile();
    env_["SKYHARBOR_CLIENT_KEY"] = o.clientKey;
    env_["SKYHARBOR_PUBLIC_PASSWORD"] = o.publicPassword;
    env_["SKYHARBOR_SPEED_CHECK_WORD"] = o.speedCheckWord;
    env_["SKYHARBOR_SITE_HOST"] = svc_->SiteHost();
    env_["SKYHARBOR_STATS_HOST"] = svc_->StatsHost();
    Start();
    const std::string reply =
        Call("login", "username=" + user + "&password=pw&type=" + type + "&filekey=" + kKeyText);
    ASSERT_NE(reply.find("<Result>OK</Result>"), std::string::npos) << reply;
    ASSERT_EQ(Call("get_logininfo"), "code=ok&name=" + user + "&type=" + type);
  }

  // A 7z archive of `bytes` (entry `name`) made by 7zz, in a container.
  std::string ContainerOf(const std::string& bytes, const std::string& name = "doc.txt", int version = 1) {
    const std::string plain = (dir_ / name).string();
    const std::string archive = (dir_ / "doc.7z").string();
    const std::string container = (dir_ / "doc.container").string();
    doctest::WriteFile(plain, bytes);
    std::filesystem::remove(archive);
    auto r = doctest::RunTool({"7zz", "a", "-bd", "-y", archive, plain});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return Wrap(doctest::ReadFile(archive), version);
  }
  // `payload` as the container's plaintext.
  std::string Wrap(const std::string& payload, int version = 1) {
    const std::string plain = (dir_ / "payload.bin").string();
    const std::string container = (dir_ / "payload.container").string();
    doctest::WriteFile(plain, payload);
    auto r = doctest::RunTool({"python3", doctest::SourceDir() + "/reference_container.py", kKeyText, "-1",
                               std::to_string(version), plain, container});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return doctest::ReadFile(container);
  }

  // MD5 of the file id as UTF-16LE: the cache name (python's hashlib).
  static std::string CacheName(const std::string& fileId) {
    auto r = doctest::RunTool(
        {"python3", "-c", "import hashlib,sys;print(hashlib.md5(sys.argv[1].encode('utf-16-le')).hexdigest())", fileId});
    return r.output.substr(0, 32);
  }

  // The task id of a route's reply (-1 when the reply is not ok).
  static int TaskOf(const std::string& reply) {
    const std::string prefix = "code=ok&taskid=";
    return reply.compare(0, prefix.size(), prefix) == 0 ? std::atoi(reply.c_str() + prefix.size()) : -1;
  }
  // Starts a download; answers its task id.
  int Download(const std::string& fileId, const std::string& extra = "") {
    last_ = Call("download_file", "filename=plan.doc&fileid=" + fileId + extra);
    return TaskOf(last_);
  }
  std::string TaskState(int taskId) { return Call("get_taskstate", "taskid=" + std::to_string(taskId)); }
  // Polls the task state until it is no longer "progress", nor a download
  // whose file arrived and has no subcode yet: a hidden download is
  // reported as it stands, so it shows "finish" for the moment between its
  // last byte and the check that gives the subcode.
  std::string WaitEnd(int taskId, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = TaskState(taskId);
      if (state.compare(0, 13, "code=progress") != 0 && state.rfind("code=finish&data=\\FileCache\\", 0) != 0)
        return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return state;
  }
  std::string GetFile(const std::string& filepathForm) { return Call("get_file", "filepath=" + filepathForm); }
  // Requests for the download mirrors of `fileId` the service has seen.
  size_t MirrorRequests(const std::string& fileId) {
    size_t n = 0;
    for (const auto& r : svc_->Requests()) {
      if (r.path.size() > fileId.size() + 4 && r.path.find("/dl/" + fileId) != std::string::npos) ++n;
    }
    return n;
  }
  // Usage reports of kind `dm` ("report_error", "report_transport") whose
  // field `key` is `value`, once at least `atLeast` of them arrived (or 10 s).
  size_t Reports(const std::string& dm, const std::string& key, const std::string& value, size_t atLeast) {
    size_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      n = 0;
      const fakes::JsonValue all = svc_->Reports();
      for (size_t i = 0; i < all.size(); ++i) {
        const auto& fields = all[i]["fields"];
        if (fields["dm"].str() == "nrvonline/skyhost/" + dm && fields[key].str() == value) ++n;
      }
      if (n >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return n;
  }
  bool InCache(const std::string& name) const { return std::filesystem::exists(cacheDir() / name); }
  // cache.txt (UTF-16LE) as UTF-8.
  std::string CacheIndex() const {
    return WideToUtf8(Utf16LEToWide(doctest::ReadFile((root() / "cache.txt").string())));
  }

  std::unique_ptr<fakes::LocalStorageService> svc_;
  std::string last_;
};
