/*
 * Drives CCurlHelper against a fake HTTP server and checks its return codes, its stored replies,
 * the files it leaves and the requests the server recorded. The suite shares one server, one
 * temporary folder and one log file, while a fresh helper belongs to each test. A typical test
 * sets up routes, makes a blocking call on the helper, then compares the code: 0 for success, 2
 * for a timeout, 3 for a cancel, E_FAIL for other failures. Environment variables belong to the
 * whole process, so tests that set them unset them before they end.
 */
#include "httpclient/curl_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/text.h"
#include "skyhaven/writelog.h"
#include "tests/fakes/fake_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock does not jump when the system time is changed, so the time bounds in the tests
// hold.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look the
// same to the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes have left its buffer before the caller's next line reads or uploads the file.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// One fake server for the whole program; private folders for settings and
// the log, so nothing of the real user's is read or written.
class CurlHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Peers in these tests close connections early. Writing to such a socket can raise SIGPIPE,
    // which would end the whole test program; ignored, it becomes an ordinary write error.
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/curlhelper-test-XXXXXX";
    s_dir = new fs::path(mkdtemp(tmpl));
    setenv("SKYHARBOR_USER_DIR", (*s_dir / "user").c_str(), 1);
    // A bundle inherited from the shell could change what the HTTPS test starts from, as it
    // expects its first request to fail without one.
    unsetenv("SKYHARBOR_CA_BUNDLE");
    InitLog(L"curltest", (*s_dir / "test.log").wstring().c_str(), 9, 0, 0);
    s_server = new fakes::FakeHttpServer();
  }
  static void TearDownTestSuite() {
    delete s_server;
    // The folder goes before the path object that names it, since remove_all still reads that
    // object.
    fs::remove_all(*s_dir);
    delete s_dir;
  }
  // Runs before each test, and a failed ASSERT here skips the test's body. Resetting the server
  // lets tests expect exact request counts, and removing the log keeps an earlier test's messages
  // from satisfying a Logged check. Later messages have to land in a new file of the same name.
  void SetUp() override {
    ASSERT_TRUE(s_server->ok()) << s_server->error();
    ASSERT_TRUE(s_server->Reset());
    fs::remove(*s_dir / "test.log");
    ASSERT_TRUE(helper.Init());
  }

  fakes::FakeHttpServer& server() { return *s_server; }
  fs::path dir() { return *s_dir; }
  std::wstring Log() { return Utf16LEToWide(ReadFile(*s_dir / "test.log")); }
  // Reads the log from disk again at each call and looks for a plain substring. A case can
  // therefore give just the fixed start of a message, as the "reset" case does when it leaves the
  // number open.
  bool Logged(const std::wstring& text) { return Log().find(text) != std::wstring::npos; }

  // Static because the suite's set-up is static and runs once; pointers because the server must
  // not be built before that set-up has dealt with SIGPIPE and libcurl.
  static fakes::FakeHttpServer* s_server;
  static fs::path* s_dir;
  CCurlHelper helper;
};

fakes::FakeHttpServer* CurlHelperTest::s_server = nullptr;
fs::path* CurlHelperTest::s_dir = nullptr;

