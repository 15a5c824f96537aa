// Service replies a download must survive, end to end: a clear final
// state, the earlier cached copy intact, the body never held in memory.
#include "download_fixture.h"

namespace {

using StorageDownloadBadInput = StorageDownloadTest;

const std::string kDocument = "The harbour master's plan, second draft.\n" + std::string(3000, 'x');

// Service replies the download must survive: a clear final state, the
// earlier cached copy intact.
TEST_F(StorageDownloadBadInput, BadServiceRepliesLeaveAClearStateAndTheCachedCopy) {
  StartSignedIn();
  const std::string id = svc_->AddFile(kUser, "plan.doc", ContainerOf(kDocument));
  const std::string name = CacheName(id);
  ASSERT_EQ(WaitEnd(Download(id)), "code=finish&subcode=valid&data=\\FileCache\\" + name);
  ASSERT_TRUE(svc_->ChangeFile(id, R"({"touch": true})"));

  const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><Ro2dav><Result>OK</Result><Files><File>)"
                           "<Id>" + id + "</Id><Modified>2030-01-01 00:00:00</Modified><Size>5</Size>";
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "<Download>" + svc_->DataUrl() + "/dead1/dl/" + id + "</Download>";
  struct Case {
    const char* what;
    std::string filesGet;  // scripted body of files/get, then the mirror plan ("" none)
    std::string mirror;
    std::string reply;     // download_file reply prefix
    std::string state;     // final state prefix ("" when no task is left running)
  };
  std::string deep = head;
  for (int i = 0; i < 400; ++i) deep += "<Download>";
  const Case cases[] = {
      {"400 levels deep", deep, "", "code=error&taskid=", "code=error"},
      {"no Download element", head + "</File></Files></Ro2dav>", "", "code=error&taskid=", "code=error"},
      {"not http", head + "<Download>file:///etc/passwd</Download></File></Files></Ro2dav>", "",
       "code=error&taskid=", "code=error"},
      {"a thousand dead mirrors", head + thousand + "</File></Files></Ro2dav>", "", "code=ok&taskid=",
       "code=error"},
      {"1 GB announced, the connection cut after 2000 bytes", "", R"({"body_size": 2000, "content_length": 1073741824})",
       "code=ok&taskid=", "code=error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.filesGet.empty()) {
      ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/get/",
                                 R"([{"action": "service"}, {"body_b64": ")" + fakes::Base64Encode(c.filesGet) +
                                     R"("}])"));
    } else {
      ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/get/", R"({"action": "service"})"));
    }
    if (!c.mirror.empty()) {
      ASSERT_TRUE(svc_->Override("/m1/dl/" + id, c.mirror));
    }
    const std::string reply = Call("download_file", "filename=plan.doc&fileid=" + id);
    EXPECT_EQ(reply.compare(0, c.reply.size(), c.reply), 0) << reply;
    const int task = std::atoi(reply.c_str() + reply.find("taskid=") + 7);
    EXPECT_EQ(WaitEnd(task, 60).compare(0, c.state.size(), c.state), 0) << TaskState(task);
    // The copy downloaded before is still there and still reads.
    EXPECT_EQ(GetFile("%5CFileCache%5C" + name), kDocument);
    svc_->Override("/m1/dl/" + id, "null");
  }
  // The two transfers that started and failed were reported; the starts
  // that failed before any transfer were not.
  EXPECT_EQ(Reports("report_error", "et", "downloadcannotfinish", 3), 2u);
}

}  // namespace
