// Uploads end to end: the real skyhost signed in to the local storage
// service. What reaches the upload server is opened with openssl and 7zz.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "upload_fixture.h"

namespace {

using namespace upload_test;

// Follows one save from the route to the service and back to the cache. The save is sent under the
// id new-1, and the finished state carries a different one, the server's; from there on the checks
// use the server's id. Clearing the requests after signing in makes the recorded calls start with
// the upload's first.
TEST_F(StorageUpload, FirstSaveMakesSevenCallsAndArrivesPackedAndEncrypted) {
  StartSignedIn();
  svc_->ClearRequests();
  const std::string reply = Upload("fileid=new-1&filename=plan%20A.doc&username=alice&tags=t1&description=default:Saving");
  const int task = TaskOf(reply);
  ASSERT_GE(task, 0) << reply;
  const std::string state = WaitEnd(task);
  ASSERT_EQ(state.rfind("code=finish&data=", 0), 0u) << state;
  const std::string newId = state.substr(std::strlen("code=finish&data="));
  ASSERT_FALSE(newId.empty());

  // The order is asserted before the indexing below relies on it: 0 is the version check before
  // the transfer, 1 asks for upload servers, 2 reads the stamp for the cache, 3 is the transfer, 4
  // the version check after it, 5 the registration and 6 the stamp of the new id. A call added or
  // dropped shifts these numbers.
  const auto reqs = StorageRequests();
  std::vector<std::string> paths;
  for (const auto& r : reqs) paths.push_back(r.path);
  const std::vector<std::string> expected = {"/zh-cn/i/2.0/files/get/", "/zh-cn/i/2.0/files/init/",
                                             "/zh-cn/i/2.0/files/get/", "/s1/uploadex/",
                                             "/zh-cn/i/2.0/files/get/", "/zh-cn/i/2.0/files/upload/",
                                             "/zh-cn/i/2.0/files/get/"};
  ASSERT_EQ(paths, expected);
  const std::string container = svc_->FileBytes(newId);
  // The digest comes from md5sum, so it does not lean on the code under test. The container is
  // binary and a NUL would cut a command argument short, hence the trip through base64; "$0" is
  // the first argument after the script. The substr drops the newline that cut prints after the 32
  // digits.
  const std::string md5 = doctest::RunTool({"sh", "-c", "printf %s \"$0\" | base64 -d | md5sum | cut -c1-32",
                                            fakes::Base64Encode(container)}).output.substr(0, 32);
  const std::string size = std::to_string(container.size());
  EXPECT_EQ(reqs[0].body, "id=new-1&company=tarnwell");
  // filesize and md5 describe the packed container, not the document; the document's own length is
  // sent later, as originalsize in the registration. The encoding turns the dot into %2e as well,
  // so "plan A.doc" travels as plan%20A%2edoc.
  EXPECT_EQ(reqs[1].body, "username=alice&parent=&filename=plan%20A%2edoc&filesize=" + size + "&md5=" + md5 +
                              "&company=tarnwell");
  EXPECT_EQ(reqs[3].Arg("ku"), "alice");
  // With an Expect header an HTTP client may hold its body back until the server answers 100
  // Continue; the transfer has to go out without that wait.
  EXPECT_FALSE(reqs[3].HasHeader("Expect"));
  EXPECT_EQ(reqs[3].Header("Client-Key"), "pc-0a7f3e51c4b896d2e07a1f5c3b9d4e86");
  std::map<std::string, std::string> parts;
  for (const auto& p : reqs[3].parts) parts[p.name] = p.data;
  EXPECT_EQ(parts["username"], "alice");
  // The name is percent-encoded inside the multipart field too, although a multipart part would
  // not need it.
  EXPECT_EQ(parts["filename"], "plan%20A%2edoc");
  EXPECT_EQ(parts["NOP"], "na");
  EXPECT_EQ(parts["filesize"], size);
  EXPECT_EQ(parts["md5"], md5);
  EXPECT_EQ(parts["company"], "tarnwell");
  EXPECT_EQ(parts["file"], container);
  EXPECT_EQ(OpenContainer(parts["file"]), "plan A.doc:" + kDocument);
  const std::string upload = reqs[5].body;
  // A prefix match that stops at "signature=", which leaves the signature's value unchecked while
  // fixing the order of the fields before it.
  EXPECT_EQ(upload.rfind("username=alice&filename=plan%20A%2edoc&filesize=" + size + "&originalsize=" +
                             std::to_string(kDocument.size()) + "&md5=" + md5 + "&signature=",
                         0),
            0u)
      << upload;
  // Ends at the colon because the port differs from run to run; the next check picks up behind it
  // at "/s1".
  EXPECT_NE(upload.find("&fileserver=http:%2f%2f127%2e0%2e0%2e1:"), std::string::npos) << upload;
  EXPECT_NE(upload.find("%2fs1&tags=t1&protection=YES&sharing=PRIVATE&publicpassword=BrunHelm-QZX&domain=NORMAL&"
                        "company=tarnwell"),
            std::string::npos)
      << upload;  // a "default:" description is only shown, never sent
  EXPECT_EQ(reqs[6].body, "id=" + newId + "&company=tarnwell");

  // The container moved to the new id's name; nothing plain anywhere.
  EXPECT_FALSE(InCache(CacheName("new-1")));
  // Byte for byte what the server stored, so the cached copy and the server's version agree under
  // the new id.
  EXPECT_EQ(doctest::ReadFile((cacheDir() / CacheName(newId)).string()), container);
  EXPECT_NE(CacheIndex().find(CacheName(newId)), std::string::npos);
  for (const auto& e : fs::directory_iterator(cacheDir()))
    EXPECT_EQ(doctest::ReadFile(e.path().string()).find("harbour board"), std::string::npos) << e.path();
  EXPECT_EQ(TaskList().find("new-1"), std::string::npos) << TaskList();
  // The final state can still be asked for after WaitEnd has returned it.
  EXPECT_NE(Call("get_taskstate", "taskid=" + std::to_string(task)).find("code=finish"), std::string::npos);
}

// Provokes the conflict twice: first at the version check before the transfer, where the route
// itself answers and no task starts, then at the check after it, where a running task ends with
// the conflict and the file id as its data.
TEST_F(StorageUpload, NewerServerVersionBeforeAndAfterTheTransferIsKeptAsABackup) {
  StartSignedIn();
  // The download leaves both the container and its version stamp in the cache. The later version
  // check needs that stamp to tell that the server has moved on.
  const std::string id = svc_->AddFile(kUser, "plan.doc", ContainerOf("server v1"));
  ASSERT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u);