TEST_F(CurlHelperTest, GetKeepsBodyAndHeaderBlockWhateverTheStatus) {
  server().Route("/missing", R"({"status": 404, "body": "gone", "headers": {"X-Trace": "t1"}})");
  server().Route("/moved", R"({"redirect": "/missing"})");
  // Base64 carries the NUL and the non-ASCII bytes through the JSON plan. The explicit 14 matters:
  // built from the literal alone, the string would stop at the NUL after 9 bytes and lose "tail".
  server().Route("/text", R"({"body_b64": ")" + fakes::Base64Encode(std::string("a=\xe4\xb8\xad&b=2\0tail", 14)) + "\"}");

  // For a plain GET, 0 means that an answer arrived, not that the server was content: the 404
  // still fills the body, the text and the header block.
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/missing").c_str(), 10), 0);
  EXPECT_EQ(helper.m_strBody, "gone");
  EXPECT_EQ(helper.m_strResult, L"gone");
  // rfind with position 0 can match only at the start, so this is a "starts with" check. The block
  // also keeps the blank line that ends it, hence the two line ends checked below.
  EXPECT_EQ(helper.m_strHeader.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << helper.m_strHeader;
  EXPECT_NE(helper.m_strHeader.find("X-Trace: t1\r\n"), std::string::npos);
  EXPECT_EQ(helper.m_strHeader.substr(helper.m_strHeader.size() - 4), "\r\n\r\n");

  // GET and POST do not follow redirects; the header blocks pile up until a
  // full Reset.
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/moved").c_str(), 10), 0);
  EXPECT_NE(helper.m_strHeader.find("HTTP/1.1 302"), std::string::npos);
  // The block still begins with the first answer's 404 although the 302 has arrived, so headers
  // are appended. Had the redirect been followed, the server would have seen three requests
  // instead of two.
  EXPECT_EQ(helper.m_strHeader.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(server().Requests().size(), 2u);

  // A null address repeats the previous one; the text stops at a NUL byte.
  helper.Reset(true);
  // Reset(true) keeps the gathered headers; Reset(false) at the end of the test empties headers,
  // body and text.
  EXPECT_FALSE(helper.m_strHeader.empty());
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/text").c_str(), 10), 0);
  EXPECT_EQ(helper.Request_URL_GET(nullptr, 10), 0);
  // Two requests of 14 bytes each leave 14 and not 28, so the body starts afresh with each
  // request, unlike the headers. The raw body keeps the NUL and the tail, while the text ends
  // before them.
  EXPECT_EQ(helper.m_strBody.size(), 14u);
  EXPECT_EQ(helper.m_strResult, L"a=\u4e2d&b=2");
  EXPECT_EQ(server().Requests().back().path, "/text");

  helper.Reset(false);
  EXPECT_TRUE(helper.m_strHeader.empty());
  EXPECT_TRUE(helper.m_strBody.empty());
  EXPECT_TRUE(helper.m_strResult.empty());
}

TEST_F(CurlHelperTest, PostSendsFieldsAndHeaderItemsInOrder) {
  server().Route("/api", R"({"status": 500, "body": "code=error"})");
  helper.AddPostField(L"n", L"a b");
  helper.AddPostField(L"x", L"1");
  helper.AddPostField(L"u", L"\u00fc&=");
  helper.AddPostField(L"empty", nullptr);
  helper.AppendPostField(L"raw=%41");
  EXPECT_EQ(helper.m_strPostFields, "n=a%20b&x=1&u=%c3%bc%26%3d&empty=&raw=%41");
  // Two ampersands separate the header items, and each item is a name, a colon and a value.
  helper.m_strHttpHeaders = "Client-Key:k1&&User-Agent:Agent/1.0";

  EXPECT_EQ(helper.Request_URL_POST(server().WUrl("/api").c_str(), 10), 0);  // any status
  EXPECT_EQ(helper.GetResponseValue(L"code"), L"error");

  auto reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, helper.m_strPostFields);
  EXPECT_EQ(reqs[0].Form("n"), "a b");
  EXPECT_EQ(reqs[0].Form("u"), "\xc3\xbc&=");
  EXPECT_EQ(reqs[0].Form("raw"), "A");
  // -1 stands for "not found". Once key is known to be 0 or more, agent > key proves both that the
  // second header was sent and that it came after the first.
  int key = -1, agent = -1;
  for (size_t i = 0; i < reqs[0].headers.size(); ++i) {
    if (reqs[0].headers[i].first == "Client-Key") key = static_cast<int>(i);
    if (reqs[0].headers[i].first == "User-Agent") agent = static_cast<int>(i);
  }
  ASSERT_GE(key, 0);
  EXPECT_GT(agent, key);
  EXPECT_EQ(reqs[0].Header("Client-Key"), "k1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Agent/1.0");

  // A POST without fields sends an empty body at once.
  helper.Reset(false);
  // A libcurl POST with no body set asks its read callback for one, by default standard input, and
  // could wait there. The 5 s bound lies below the 10 s limit, so a request that only ended by
  // timing out would show.
  auto start = Clock::now();
  EXPECT_EQ(helper.Request_URL_POST(server().WUrl("/api").c_str(), 10), 0);
  EXPECT_LT(SecondsSince(start), 5.0);
  reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  // The explicit zero length also shows that Reset(false) dropped the fields of the first POST.
  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");

  // A GET with fields goes out as a POST carrying them, as callers expect.
  helper.Reset(false);
  helper.AddPostField(L"q", L"1");
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/api").c_str(), 10), 0);
  reqs = server().Requests();
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "q=1");
}

TEST_F(CurlHelperTest, ResponseValueLookup) {
  // The lookup searches for the key followed by "=" and does not split at & first. In "ab=1&b=2"
  // the key b is first met inside "ab=", which gives 1; in "bb&b=2" the first "b=" is the real
  // field, which gives 2. A value runs to the next &, so "k=v=w&z" gives "v=w".
  struct {
    const wchar_t* reply;
    const wchar_t* key;
    const wchar_t* value;
  } cases[] = {
      {L"a=1&b=2", L"b", L"2"},   {L"a=1&b=2", L"c", L""},     {L"ab=1&b=2", L"b", L"1"},
      {L"bb&b=2", L"b", L"2"},    {L"aa=1", L"a", L"1"},       {L"x=", L"x", L""},
      {L"k=v=w&z", L"k", L"v=w"}, {L"", L"a", L""},
  };
  for (const auto& c : cases) {
    helper.m_strResult = c.reply;
    EXPECT_EQ(helper.GetResponseValue(c.key), c.value) << c.reply << " / " << c.key;
  }
  helper.m_strResult = L"x=abc&y=42z&n=-7&e=";
  // The default is for a missing or empty value only. Text without leading digits counts as 0, and
  // digits are read up to the first other character, so "42z" gives 42.
  EXPECT_EQ(helper.GetResponseInt(L"x", 7), 0);
  EXPECT_EQ(helper.GetResponseInt(L"y", 7), 42);
  EXPECT_EQ(helper.GetResponseInt(L"n", 7), -7);
  EXPECT_EQ(helper.GetResponseInt(L"e", 7), 7);
  EXPECT_EQ(helper.GetResponseInt(L"none", 7), 7);
}

