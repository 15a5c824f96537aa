// Uploads against a storage service that fails part way: it drops or stalls
// one of the seven calls of an upload (short time limits keep the stalls
// brief), and a document over the body cap. Every case must end clearly,
// keep the document (on the server, or as a container in the cache with its
// task in tasklist.xml) and leave nothing plain or partial in the cache.
#include <regex>

#include "upload_fixture.h"

namespace {

using namespace upload_test;

constexpr const char* kMarker = "Quayside ledger";

class StorageUploadBadPeer : public StorageUpload {
 protected:
  void SetUp() override {
    StorageUpload::SetUp();
    env_["SKYHARBOR_API_TIMEOUT_SECONDS"] = "2";
    env_["SKYHARBOR_STALL_TIMEOUT_S"] = "2";
    env_["SKYHARBOR_MAX_BODY_MB"] = "1";
  }
  // A file on the server, downloaded into the cache with its stamp: the
  // state before a user saves it again.
  std::string CachedServerFile(const std::string& name, const std::string& text) {
    const std::string id = svc_->AddFile(kUser, name, ContainerOf(text));
    EXPECT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u) << id;
    return id;
  }
  // Nothing but containers (32 hex digits) and the two lists in the cache
  // folder, and no document bytes in the clear anywhere in it.
  void ExpectNothingPlainInTheCache() {
    const std::regex digest("[0-9a-f]{32}");
    for (const auto& e : fs::directory_iterator(cacheDir())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(std::regex_match(name, digest) || name == "tasklist.xml" || name == "users.ini") << name;
      EXPECT_EQ(doctest::ReadFile(e.path().string()).find(kMarker), std::string::npos) << name;
    }
  }
};

// The seven calls of an upload of a file the server holds, in order, and
// the plan that makes the n-th request of a path fail. Every call is
// dropped once; a stall (the time limit) is tried where the code that
// makes the call differs: the route's call, a query and the registration
// on the transfer's worker. The transfer itself is only dropped: a stalled
// attempt is tried again the same way.
struct PeerCall {
  const char* what;
  const char* path;
  int hit;  // requests of `path` in one upload before the one that fails
  // The reply (start) or the task's final state; "finish" carries the file
  // id, and a transfer that was tried again keeps the subcode "retry".
  const char* end;
  bool kept;   // the upload waits in tasklist.xml; the server keeps the old version
  bool stall;  // also stalled
  bool lie;    // also answered "OK" in a reply cut short, and in one with status 500
};

const PeerCall kCalls[] = {
    {"version check before", "/zh-cn/i/2.0/files/get/", 0, "code=taskinitfailed&data=visit za2v error.&subcode=", true,
     false, false},
    {"upload servers", "/zh-cn/i/2.0/files/init/", 0, "code=taskinitfailed&data=visit za2v error.&subcode=", true,
     true, false},
    {"stamp for the cache", "/zh-cn/i/2.0/files/get/", 1, "code=finish&data=", false, false, false},
    {"transfer", "/s1/uploadex/", 0, "code=finish&subcode=retry&data=", false, false, false},
    {"version check after", "/zh-cn/i/2.0/files/get/", 2, "code=tasklaststepfailed&data=", true, true, false},
    {"registration", "/zh-cn/i/2.0/files/upload/", 0, "code=tasklaststepfailed&data=", true, true, true},
    {"stamp of the new id", "/zh-cn/i/2.0/files/get/", 3, "code=finish&data=", false, false, false},
};