  // Before: someone stored a newer version since our copy was cached.
  ASSERT_TRUE(svc_->ChangeFile(id, R"({"touch": true})"));
  EXPECT_EQ(Upload("fileid=" + id + "&filename=plan.doc&username=alice"),
            "code=fileversionconflict&data=Upload File Version Conflict.");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  // The backup is the document being saved, under a dated name, 0600.
  EXPECT_EQ(doctest::ReadFile(backups[0].string()), kDocument);
  EXPECT_EQ(backups[0].filename().string().rfind("plan(", 0), 0u);
  EXPECT_EQ(backups[0].extension(), ".doc");
  struct stat st {};
  ASSERT_EQ(stat(backups[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string notice = Notice();
  EXPECT_EQ(notice.rfind("code=ok&type=1&popupmode=blend&showtime=36000000&caption=%e4%b8%8a%e4%bc%a0%e6%96%87%e4%bb%b6&content=", 0), 0u) << notice;
  EXPECT_NE(notice.find("&height=210&width=300&filelocal=" + std::string("%2f")), std::string::npos) << notice;
  EXPECT_EQ(TaskList().find("fileid=\"" + id + "\""), std::string::npos);

  // After: the server changes while our transfer is held at the upload server.
  ASSERT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u);
  // Holds the transfer for 1.5 seconds. Upload has answered with a task by then, so the first
  // version check is past, and the touch below has to land inside this window for the second check
  // to find it.
  ASSERT_TRUE(svc_->Override("/s1/uploadex/", R"({"sequence": [{"action": "service", "delay_ms": 1500}]})"));
  const int task = TaskOf(Upload("fileid=" + id + "&filename=plan.doc&username=alice", "my edit"));
  ASSERT_GE(task, 0);
  ASSERT_TRUE(svc_->ChangeFile(id, R"({"touch": true})"));
  EXPECT_EQ(WaitEnd(task), "code=fileversionconflict&data=" + id);
  backups = Backups();
  ASSERT_EQ(backups.size(), 2u);  // a second copy never replaces the first
  // Directory order is not fixed, so the two backups are compared as a set of contents rather than
  // by position.
  std::set<std::string> contents;
  for (const auto& b : backups) contents.insert(doctest::ReadFile(b.string()));
  EXPECT_EQ(contents, (std::set<std::string>{kDocument, "my edit"}));
  // The touch changed the version but not the bytes. A container written by one of the uploads
  // would open as "plan.doc:", not "doc.txt:".
  EXPECT_EQ(OpenContainer(svc_->FileBytes(id)), "doc.txt:server v1");  // never overwritten
  EXPECT_EQ(TaskList().find("fileid=\"" + id + "\""), std::string::npos);
}

// The document's name goes into the notice's HTML as text, never as markup.
TEST_F(StorageUpload, TheConflictNoticeEscapesTheDocumentName) {
  StartSignedIn();
  const std::string name = "a&b <img src=x onerror=alert(1)> \"q\".doc";
  std::string formName;
  for (unsigned char c : name) {
    // Room for '%', two hex digits and the closing NUL. The unsigned char keeps the value within 0
    // to 255, which two digits can hold and std::isalnum requires. '&' becomes %26; sent raw, it
    // would end the filename variable.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    formName += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  const std::string id = svc_->AddFile(kUser, name, ContainerOf("server v1"));
  ASSERT_EQ(WaitEnd(Download(id)).rfind("code=finish&subcode=valid", 0), 0u);
  ASSERT_TRUE(svc_->ChangeFile(id, R"({"touch": true})"));
  ASSERT_EQ(Upload("fileid=" + id + "&filename=" + formName + "&username=alice").rfind("code=fileversionconflict", 0), 0u);
  const std::string notice = Notice();
  // The content travels percent-encoded: "&" as %26, "<" as %3c, blanks as %20.
  const size_t from = notice.find("&content=") + 9;
  // The 9 added above is the length of "&content=", so the slice begins at the first character of
  // the content and ends before "&height=".
  const std::string content = notice.substr(from, notice.find("&height=") - from);
  // Two layers, applied in this order: '<' becomes the entity &lt; and its '&' is then encoded,
  // giving %26lt;. In the same way '=' ends as %3d and the dot as %2e, while ';' and the
  // parentheses pass unchanged.
  EXPECT_NE(content.find("a%26amp;b%20%26lt;img%20src%3dx%20onerror%3dalert(1)%26gt;%20%26quot;q%26quot;%2edoc"),
            std::string::npos)
      << content;
  // A '<' that skipped the HTML escaping would show up as %3c right before img.
  EXPECT_EQ(content.find("%3cimg"), std::string::npos) << content;
}

TEST_F(StorageUpload, NoSpaceAnswersTheWordAndShowsANoticeOnlyForShownUploads) {
  StartSignedIn();
  // The packed container is far over ten bytes, so the service refuses the upload for lack of
  // room.
  ASSERT_TRUE(svc_->AddUser(kUser, "pw", 10));  // a quota of ten bytes
  EXPECT_EQ(Upload("fileid=n1&filename=big.doc&username=alice"),
            "code=error&data=visit za2v error.&subcode=NOSPACE");
  const std::string notice = Notice();
  EXPECT_EQ(notice.rfind("code=ok&popupmode=blend&showtime=36000000&caption=", 0), 0u) << notice;
  EXPECT_NE(notice.find("&height=150&width=280"), std::string::npos) << notice;
  EXPECT_NE(notice.find("big%2edoc"), std::string::npos) << notice;
  EXPECT_EQ(Upload("fileid=n2&filename=big.doc&username=alice&showprogress=FALSE"),
            "code=error&data=visit za2v error.&subcode=NOSPACE");
  // An answer of code=error means no notice is waiting. It also shows that the earlier Notice()
  // call took the first one away, since that one would otherwise turn up here.
  EXPECT_EQ(Notice().rfind("code=error", 0), 0u);
  // The same word in another spelling. It counts as an ordinary failed start: the code is
  // taskinitfailed instead of error, and no notice appears although progress is shown.
  ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/init/", R"({"result": "NoSpace"})"));
  EXPECT_EQ(Upload("fileid=n3&filename=big.doc&username=alice"),
            "code=taskinitfailed&data=visit za2v error.&subcode=NoSpace");
  EXPECT_EQ(Notice().rfind("code=error", 0), 0u);
  // The start failed, the upload stays listed for the next login.
  EXPECT_NE(TaskList().find("fileid=\"n1\""), std::string::npos);
}

// The transfer succeeds and the registration behind it is refused. The service's word comes back
// as the subcode, and data stays empty because no new id was given out.
TEST_F(StorageUpload, FailedLastStepKeepsTheTaskAndSendsBothReports) {
  StartSignedIn();
  ASSERT_TRUE(svc_->Override("/zh-cn/i/2.0/files/upload/", R"({"result": "BADSIGNATURE"})"));
  const int task = TaskOf(Upload("fileid=ls-1&filename=a.doc&username=alice"));
  ASSERT_GE(task, 0);
  EXPECT_EQ(WaitEnd(task), "code=tasklaststepfailed&subcode=BADSIGNATURE&data=");
  EXPECT_NE(TaskList().find("fileid=\"ls-1\""), std::string::npos);
  // The listed task needs its container to be started again, so the two have to be kept together.
  EXPECT_TRUE(InCache(CacheName("ls-1")));
  bool error = false, transfer = false;
  // The reports are searched without regard to their order: one with et "uploadlaststep" for the
  // error and one with t "u" for the transfer.
  const auto reports = svc_->Reports(3, 10000);
  for (const auto& r : reports.items()) {
    const auto& f = r["fields"];
    if (f["et"].str() == "uploadlaststep") error = true;
    if (f["t"].str() == "u") transfer = true;
  }
  EXPECT_TRUE(error);
  EXPECT_TRUE(transfer);
}

TEST_F(StorageUpload, BadRequestsAnswerClearlyAndLeaveTheCacheAndTaskListAlone) {
  StartSignedIn();
  // With no working upload server the transfer cannot complete, so "keep" stays in the cache and
  // in the list as a fixed state to compare against.
  ASSERT_TRUE(svc_->SetOptions(R"({"upload_servers": 0, "dead_upload_servers": 1})"));
  ASSERT_GE(TaskOf(Upload("fileid=keep&filename=a.doc&username=alice")), 0);  // pending for good
  const std::string cached = doctest::ReadFile((cacheDir() / CacheName("keep")).string());
  const std::string list = TaskList();
  ASSERT_FALSE(cached.empty());
  // Takes a string_view because the bodies contain NULs: the sv literal carries its full length,
  // while a plain const char* would end at the first NUL and turn the second case into an empty
  // body.
  auto B = [](std::string_view text) { return std::string(text); };
  using namespace std::string_view_literals;
  // The form ends at the first NUL and the document follows it. The cases cover an empty form, a
  // missing username, an empty file id, and names or users that are bad once decoded: "..", a
  // slash, '&' and '='. In these literals "\0" must not be followed by an octal digit, which would
  // become part of the escape.
  const std::string cases[] = {
      B("fileid=keep&filename=a.doc&username=alice"sv),  // no NUL
      B("\0fileid=keep&filename=a.doc&username=alice"sv),
      B("fileid=keep&filename=a.doc\0&username=alice"sv),  // a variable after the NUL is document
      B("fileid=keep&filename=a.doc\0"sv),
      B("fileid=&filename=a.doc&username=alice\0x"sv),
      B("fileid=keep&filename=..&username=alice\0x"sv),
      B("fileid=keep&filename=a%2Fb.doc&username=alice\0x"sv),
      B("fileid=keep&filename=a.doc&username=a%26b\0x"sv),
      B("fileid=keep&filename=a.doc&username=a%3Db\0x"sv),
  };
  // Posted raw rather than through Upload, so that the place of the NUL is under the test's
  // control.
  for (const std::string& body : cases) {
    EXPECT_EQ(rawhttp::Post(port_, "/twstorage/upload_file", body).body(), "code=error&data=param error.") << body;
  }
  // Several cases name the pending file id "keep"; a body refused too late would have replaced its
  // container or changed its task.
  EXPECT_EQ(doctest::ReadFile((cacheDir() / CacheName("keep")).string()), cached);
  EXPECT_EQ(TaskList(), list);

  // A file id that is a path only ever names a digest in the cache folder;
  // an empty document is a document.
  ASSERT_GE(TaskOf(Upload("fileid=..%2F..%2Fescape&filename=e.doc&username=alice", "")), 0);
  EXPECT_TRUE(InCache(CacheName("../../escape")));
  EXPECT_FALSE(fs::exists(root().parent_path() / "escape"));
  for (const auto& e : fs::directory_iterator(cacheDir())) {
    // A cache name is an MD5 in hex, 32 characters whatever the id holds, which is why the slashes
    // and dots of "../../escape" cannot reach the file system.
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.size() == 32 || name == "tasklist.xml" || name == "users.ini") << name;
  }

  // Signed out: refused before anything is written.
  ASSERT_NE(Call("logout").find("OK"), std::string::npos);
  EXPECT_EQ(Upload("fileid=other&filename=a.doc&username=alice"), "code=error&data=no login.");
  EXPECT_FALSE(InCache(CacheName("other")));
}

// Uploads recorded before a restart: a PRIVATE session starts them again by
// itself, one failing start does not hold back the others, a missing cache
// file or a newer server version drops the task; a PUBLIC one drops them.
TEST_F(StorageUpload, PrivateRestartResumesPendingUploads) {
  // The leading digit rules it out as an element name, so its tasks are filed under the hex form
  // that is checked near the end.
  const std::string user = "123_qq.com";  // no XML name
  StartSignedIn("PRIVATE", user);
  ASSERT_TRUE(svc_->SetOptions(R"({"upload_servers": 0, "dead_upload_servers": 1})"));
  // On the server but never downloaded here, so the cache has no stamp to compare with. Its start
  // fails now and again after the restart.
  const std::string unknown = svc_->AddFile(user, "unknown.doc", ContainerOf("u"));  // not cached: start fails
  const std::string stale = svc_->AddFile(user, "stale.doc", ContainerOf("stale v1"));
  ASSERT_EQ(WaitEnd(Download(stale)).rfind("code=finish&subcode=valid", 0), 0u);
  const std::string form = "&username=" + user;
  EXPECT_EQ(Upload("fileid=" + unknown + "&filename=unknown.doc" + form).rfind("code=taskinitfailed", 0), 0u);
  ASSERT_GE(TaskOf(Upload("fileid=" + stale + "&filename=stale.doc" + form, "stale edit")), 0);
  ASSERT_GE(TaskOf(Upload("fileid=gone&filename=gone.doc" + form)), 0);
  ASSERT_GE(TaskOf(Upload("fileid=fresh&filename=fresh.doc" + form, "fresh text")), 0);
  Stop();

  // Changed while skyhost is down: the stamp cached for "stale" is now behind the server, "gone"
  // loses its container, and the upload server works again. Each recorded task therefore meets a
  // different outcome when it resumes.
  ASSERT_TRUE(svc_->ChangeFile(stale, R"({"touch": true})"));
  fs::remove(cacheDir() / CacheName("gone"));
  ASSERT_TRUE(svc_->SetOptions(R"({"upload_servers": 1, "dead_upload_servers": 0})"));
  svc_->ClearRequests();
  Start();  // logs in again from users.ini and resumes
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string list;
  // Waits for the one task that can finish to leave the list. The checks below read this last
  // copy, so "gone" and "stale" must have been dropped by then as well; if the time runs out, the
  // check for "fresh" fails and prints the list.
  while (std::chrono::steady_clock::now() < deadline) {
    list = TaskList();
    if (list.find("\"fresh\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(list.find("fileid=\"" + unknown + "\""), std::string::npos) << list;  // kept for next time
  EXPECT_EQ(list.find("\"fresh\""), std::string::npos) << list;
  EXPECT_EQ(list.find("\"gone\""), std::string::npos) << list;
  EXPECT_EQ(list.find("fileid=\"" + stale + "\""), std::string::npos) << list;
  EXPECT_NE(list.find("<user-3132335f71712e636f6d"), std::string::npos) << list;
  // Looked up by name, because the server gave the file an id of its own in place of "fresh".
  bool freshStored = false;
  const fakes::JsonValue files = svc_->Files();  // the loop below reads into it
  for (const auto& f : files["files"].items()) freshStored |= f["name"].str() == "fresh.doc";
  EXPECT_TRUE(freshStored);
  const auto backups = Backups();
  // Dropping the outdated task must not lose the edit: its text is written out as a backup, and
  // the other three tasks leave none.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(doctest::ReadFile(backups[0].string()), "stale edit");
  Stop();
}

TEST_F(StorageUpload, PublicSessionDropsItsPendingUploadsAtShutdown) {
  StartSignedIn();
  ASSERT_TRUE(svc_->SetOptions(R"({"upload_servers": 0, "dead_upload_servers": 1})"));
  ASSERT_GE(TaskOf(Upload("fileid=p1&filename=a.doc&username=alice")), 0);
  // Makes sure the task was recorded at all; without this the check after Stop() would pass on an
  // empty list.
  ASSERT_NE(TaskList().find("\"p1\""), std::string::npos);
  Stop();
  EXPECT_EQ(TaskList().find("\"p1\""), std::string::npos) << TaskList();
}

// kill -9 while uploads are being recorded: the list on disk always loads,
// with every task whose route had answered.
TEST_F(StorageUpload, KilledWhileSavingTheTaskListLosesNoAnsweredTask) {
  StartSignedIn();
  // Unfinished transfers keep their tasks listed; a task that completed would leave the list and
  // look like a lost one.
  ASSERT_TRUE(svc_->SetOptions(R"({"upload_servers": 0, "dead_upload_servers": 1})"));
  // Written by the client thread and read here while it runs, hence atomic.
  std::atomic<int> answered{0};
  std::thread client([&] {
    for (int i = 0; i < 200; ++i) {
      // Once the host is dead a post yields no task id, which ends the loop and lets the join
      // below return.
      if (TaskOf(Upload("fileid=k" + std::to_string(i) + "&filename=a.doc&username=alice", "x")) < 0) return;
      answered = i + 1;
    }
  });
  while (answered < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host_->Signal(SIGKILL);
  // A lower bound: it counts the replies that had arrived by now, and a task recorded without its
  // reply being counted may be in the list too.
  const int done = answered;
  client.join();
  host_->WaitExit(std::chrono::seconds(10));
  host_.reset();
  // Python's parser reads the list independently of skyhost; a file cut off half way raises an
  // error, and the exit code is then not 0.
  auto r = doctest::RunTool({"python3", "-c",
                             "import sys,xml.etree.ElementTree as E\n"
                             "print(' '.join(t.get('fileid') for t in E.parse(sys.argv[1]).iter('task')))",
                             (cacheDir() / "tasklist.xml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Puts a blank on both sides of every id, including the first and the one before the newline, so
  // that the search for " k1 " cannot match k10.
  std::string ids = " " + r.output;
  for (char& c : ids) c = c == '\n' ? ' ' : c;
  // With done at 12 this looks for k0 to k11; further ids in the list are accepted.
  for (int i = 0; i < done; ++i)
    EXPECT_NE(ids.find(" k" + std::to_string(i) + " "), std::string::npos) << i << ": " << r.output;
}

}  // namespace