// Broken peers and refused addresses end as 2 or E_FAIL within the limit.
TEST_F(CurlHelperTest, BrokenPeersGiveTimeoutOrFailure) {
  // Nothing listens on this port, so a connection is refused at once. The ftp address uses it too:
  // code 1, unsupported protocol, shows that it was turned down before connecting, which would
  // have given code 7.
  int closedPort = fakes::UnusedLoopbackPort();
  struct Case {
    const char* name;
    const char* plan;  // route of /case; null: use `url`
    std::string url;
    int expected;
    // Null leaves the log unsearched for a message. The numbers are libcurl's result codes: 18 for
    // a body shorter than announced, 52 for no answer at all, 7 for a failed connection and 1 for
    // an unsupported protocol.
    const wchar_t* logged;
  } cases[] = {
      {"stall", R"({"action": "stall"})", "", 2, nullptr},
      {"slow body", R"({"body_size": 100000, "rate": 2000})", "", 2, nullptr},
      {"stall mid-body", R"({"body_size": 1000, "stall_after": 10})", "", 2, nullptr},
      {"closed mid-body", R"({"body_size": 1000, "close_after": 10})", "", E_FAIL, L"CURLcode = 18"},
      {"length lie", R"({"body": "abc", "content_length": 100})", "", E_FAIL, L"CURLcode = 18"},
      {"no answer", R"({"action": "refuse"})", "", E_FAIL, L"CURLcode = 52"},
      {"reset", R"({"action": "reset"})", "", E_FAIL, L"CCurlHelper Visit Network Failded. CURLcode = "},
      {"garbage", R"({"action": "garbage", "body": "\u0000\u0001junk\r\n\r\n"})", "", E_FAIL, nullptr},
      {"refused", nullptr, "http://127.0.0.1:" + std::to_string(closedPort) + "/", E_FAIL, L"CURLcode = 7"},
      {"other protocol", nullptr, "ftp://127.0.0.1:" + std::to_string(closedPort) + "/", E_FAIL, L"CURLcode = 1"},
      {"file protocol", nullptr, "file:///etc/hostname", E_FAIL, L"CURLcode = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.url;
    if (c.plan) {
      // The same path is planned anew for each case, so the newest plan has to replace the one
      // before.
      ASSERT_TRUE(server().Route("/case", c.plan));
      url = server().Url("/case");
    }
    // Several cases expect the same text, so a line left by the case before could hide a missing
    // one.
    fs::remove(dir() / "test.log");
    // With a new helper for each case, neither a connection nor state left by one broken peer can
    // affect the next.
    CCurlHelper h;
    ASSERT_TRUE(h.Init());
    auto start = Clock::now();
    EXPECT_EQ(h.Request_URL_GET(Utf8ToWide(url).c_str(), 1), c.expected);
    // The request's own limit is 1 s; the rest is slack for a busy machine.
    EXPECT_LT(SecondsSince(start), 4.0);
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
    // A timeout is told to the caller by code 2 alone and must not be logged as a network failure.
    if (c.expected == 2) {
      EXPECT_FALSE(Logged(L"Visit Network Failded")) << Log();
    }
  }
  server().Release();  // ends the held connections

  CCurlHelper notInitialised;
  // Without Init both kinds of call give E_FAIL, even for an address that was just in use.
  EXPECT_EQ(notInitialised.Request_URL_GET(server().WUrl("/case").c_str(), 1), E_FAIL);
  EXPECT_EQ(notInitialised.SimpleDownLoadFile(server().WUrl("/case").c_str(), (dir() / "x").wstring().c_str(), 1),
            E_FAIL);
}

TEST_F(CurlHelperTest, DownloadFollowsRedirectsAndReplacesTargetOnlyOnSuccess) {
  // Equals the body the server makes for the same body_size, so file contents can be compared
  // without sending them through the plan.
  const std::string payload = fakes::PatternBytes(300000);
  server().Route("/file", R"({"body_size": 300000})");
  server().Route("/hop", R"({"redirect": "/file"})");
  server().Route("/missing", R"({"status": 404, "body": "not here"})");
  server().Route("/short", R"({"body_size": 300000, "close_after": 1000})");
  server().Route("/stall", R"({"body_size": 300000, "stall_after": 1000})");
  server().Route("/ftp", R"({"redirect": "ftp://127.0.0.1/x"})");
  const fs::path target = dir() / "dl" / "target.bin";
  fs::create_directories(target.parent_path());
  const std::wstring wtarget = target.wstring();

  EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl("/hop").c_str(), wtarget.c_str(), 10), 0);
  EXPECT_EQ(ReadFile(target), payload);
  // The mask drops the bits outside the usual permissions; what is left must be exactly read and
  // write for the owner, with nothing for group or others.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One request for /hop and one for /file: downloads follow a redirect, where a plain GET stops
  // at it.
  EXPECT_EQ(server().Requests().size(), 2u);

  // Every failure keeps the good copy and leaves no temporary file behind.
  WriteFile(target, "good copy");
  // Unlike a plain GET, a download needs a success status, so the 404 fails though its body
  // arrived whole. The last case shows that a redirect cannot lead to a protocol that would be
  // refused as a direct address.
  struct {
    const char* path;
    int expected;
    const wchar_t* logged;
  } failures[] = {
      {"/missing", E_FAIL, L"GetInfo Error Or Response Code Not In Range 200~300, Response Code:404"},
      {"/short", E_FAIL, L"CCurlHelper Visit Network Failded. CURLcode = 18"},
      {"/stall", 2, nullptr},
      {"/ftp", E_FAIL, L"CURLcode = 1"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    fs::remove(dir() / "test.log");
    EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl(f.path).c_str(), wtarget.c_str(), 1), f.expected);
    if (f.logged) {
      EXPECT_TRUE(Logged(f.logged)) << Log();
    }
    EXPECT_EQ(ReadFile(target), "good copy");
    // One entry means that only the target is left, so the failed attempt's own file has been
    // removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }
  server().Release();

  fs::remove(dir() / "test.log");
  // The parent folders do not exist and the helper does not create them, so the call fails on
  // opening its file although the server would have answered.
  std::wstring nowhere = (dir() / "no" / "such" / "folder.bin").wstring();
  EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl("/file").c_str(), nowhere.c_str(), 10), E_FAIL);
  EXPECT_TRUE(Logged(L"ERROR_CHECK_BOOL:file")) << Log();
}