TEST_F(StorageUploadBadPeer, AFailingCallEndsClearlyAndKeepsTheDocument) {
  StartSignedIn();
  int n = 0;
  for (const PeerCall& call : kCalls) {
    for (const std::string failure : {"drop", "stall", "cut", "status 500"}) {
      const bool stall = failure == "stall";
      if (stall && !call.stall) continue;
      if ((failure == "cut" || failure == "status 500") && !call.lie) continue;
      SCOPED_TRACE(std::string(failure) + " at " + call.what);
      const std::string name = "case" + std::to_string(++n) + ".doc";
      const std::string id = CachedServerFile(name, std::string("server copy of ") + call.what);
      const std::string before = svc_->FileBytes(id);
      std::string sequence = R"({"sequence": [)";
      for (int i = 0; i < call.hit; ++i) sequence += R"({"action": "service"}, )";
      const std::string okReply = R"(<?xml version=\"1.0\" encoding=\"UTF-8\"?><Ro2dav><Result>OK</Result>)"
                                  R"(<Files><File><Id>)" + id + R"(</Id></File></Files></Ro2dav>)";
      if (stall) {
        sequence += R"({"action": "stall", "stall_seconds": 5})";
      } else if (failure == "cut") {
        sequence += R"({"body": ")" + okReply.substr(0, okReply.find("</Result>")) + R"("})";
      } else if (failure == "status 500") {
        sequence += R"({"status": 500, "body": ")" + okReply + R"("})";
      } else {
        sequence += R"({"action": "reset", "read_body": true})";
      }
      sequence += R"(, {"action": "service"}]})";
      ASSERT_TRUE(svc_->Override(call.path, sequence));

      const std::string document =
          std::string(kMarker) + " saved while the " + call.what + " failed\n" + std::string(3000, 'q');
      const std::string reply = Upload("fileid=" + id + "&filename=" + name + "&username=alice", document);
      const int task = TaskOf(reply);
      const std::string end = task >= 0 ? WaitEnd(task, 20) : reply;
      ASSERT_TRUE(svc_->Override(call.path, "null"));

      const bool finish = std::string(call.end).rfind("code=finish", 0) == 0;
      EXPECT_EQ(end, call.end + (finish ? id : "")) << reply;
      const std::string cached = doctest::ReadFile((cacheDir() / CacheName(id)).string());
      EXPECT_EQ(OpenContainer(cached), name + ":" + document);
      EXPECT_EQ(TaskList().find("fileid=\"" + id + "\"") != std::string::npos, call.kept) << TaskList();
      if (call.kept) {
        EXPECT_EQ(svc_->FileBytes(id), before);
      } else {
        EXPECT_EQ(svc_->FileBytes(id), cached);
      }
      EXPECT_TRUE(Backups().empty());  // a failed call is no version conflict
    }
  }
  ExpectNothingPlainInTheCache();

  // A document over the body cap, with a length or sent in chunks, never
  // reaches the cache or the task list, not even the pending upload's.
  const std::string id = CachedServerFile("capped.doc", "server copy");
  ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/init/", R"({"action": "reset"})"));
  ASSERT_EQ(Upload("fileid=" + id + "&filename=capped.doc&username=alice", std::string(kMarker) + " pending").rfind(
                "code=taskinitfailed", 0),
            0u);
  const std::string cached = doctest::ReadFile((cacheDir() / CacheName(id)).string());
  const std::string list = TaskList();
  std::string body = "fileid=" + id + "&filename=capped.doc&username=alice";
  body += '\0';
  body += std::string(kMarker) + std::string((1 << 20) + 1, 'x');
  const auto withLength = rawhttp::Post(port_, "/twstorage/upload_file", body);
  EXPECT_EQ(withLength.status(), 413) << withLength.raw.substr(0, 200);
  const auto inChunks = rawhttp::PostChunked(port_, "/twstorage/upload_file", body);
  EXPECT_EQ(inChunks.status(), 413) << inChunks.raw.substr(0, 200);
  EXPECT_NE(inChunks.body().find("request body too large"), std::string::npos) << inChunks.raw.substr(0, 200);
  EXPECT_EQ(doctest::ReadFile((cacheDir() / CacheName(id)).string()), cached);
  EXPECT_EQ(TaskList(), list);
  ExpectNothingPlainInTheCache();
  Stop();
}

}  // namespace