// Records what a download shows its observer, and checks at each call that
// the bytes shown are already in the attempt's file.
class RecordingObserver : public ComObject<IDownloadObserver> {
 public:
  explicit RecordingObserver(fs::path folder) : m_folder(std::move(folder)) {}
  // One observer serves several downloads, so the bytes of an earlier attempt must go before the
  // new ones are compared.
  void OnRestart() override { seen.clear(); }
  // Compares the total shown so far with the size the file system reports for the file carrying
  // the marker. Bytes still waiting in a buffer of the process do not count, and without such a
  // file the size stays 0, so showing a single byte would set the flag.
  void OnBytes(const void* data, size_t length) override {
    seen.append(static_cast<const char*>(data), length);
    uintmax_t onDisk = 0;
    for (const auto& e : fs::directory_iterator(m_folder)) {
      if (e.path().filename().string().find(kPartialDownloadMarker) != std::string::npos) onDisk = e.file_size();
    }
    if (onDisk < seen.size()) shownBeforeWritten = true;
  }
  std::string seen;
  // Once set it stays set, so one early showing also fails the checks for the sizes that follow.
  bool shownBeforeWritten = false;

 private:
  fs::path m_folder;
};

// Bodies are gathered into large writes: whatever their length against the
// gathering, the file and the observer get every byte in order, the
// observer only once they are in the file; a file that cannot take the last
// bytes fails the download instead of leaving it cut short.
TEST_F(CurlHelperTest, DownloadsOfEveryLengthReachFileAndObserverWhole) {
  // A folder of its own keeps the observer's search and the entry count below to this test's
  // files.
  const fs::path folder = dir() / "whole";
  fs::create_directories(folder);
  const fs::path target = folder / "t.bin";
  CComPtr<RecordingObserver> observer(new RecordingObserver(folder));
  helper.m_spDownloadObserver = observer.get();
  // Covers an empty body, a single byte, exactly 1 MiB (1048576) and 2.5 MiB with an odd tail
  // (2621440 + 123 = 2621563), so that both even and uneven ends of the gathering are met.
  for (size_t size : {size_t{0}, size_t{1}, size_t{300000}, size_t{1} << 20, (size_t{5} << 19) + 123}) {
    SCOPED_TRACE(size);
    server().Route("/b", "{\"body_size\": " + std::to_string(size) + "}");
    fs::remove(target);
    EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl("/b").c_str(), target.wstring().c_str(), 10), 0);
    const std::string payload = fakes::PatternBytes(size);
    // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of data, as EXPECT_EQ
    // would.
    EXPECT_TRUE(ReadFile(target) == payload);
    EXPECT_TRUE(observer->seen == payload);
    EXPECT_FALSE(observer->shownBeforeWritten);
  }

  // The file may grow to less than the body: the last write fails.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  for (size_t size : {size_t{300000}, (size_t{5} << 19) + 123}) {
    SCOPED_TRACE(size);
    server().Route("/b", "{\"body_size\": " + std::to_string(size) + "}");
    WriteFile(target, "good copy");
    // Only the soft limit is lowered; the hard one is copied unchanged, so the old value can be
    // put back without special rights. For 300000 bytes the file may grow to 299000.
    struct rlimit small = old;
    small.rlim_cur = size - 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int code = helper.SimpleDownLoadFile(server().WUrl("/b").c_str(), target.wstring().c_str(), 10);
    // The limit holds for every file the process writes, so it is lifted before any check can
    // leave the test.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(code, E_FAIL);
    EXPECT_EQ(ReadFile(target), "good copy");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  signal(SIGXFSZ, SIG_DFL);
  helper.m_spDownloadObserver.Release();
  server().Release();
}

TEST_F(CurlHelperTest, MultipartPostSendsPartsInOrderAndNeedsSuccessStatus) {
  server().Route("/upload", R"({"body": "code=ok&fid=12"})");
  server().Route("/reject", R"({"status": 500, "body": "code=error"})");
  const fs::path file = dir() / fs::path(u8"doc \u00e4.bin");
  const std::string bytes = fakes::PatternBytes(70000);
  WriteFile(file, bytes);

  helper.m_strHttpHeaders = "Client-Key:k2";
  // Each part gives an option and its value three times: for the name, for the content and for an
  // optional type. A 0 with an empty string means no third pair.
  helper.m_lstFormParts.push_back({FormPart::kCopyName, L"name", FormPart::kCopyContents, L"\u6587\u4ef6 a&b", 0, L""});
  helper.m_lstFormParts.push_back(
      {FormPart::kCopyName, L"file", FormPart::kFile, Utf8ToWide(file.string()), FormPart::kContentType,
       L"application/x-doc"});
  std::list<FormPart> more = {{FormPart::kCopyName, L"last", FormPart::kCopyContents, L"1", 0, L""}};
  std::vector<double> uploaded;
  // A lambda without captures converts to a plain function pointer, so the vector has to arrive
  // through the void pointer set as m_pProgressParam.
  helper.m_pfnProgress = [](void* p, double, double, double, double ulNow) {
    static_cast<std::vector<double>*>(p)->push_back(ulNow);
    return 0;
  };
  helper.m_pProgressParam = &uploaded;

  EXPECT_EQ(helper.PostMutiForm(server().WUrl("/upload").c_str(), &more, 10), 0);
  EXPECT_EQ(helper.GetResponseInt(L"fid", 0), 12);
  EXPECT_TRUE(helper.m_strHeader.empty());  // no header writer for forms
  ASSERT_FALSE(uploaded.empty());
  // The count covers the whole form, boundaries and part headers included, so it can exceed the
  // file's 70000 bytes but not fall short of them.
  EXPECT_GE(uploaded.back(), static_cast<double>(bytes.size()));

  auto reqs = server().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Client-Key"), "k2");
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  EXPECT_EQ(reqs[0].parts[0].name, "name");
  EXPECT_EQ(reqs[0].parts[0].data, "\xe6\x96\x87\xe4\xbb\xb6 a&b");
  EXPECT_EQ(reqs[0].parts[1].name, "file");
  // Only the file's own name is sent, in UTF-8, without its folder.
  EXPECT_EQ(reqs[0].parts[1].filename, "doc \xc3\xa4.bin");
  EXPECT_EQ(reqs[0].parts[1].contentType, "application/x-doc");
  EXPECT_EQ(reqs[0].parts[1].data, bytes);
  EXPECT_EQ(reqs[0].parts[2].name, "last");

  // The handle keeps its address: a null url posts the same parts again.
  fs::remove(dir() / "test.log");
  // A form post needs a success status, whereas Request_URL_POST returned 0 for the same 500. The
  // failed post also leaves the text empty, so neither the earlier reply nor the error body can be
  // taken for a result.
  EXPECT_EQ(helper.PostMutiForm(server().WUrl("/reject").c_str(), nullptr, 10), E_FAIL);
  EXPECT_TRUE(Logged(L"Response Code:500")) << Log();
  EXPECT_TRUE(helper.m_strResult.empty());
  EXPECT_EQ(helper.PostMutiForm(nullptr, nullptr, 10), E_FAIL);
  EXPECT_EQ(server().Requests().size(), 3u);

  helper.m_lstFormParts.push_back(
      {FormPart::kCopyName, L"gone", FormPart::kFile, (dir() / "missing.bin").wstring(), 0, L""});
  // A file that cannot be read fails the whole post; the part is not left out silently.
  EXPECT_EQ(helper.PostMutiForm(server().WUrl("/upload").c_str(), nullptr, 10), E_FAIL);
}

// The request body with its form boundary (random per request) replaced.
std::string BodyWithoutBoundary(const fakes::RecordedRequest& r) {
  const std::string type = r.Header("Content-Type");
  const size_t at = type.find("boundary=");
  if (at == std::string::npos) return r.body;
  const std::string boundary = type.substr(at + 9);
  std::string body = r.body;
  // The search resumes 8 characters on, just past the inserted "BOUNDARY", so replaced text is not
  // scanned again. Without a boundary in the header the body has been returned as it is.
  for (size_t p = body.find(boundary); p != std::string::npos; p = body.find(boundary, p + 8))
    body.replace(p, boundary.size(), "BOUNDARY");
  return body;
}

size_t OpenDescriptors() {
  // Counts the entries the kernel lists for this process. The listing itself holds one descriptor
  // open, which is in every count and cancels out when two are compared.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Files go out byte for byte as libcurl's own file parts do (name, guessed
// or given type, size), whatever the upload buffer, and their descriptors
// are closed once the request is over.
TEST_F(CurlHelperTest, FilePartsGoOutAsTheLibrarysOwnFileParts) {
  server().Route("/upload", R"({"body": "code=ok"})");
  // The cases cover a known extension, one in capitals, none at all with an empty file, a
  // non-ASCII name, and a given file name or type.
  struct {
    const char* file;
    int typeOption;
    const wchar_t* type;
    size_t size;
  } cases[] = {
      {"a.txt", 0, L"", 1000},
      {"B.PDF", 0, L"", 70000},
      {"plain", 0, L"", 0},
      {"doc \u00e4.bin", 0, L"", (3u << 20) + 123},  // several fills of a 1 MiB buffer
      {"page.html", FormPart::kFileName, L"shown.png", 5000},
      {"x.jpeg", FormPart::kContentType, L"application/x-doc", 5000},
  };
  curl_easy_setopt(helper.m_hCURL, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  // The handle's own descriptors (its wake-up pair) come with its first request.
  ASSERT_EQ(helper.PostMutiForm(server().WUrl("/upload").c_str(), nullptr, 10), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir() / fs::path(reinterpret_cast<const char8_t*>(c.file));
    const std::string bytes = fakes::PatternBytes(c.size);
    WriteFile(file, bytes);
    // Leaves exactly two requests per case: index 0 is the reference, index 1 the helper's.
    ASSERT_TRUE(server().ClearRequests());

    // The reference: libcurl reading the file itself.
    CURL* curl = curl_easy_init();
    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* text = curl_mime_addpart(mime);
    curl_mime_name(text, "name");
    curl_mime_data(text, "v", CURL_ZERO_TERMINATED);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, file.c_str());
    // Must follow curl_mime_filedata, which sets the sent name from the path and would otherwise
    // overwrite this one.
    if (c.typeOption == FormPart::kFileName) curl_mime_filename(part, WideToUtf8(c.type).c_str());
    if (c.typeOption == FormPart::kContentType) curl_mime_type(part, WideToUtf8(c.type).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, server().Url("/upload").c_str());
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    // Without a callback libcurl would print the reply. Returning the full size tells it that all
    // was taken, and the plus turns the lambda into the function pointer that a variadic call
    // needs.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    curl_mime_free(mime);

    // Taken after the reference handle is gone, so its connection is not part of the count.
    const size_t descriptors = OpenDescriptors();
    helper.m_lstFormParts.clear();
    helper.m_lstFormParts.push_back({FormPart::kCopyName, L"name", FormPart::kCopyContents, L"v", 0, L""});
    helper.m_lstFormParts.push_back(
        {FormPart::kCopyName, L"file", FormPart::kFile, Utf8ToWide(file.string()), c.typeOption, c.type});
    EXPECT_EQ(helper.PostMutiForm(server().WUrl("/upload").c_str(), nullptr, 10), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);

    auto reqs = server().Requests(2);
    ASSERT_EQ(reqs.size(), 2u);
    // Equal lengths show that the helper knows the form's size up front; the bodies compared next
    // include the part headers, so names and types must match too.
    EXPECT_EQ(reqs[1].Header("Content-Length"), reqs[0].Header("Content-Length"));
    EXPECT_EQ(BodyWithoutBoundary(reqs[1]), BodyWithoutBoundary(reqs[0]));
    ASSERT_EQ(reqs[1].parts.size(), 2u);
    EXPECT_EQ(reqs[1].parts[1].data, bytes);
    fs::remove(file);
  }
}

// Under a send limit an upload hands over small steps even with a large
// buffer (as a free upload has when a limit comes later): the limit holds
// from the next step instead of after a whole buffer.
TEST_F(CurlHelperTest, ALimitedUploadTakesSmallStepsWhateverItsBuffer) {
  server().Route("/upload", R"({"body": "code=ok"})");
  const fs::path file = dir() / "limited.bin";
  const std::string bytes = fakes::PatternBytes(3u << 20);
  WriteFile(file, bytes);
  curl_easy_setopt(helper.m_hCURL, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  // 32 MiB a second lets the 3 MiB file through in about 0.1 s: the test is about the size of the
  // steps and does not have to wait for the limit.
  helper.m_sendPacer.SetLimit(32u << 20);
  std::vector<double> sent;
  helper.m_pfnProgress = [](void* p, double, double, double, double ulNow) {
    static_cast<std::vector<double>*>(p)->push_back(ulNow);
    return 0;
  };
  helper.m_pProgressParam = &sent;
  helper.m_lstFormParts.push_back({FormPart::kCopyName, L"file", FormPart::kFile, file.wstring(), 0, L""});

  EXPECT_EQ(helper.PostMutiForm(server().WUrl("/upload").c_str(), nullptr, 30), 0);
  double largest = 0;
  // The gap between neighbouring reports is what was handed over in between. A report without
  // progress adds 0 and does no harm.
  for (size_t i = 1; i < sent.size(); ++i) largest = std::max(largest, sent[i] - sent[i - 1]);
  // A step may carry the form's own lines beside the file's bytes.
  EXPECT_LE(largest, static_cast<double>(kLimitedSendStep + 1024));
  auto reqs = server().Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].parts.size(), 1u);
  EXPECT_EQ(reqs[0].parts[0].data, bytes);
}

// A limit set while a free upload runs (a large buffer just went) does not
// hold that buffer against itself: the next step moves at once rather than
// after the buffer's worth of time at the new limit (4 s here).
TEST_F(CurlHelperTest, ALimitSetDuringAFreeUploadHoldsFromTheNextStep) {
  server().Route("/upload", R"({"body": "code=ok"})");
  const fs::path file = dir() / "free.bin";
  // 64 KiB more than the buffer, so something is left to send after the first full buffer has
  // gone.
  WriteFile(file, fakes::PatternBytes((1u << 20) + (64u << 10)));
  curl_easy_setopt(helper.m_hCURL, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  // Filled in by the progress callback; -1 marks a moment that has not come yet. The first report
  // of sent bytes sets the limit and starts the clock, and the next growth stops it.
  struct Watch {
    CCurlHelper* helper;
    double sentAtLimit = -1;
    Clock::time_point limitAt{};
    double nextMoveSeconds = -1;
  } watch{&helper};
  helper.m_pfnProgress = [](void* p, double, double, double, double ulNow) {
    auto* w = static_cast<Watch*>(p);
    if (w->sentAtLimit < 0 && ulNow > 0) {
      w->helper->m_sendPacer.SetLimit(256u << 10);
      w->sentAtLimit = ulNow;
      w->limitAt = Clock::now();
    } else if (w->sentAtLimit >= 0 && ulNow > w->sentAtLimit && w->nextMoveSeconds < 0) {
      w->nextMoveSeconds = SecondsSince(w->limitAt);
    }
    return 0;
  };
  helper.m_pProgressParam = &watch;
  helper.m_lstFormParts.push_back({FormPart::kCopyName, L"file", FormPart::kFile, file.wstring(), 0, L""});

  EXPECT_EQ(helper.PostMutiForm(server().WUrl("/upload").c_str(), nullptr, 30), 0);
  EXPECT_GT(watch.sentAtLimit, 0);
  EXPECT_GE(watch.nextMoveSeconds, 0);
  // At 256 KiB a second, the 1 MiB already sent would cost 4 s if it were counted, while the last
  // 64 KiB need about 0.25 s. A bound of 1 s tells the two apart.
  EXPECT_LT(watch.nextMoveSeconds, 1.0);
}

// A cancel set on another thread ends the transfer at the next progress
// call, also when no byte moves (the library calls it about once a second).
TEST_F(CurlHelperTest, CancelFromAnotherThreadEndsTransfersPromptly) {
  server().Route("/slow", R"({"body_size": 2000000, "rate": 100000})");
  server().Route("/stall", R"({"action": "stall"})");
  server().Route("/sink", R"({"recv_rate": 50000, "body": "ok"})");
  const fs::path big = dir() / "big.bin";
  WriteFile(big, fakes::PatternBytes(1000000));
  const std::wstring target = (dir() / "cancelled.bin").wstring();

  struct Progress {
    // Atomic because the transfer raises it while the cancelling thread reads it.
    std::atomic<int> calls{0};
  } progress;
  helper.m_pfnProgress = [](void* p, double, double, double, double) {
    static_cast<Progress*>(p)->calls++;
    return 0;
  };
  helper.m_pProgressParam = &progress;

  enum Op { kDownload, kUpload };
  struct {
    const char* path;
    Op op;
    bool arrives;  // the server records the request before the transfer ends
  } cases[] = {{"/slow", kDownload, true}, {"/stall", kDownload, true}, {"/stall", kUpload, true},
               {"/sink", kUpload, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    helper.Reset(false);
    // The case before left the flag at 1, which would end this transfer before it is under way.
    helper.m_bCancel = 0;
    progress.calls = 0;
    size_t before = server().Requests().size();
    std::atomic<bool> done{false};
    // Written by the other thread and read only after join, so it needs no lock.
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
      // Cancel once the transfer is under way: the request has arrived, or
      // for the slow sink, bytes are moving.
      if (c.arrives) {
        // The call does the waiting, so the loop has no body. Checking done lets the thread leave
        // if the transfer ended early; otherwise join could wait for a request that never comes.
        while (!done && server().Requests(before + 1, 100).size() <= before) {
        }
      } else {
        while (!done && progress.calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelledAt = Clock::now();
      helper.m_bCancel = 1;
    });
    int result;
    if (c.op == kDownload) {
      result = helper.SimpleDownLoadFile(server().WUrl(c.path).c_str(), target.c_str(), 60);
    } else {
      helper.m_lstFormParts.push_back({FormPart::kCopyName, L"file", FormPart::kFile, big.wstring(), 0, L""});
      result = helper.PostMutiForm(server().WUrl(c.path).c_str(), nullptr, 60);
    }
    // Set before join, so a canceller that is still waiting for its sign can stop.
    done = true;
    canceller.join();
    // The transfers are allowed 60 s, so a quick 3 can only come from the cancel. The 2.5 s leave
    // room for a progress call that comes about once a second.
    EXPECT_EQ(result, 3);
    EXPECT_LT(SecondsSince(cancelledAt), 2.5);
    EXPECT_FALSE(fs::exists(target));
  }
  server().Release();
}

TEST_F(CurlHelperTest, ARequestThatSucceededIsNoCancelWhateverTheFlag) {
  server().Route("/ok", R"({"body": "code=ok"})");
  helper.m_bCancel = 1;  // set while the request runs; a plain GET does not watch it
  // Code 3 is for a transfer that the cancel ended. This reply arrived whole, so the result stays
  // 0 and the body is kept.
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/ok").c_str(), 5), 0);
  EXPECT_EQ(helper.m_strBody, "code=ok");
}

TEST_F(CurlHelperTest, StalledPeersTimeOutAndLargeBodiesFailWithoutLimits) {
  // The helper was initialised in SetUp, before these are set, so the limits have to be read later
  // than Init.
  setenv("SKYHARBOR_STALL_TIMEOUT_S", "1", 1);
  setenv("SKYHARBOR_MAX_REPLY_MB", "1", 1);
  server().Route("/stall", R"({"action": "stall"})");
  // One MiB is 1048576 bytes: 1100000 lies above the bound and 1000000 below it.
  server().Route("/big", R"({"body_size": 1100000})");
  server().Route("/fits", R"({"body_size": 1000000})");
  // No overall limit (0), as transfers run: only the stall limit ends it.
  auto start = Clock::now();
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/stall").c_str(), 0), 2);
  EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl("/stall").c_str(), (dir() / "s.bin").wstring().c_str(), 0), 2);
  EXPECT_LT(SecondsSince(start), 8.0);

  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/big").c_str(), 10), E_FAIL);
  // The body may not pass the bound even on failure, so the check has to come before the bytes are
  // added.
  EXPECT_LE(helper.m_strBody.size(), 1u << 20);
  EXPECT_TRUE(Logged(L"reply body over 1048576 bytes")) << Log();
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/fits").c_str(), 10), 0);
  EXPECT_EQ(helper.m_strBody.size(), 1000000u);
  // Files are streamed to disk: the bound is for bodies held in memory.
  EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl("/big").c_str(), (dir() / "b.bin").wstring().c_str(), 10), 0);
  unsetenv("SKYHARBOR_STALL_TIMEOUT_S");
  unsetenv("SKYHARBOR_MAX_REPLY_MB");
  server().Release();
}

// A peer that stops in the middle of a body fails the transfer on time too,
// not only one silent from the start: within the stall limit and a second.
TEST_F(CurlHelperTest, APeerStoppedMidBodyTimesOutWithinTheStallLimit) {
  setenv("SKYHARBOR_STALL_TIMEOUT_S", "2", 1);
  // The peer keeps the connection open for far longer than the 2 s limit, so the helper's own
  // limit has to end the transfer, not a close by the peer.
  server().Route("/half", R"({"body_size": 400000, "stall_after": 200000, "stall_seconds": 30})");
  for (bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "download to a file" : "body in memory");
    const auto start = Clock::now();
    const int code = toFile ? helper.SimpleDownLoadFile(server().WUrl("/half").c_str(), (dir() / "h.bin").wstring().c_str(), 0)
                            : helper.Request_URL_GET(server().WUrl("/half").c_str(), 0);
    const double seconds = SecondsSince(start);
    EXPECT_EQ(code, 2);
    // The lower bound shows that the limit is waited out and the transfer is not given up at the
    // first pause; 0.1 s is left for clock and timer rounding.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 3.0);
  }
  unsetenv("SKYHARBOR_STALL_TIMEOUT_S");
  server().Release();
}

TEST_F(CurlHelperTest, CookiesSurviveResetWithAndWithoutOptions) {
  server().Route("/login", R"({"body": "code=ok", "set_cookies": ["sid=s3cr3t; Path=/; HttpOnly"]})");
  server().Route("/api", R"({"body": "code=ok"})");

  CCurlHelper plain;
  ASSERT_TRUE(plain.Init());
  EXPECT_EQ(plain.Request_URL_GET(server().WUrl("/login").c_str(), 10), 0);
  EXPECT_EQ(plain.Request_URL_GET(server().WUrl("/api").c_str(), 10), 0);

  ASSERT_TRUE(helper.EnableCookies());
  EXPECT_EQ(helper.Request_URL_POST(server().WUrl("/login").c_str(), 10), 0);
  helper.Reset(false);
  EXPECT_EQ(helper.Request_URL_POST(server().WUrl("/api").c_str(), 10), 0);
  helper.Reset(true);
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/api").c_str(), 10), 0);
  EXPECT_EQ(helper.SimpleDownLoadFile(server().WUrl("/api").c_str(), (dir() / "c.txt").wstring().c_str(), 10), 0);
  // A cookie set after a reset joins the kept ones, through further resets.
  server().Route("/more", R"({"body": "code=ok", "set_cookies": ["pref=1; Path=/"]})");
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/more").c_str(), 10), 0);
  // Two resets in a row: the cookies must survive the second as well, when no request has run
  // since the first.
  helper.Reset(false);
  helper.Reset(false);
  EXPECT_EQ(helper.Request_URL_GET(server().WUrl("/api").c_str(), 10), 0);

  auto reqs = server().Requests();
  // In order: login and api from the plain helper, then login, api, api, the download, /more and
  // api from the one with cookies. So sid is due from index 3 on, and pref only at index 7, after
  // /more has set it.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_TRUE(reqs[1].cookies.empty());  // no cookie engine: nothing kept
  EXPECT_TRUE(reqs[2].cookies.empty());
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(reqs[i].Cookie("sid"), "s3cr3t") << i;
  EXPECT_EQ(reqs[7].Cookie("pref"), "1");
}

TEST_F(CurlHelperTest, HttpsVerifiesAgainstTheConfiguredBundle) {
  fakes::FakeHttpServer good(fakes::FakeServerOptions::Tls());
  fakes::FakeHttpServer wrongHost(fakes::FakeServerOptions::Tls("wrong_host"));
  ASSERT_TRUE(good.ok()) << good.error();
  ASSERT_TRUE(wrongHost.ok()) << wrongHost.error();
  good.Route("/s", R"({"body": "secure"})");

  // Without the test CA the system store does not know the peer.
  EXPECT_EQ(helper.Request_URL_GET(good.WUrl("/s").c_str(), 10), E_FAIL);
  // 60 is libcurl's code for a peer certificate that could not be verified.
  EXPECT_TRUE(Logged(L"CURLcode = 60")) << Log();

  setenv("SKYHARBOR_CA_BUNDLE", good.caFile().c_str(), 1);
  EXPECT_EQ(helper.Request_URL_GET(good.WUrl("/s").c_str(), 10), 0);
  EXPECT_EQ(helper.m_strResult, L"secure");
  EXPECT_EQ(helper.SimpleDownLoadFile(good.WUrl("/s").c_str(), (dir() / "s.txt").wstring().c_str(), 10), 0);
  EXPECT_EQ(ReadFile(dir() / "s.txt"), "secure");

  // This bundle knows the second server's issuer, so the failure comes from the host name in its
  // certificate and not from an unknown CA.
  setenv("SKYHARBOR_CA_BUNDLE", wrongHost.caFile().c_str(), 1);
  EXPECT_EQ(helper.Request_URL_GET(wrongHost.WUrl("/").c_str(), 10), E_FAIL);
  unsetenv("SKYHARBOR_CA_BUNDLE");
  // Two requests from three attempts: the first ended during the handshake, before any HTTP was
  // sent.
  EXPECT_EQ(good.Requests().size(), 2u);
  EXPECT_TRUE(wrongHost.Requests().empty());
}

TEST_F(CurlHelperTest, EnvironmentProxyIsNotUsedForLoopback) {
  fakes::FakeHttpServer proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // Answers any path, so a request that went through the proxy would come back as "from proxy" and
  // not as an error.
  proxy.Route("*", R"({"body": "from proxy"})");
  server().Route("/direct", R"({"body": "direct"})");
  setenv("http_proxy", proxy.Url().c_str(), 1);
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  // Replaces an inherited list that might already exempt loopback. With only an unrelated host
  // named, keeping away from the proxy must be the helper's own doing.
  setenv("no_proxy", "example.invalid", 1);
  // Both spellings are tried, because a rule that matches the address need not match the name.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "http://" + host + ":" + std::to_string(server().port()) + "/direct";
    EXPECT_EQ(helper.Request_URL_GET(Utf8ToWide(url).c_str(), 10), 0);
    EXPECT_EQ(helper.m_strResult, L"direct") << host;
  }
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("no_proxy");
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
