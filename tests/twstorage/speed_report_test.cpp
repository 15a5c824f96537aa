// Speed limits, speed samples, usage reports, the hardware identity and the
// registry stand-in of the storage add-in, against the local storage
// service (site and statistics endpoint) and fixture sysfs trees.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "app/web/skyharbor/addin/twstorage/hardwareid.h"
#include "app/web/skyharbor/addin/twstorage/regvalues.h"
#include "app/web/skyharbor/addin/twstorage/twstorage.h"
#include "app/web/skyharbor/addin/twstorage/twstorage_reportcalc.h"
#include "app/web/skyharbor/addin/twstorage/twstorage_speedcalc.h"
#include "platform/text.h"
#include "tests/fakes/storage_service.h"

namespace {

namespace fs = std::filesystem;

const char kCheckWord[] = "Quillfeather";

// The transfer add-in as the speed limits see it: a state and flags per
// task, and a record of the limits handed out.
class FakeTransport : public ComObject<ITransportFile> {
 public:
  struct Task {
    std::wstring state;
    int flags;
  };
  std::map<int, Task> tasks;
  std::vector<std::tuple<int, int, int>> limits;  // (task, send, receive)

  HRESULT CreateTask(const wchar_t*, const wchar_t*, const wchar_t*, int*, int, TaskCallback, void*) override {
    return E_NOTIMPL;
  }
  HRESULT HttpRequest(int, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT Download(int, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int) override {
    return E_NOTIMPL;
  }
  HRESULT Upload(int, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                 int) override {
    return E_NOTIMPL;
  }
  HRESULT FinishTask(int) override { return S_OK; }
  HRESULT CancelTask(int, BOOL) override { return E_NOTIMPL; }
  HRESULT SetTaskState(int, const wchar_t*, const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
  HRESULT GetTaskState(int id, BSTR* state, BSTR*, BSTR*, double*, double*, int* flags) override {
    auto it = tasks.find(id);
    if (it == tasks.end()) return E_FAIL;
    if (state) *state = SysAllocString(it->second.state.c_str());
    if (flags) *flags = it->second.flags;
    return S_OK;
  }
  HRESULT SetSpeedLimit(int id, int send, int recv) override {
    limits.emplace_back(id, send, recv);
    return S_OK;
  }
};

// A generator that gives the values it was handed, then 0.
class ScriptedRandom : public IRandom15 {
 public:
  explicit ScriptedRandom(std::vector<int> values) : m_values(std::move(values)) {}
  void Seed(uint32_t) override { ++seeds; }
  int Next() override { return m_next < m_values.size() ? m_values[m_next++] : 0; }
  int seeds = 0;

 private:
  std::vector<int> m_values;
  size_t m_next = 0;
};

struct AddinDeleter {
  void operator()(CTwStorage* p) const { p->Release(); }
};
using StoragePtr = std::unique_ptr<CTwStorage, AddinDeleter>;

StoragePtr NewStorage() {
  IAddinModule* module = nullptr;
  EXPECT_EQ(CreateTwStorage(&module), S_OK);
  return StoragePtr(static_cast<CTwStorage*>(module));
}

CStorageTask* AddRecord(CTwStorage& storage, int id) {
  auto* task = new CStorageTask();
  task->m_nTaskId = id;
  CAutoLock lock(storage.m_csTasks);
  storage.m_vecTasks.push_back(task);
  return task;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(m_name); }

 private:
  const char* m_name;
};

std::string LimitsOf(const CTwStorage& s) {
  return std::to_string(s.m_nMaxTotalSend) + "," + std::to_string(s.m_nMaxSingleSend) + "," +
         std::to_string(s.m_nMaxTotalRecv) + "," + std::to_string(s.m_nMaxSingleRecv);
}

// Settings and the registry file default to the user data folder: a
// private one for the whole program, never the real user's.
class PrivateUserDir : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sh_speed_report_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("SKYHARBOR_USER_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
const auto* const kPrivateUserDir = ::testing::AddGlobalTestEnvironment(new PrivateUserDir);

// ---------------------------------------------------------------------------
TEST(SpeedLimitTest, SiteChecksTheTokenAndAFailedQueryKeepsTheLimits) {
  fakes::StorageServiceOptions o;
  o.tls = "off";
  o.speedCheckWord = kCheckWord;
  fakes::LocalStorageService svc(o);
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string user = "ann+b/c \xE4\xB8\xAD";  // '+' and '/' also appear in its Base64
  ASSERT_TRUE(svc.AddUser(user, "pw"));
  ASSERT_TRUE(svc.SetUserLimits(user, R"({"maxspeedtotalsend": 5, "maxspeedsinglesend": 6,
                                          "maxspeedtotalrecv": 7, "maxspeedsinglerecv": 8})"));
  ScopedEnv host("SKYHARBOR_SITE_HOST", svc.SiteHost());
  ScopedEnv word("SKYHARBOR_SPEED_CHECK_WORD", kCheckWord);

  StoragePtr storage = NewStorage();
  EXPECT_EQ(LimitsOf(*storage), "262144,131072,262144,131072");
  {
    CAutoLock lock(storage->m_csApi);
    storage->SetCurrentUser(Utf8ToWide(user));
  }
  ASSERT_EQ(storage->QueryMaxSpeed(), S_OK);
  EXPECT_EQ(LimitsOf(*storage), "5,6,7,8");
  auto reqs = svc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/index.php");
  EXPECT_EQ(reqs[0].query.rfind("mod=webspace&act=maxSpeed&c=", 0), 0u);

  // Every failure leaves the limits of the last good answer in force.
  const char* failures[] = {
      R"({"status": 500, "body": "maxspeedtotalsend=1&maxspeedsinglesend=1"})",
      R"({"body": "<html><body>Service unavailable</body></html>"})",
      R"({"body": ""})",
      R"({"action": "reset"})",
      R"({"body_size": 300000})",
  };
  for (const char* plan : failures) {
    ASSERT_TRUE(svc.Override("/index.php", plan));
    EXPECT_NE(storage->QueryMaxSpeed(), S_OK) << plan;
    EXPECT_EQ(LimitsOf(*storage), "5,6,7,8") << plan;
  }
  ASSERT_TRUE(svc.peer().Reset());
  {
    ScopedEnv other("SKYHARBOR_SPEED_CHECK_WORD", "not the word");  // the site refuses the token
    EXPECT_NE(storage->QueryMaxSpeed(), S_OK);
    EXPECT_EQ(LimitsOf(*storage), "5,6,7,8");
  }
  // A reply with only the send keys removes the receive limits.
  ASSERT_TRUE(svc.Override("/index.php", R"({"body": "maxspeedtotalsend=100&maxspeedsinglesend=50"})"));
  EXPECT_EQ(storage->QueryMaxSpeed(), S_OK);
  EXPECT_EQ(LimitsOf(*storage), "100,50,0,0");
}

TEST(SpeedLimitTest, TokenAndReplyReadingFollowTheSitesForm) {
  // Base64 of "GUID=a&c=" + crc32("GUID=a&c=w") in hex, by Python's zlib and base64.
  EXPECT_EQ(speedlimit::QueryToken("a", "w"), "R1VJRD1hJmM9NTY0ODliMGU=");
  EXPECT_EQ(speedlimit::QueryToken(std::string(176, 'u'), "w").size(), 256u);
  EXPECT_EQ(speedlimit::QueryToken(std::string(200, 'u'), "w"), "");

  auto r = speedlimit::ParseReply(L"xmaxspeedtotalsend=9&maxspeedsinglerecv=12abc&maxspeedtotalrecv=-3");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->totalSend, 0u);  // only whole keys count
  EXPECT_EQ(r->singleRecv, 12u);
  EXPECT_EQ(r->totalRecv, 0u);
  EXPECT_FALSE(speedlimit::ParseReply(L"error=1&xmaxspeedtotalsend=9").has_value());
}

TEST(SpeedLimitTest, BudgetsAreDividedAmongShownRunningTransfers) {
  struct Case {
    uint32_t total, single;
    unsigned count;
    uint32_t want;
  } cases[] = {
      {262144, 131072, 3, 87381}, {262144, 131072, 1, 131072}, {2, 131072, 3, 1},
      {0, 100000, 4, 100000},     {0, 0, 2, 0},                {262144, 0, 2, 131072},
      {262144, 131072, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(speedlimit::DivideBudget(c.total, c.single, c.count), c.want) << c.total << "/" << c.count;

  StoragePtr storage = NewStorage();
  auto* transport = new FakeTransport();
  storage->m_spTransportFile = transport;  // the add-in holds the only reference
  transport->tasks = {{1, {L"progress", 10}},    // hidden upload: not counted
                      {2, {L"PROGRESS", 4}},     // shown download
                      {3, {L"finish", 4}},       // no longer running
                      {4, {L"progress", 12}}};   // hidden download
  for (int id : {1, 2, 3, 4}) AddRecord(*storage, id);
  AddRecord(*storage, 9);  // a record whose task the transfer add-in no longer knows

  // The 1st and 5th progress events of task 1 apply the limits, the others not.
  for (int i = 0; i < 6; ++i) storage->ApplySpeedLimits(1);
  ASSERT_EQ(transport->limits.size(), 2u);
  EXPECT_EQ(transport->limits[0], std::make_tuple(1, 0, 131072));
  storage->ApplySpeedLimits(42);  // no record: nothing
  EXPECT_EQ(transport->limits.size(), 2u);
  // Both limits 0 (no shown transfer runs): the task keeps what it had.
  transport->tasks[2].state = L"finish";
  storage->ApplySpeedLimits(2);
  EXPECT_EQ(transport->limits.size(), 2u);
}

// ---------------------------------------------------------------------------
TEST(SpeedSampleTest, SamplesAtMostOncePerSecondAndNeverNegative) {
  CStorageTask task;
  TakeSpeedSample(task, 1000, 100);  // first event: the baseline only
  TakeSpeedSample(task, 1500, 100);  // same second: nothing
  TakeSpeedSample(task, 3000, 102);
  TakeSpeedSample(task, 200, 103);   // a retry started over
  TakeSpeedSample(task, 1200, 104);
  EXPECT_EQ(task.m_vecSpeedSamples, (std::vector<double>{1000, 1000}));

  EXPECT_EQ(EstimateBandwidth({}, 4096, 1.7), 4096);
  EXPECT_EQ(EstimateBandwidth({250, 250}, 4096, 1.7), 250);
  // Mean 200, variance 10000, fourth root 10: 200 + 9.5 z.
  EXPECT_DOUBLE_EQ(EstimateBandwidth({100, 300}, 0, 1.0), 209.5);
  EXPECT_DOUBLE_EQ(EstimateBandwidth({100, 300}, 0, -2.0), 181.0);
}

TEST(SpeedSampleTest, PolarMethodRejectsOutsideTheCircleAndUsesBothHalves) {
  // (32767, 32767) lies outside the unit circle; (24575, 8191) gives
  // v1 = 0.49998..., v2 = -0.50003... .
  ScriptedRandom random({32767, 32767, 24575, 8191, 1, 1});
  NormalDeviate normal;
  const double z1 = normal.Draw(random);
  const double z2 = normal.Draw(random);
  const double v1 = 2.0 * 24575 / 32767 - 1, v2 = 2.0 * 8191 / 32767 - 1, s = v1 * v1 + v2 * v2;
  EXPECT_NEAR(z1, v1 * std::sqrt(-2 * std::log(s) / s), 1e-12);
  EXPECT_NEAR(z2, v2 * std::sqrt(-2 * std::log(s) / s), 1e-12);
  EXPECT_NEAR(z1, -z2 * (v1 / -v2), 1e-12);

  LcgRandom15 lcg;
  lcg.Seed(1);
  // The classic 15-bit sequence of seed 1.
  EXPECT_EQ((std::vector<int>{lcg.Next(), lcg.Next(), lcg.Next()}), (std::vector<int>{41, 18467, 6334}));
}

// ---------------------------------------------------------------------------
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::StorageServiceOptions o;
    o.tls = "off";
    svc_ = std::make_unique<fakes::LocalStorageService>(o);
    ASSERT_TRUE(svc_->ok()) << svc_->error();
  }
  std::unique_ptr<fakes::LocalStorageService> svc_;
};

TEST_F(ReportTest, TransferAndErrorReportsCarryTheirFields) {
  ScopedEnv stats("SKYHARBOR_STATS_HOST", svc_->StatsHost());
  ScriptedRandom random({24575, 8191});
  SetReportRandomForTest(&random);
  StoragePtr storage = NewStorage();
  storage->InitReports();
  CStorageTask* task = AddRecord(*storage, 7);
  task->m_strPassport = L"passport of the start";
  task->m_nFileSize = 5000;
  task->m_vecSpeedSamples = {100, 300};
  {
    CAutoLock lock(storage->m_csApi);
    std::lock_guard<std::mutex> session(storage->m_csSession);
    storage->m_strPassport = L"session passport";
  }
  CStorageTask copy = *task;  // a caller's copy reports the record's samples
  storage->ReportTransfer(&copy, true);
  storage->ReportError(L"uploadlaststep");
  const double v1 = 2.0 * 24575 / 32767 - 1, v2 = 2.0 * 8191 / 32767 - 1, s = v1 * v1 + v2 * v2;
  const int bw = static_cast<int>(200 + 9.5 * v1 * std::sqrt(-2 * std::log(s) / s));

  fakes::JsonValue reports = svc_->Reports(2);
  ASSERT_EQ(reports.size(), 2u);
  const fakes::JsonValue& t = reports[0]["fields"];
  ASSERT_TRUE(t.isObject()) << reports[0]["d"].str();
  EXPECT_EQ(t["dm"].str(), "nrvonline/skyhost/report_transport");
  EXPECT_EQ(t["un"].str(), "passport of the start");
  EXPECT_EQ(t["cl"].str(), "shtwstg");
  EXPECT_EQ(t["clv"].str(), "1.1");
  EXPECT_EQ(t["t"].str(), "u");
  EXPECT_EQ(t["fs"].str(), "5000");
  EXPECT_EQ(t["bw"].str(), std::to_string(bw));
  EXPECT_EQ(t.size(), 7u);
  const fakes::JsonValue& e = reports[1]["fields"];
  EXPECT_EQ(e["dm"].str(), "nrvonline/skyhost/report_error");
  EXPECT_EQ(e["un"].str(), "session passport");
  EXPECT_EQ(e["et"].str(), "uploadlaststep");
  EXPECT_EQ(e.size(), 5u);

  {
    ScopedEnv off("SKYHARBOR_STATS_HOST", "");  // an empty host: reports off
    unsetenv("SKYHARBOR_STATS_HOST");
    storage->ReportError(L"downloadcannotfinish");
  }
  storage->UninitReports();
  SetReportRandomForTest(nullptr);
  EXPECT_EQ(svc_->Reports().size(), 2u);
}

TEST_F(ReportTest, ShutdownDrainsTheQueueWithinItsTimeLimit) {
  ScopedEnv stats("SKYHARBOR_STATS_HOST", svc_->StatsHost());
  ScopedEnv drain("SKYHARBOR_REPORT_DRAIN_MS", "300");
  ASSERT_TRUE(svc_->Override("/nrvv6internet/infos.ads", R"([{"body": "ok"}, {"action": "stall"}])"));
  StoragePtr storage = NewStorage();
  storage->InitReports();
  for (int i = 0; i < 100; ++i) storage->ReportError(L"downloadcannotfinish");  // beyond the queue's bound
  ASSERT_EQ(svc_->Requests(2).size(), 2u);  // the first sent, the second stalls
  const auto start = std::chrono::steady_clock::now();
  storage->UninitReports();
  // Well below the 10 s a stalled report may take: the stall was aborted.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  svc_->Release();
  EXPECT_EQ(svc_->Requests().size(), 2u);
}

// ---------------------------------------------------------------------------
class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sh_sysfs_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    setenv("SKYHARBOR_SYSFS_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SKYHARBOR_SYSFS_ROOT");
    unsetenv("SKYHARBOR_REGISTRY_FILE");
    fs::remove_all(root_);
  }
  void Write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // The sysfs text of an IDENTIFY block: 256 words as four hex digits, the
  // strings stored two characters a word, first character high.
  static std::string IdentifyText(const std::string& serial, const std::string& firmware, const std::string& model) {
    std::vector<unsigned> words(256, 0);
    auto put = [&](int firstWord, int wordCount, const std::string& text) {
      std::string padded = text;
      padded.resize(2 * wordCount, ' ');
      for (int i = 0; i < wordCount; ++i)
        words[firstWord + i] = (static_cast<unsigned char>(padded[2 * i]) << 8) | static_cast<unsigned char>(padded[2 * i + 1]);
    };
    put(10, 10, serial);
    put(23, 4, firmware);
    put(27, 20, model);
    std::string out;
    char buf[8];
    for (int i = 0; i < 256; ++i) {
      std::snprintf(buf, sizeof(buf), "%04x%c", words[i], (i + 1) % 8 ? ' ' : '\n');
      out += buf;
    }
    return out;
  }
  void Adapter(const std::string& name, int index, const std::string& address, const std::string& assign,
               bool device) {
    Write("class/net/" + name + "/address", address + "\n");
    Write("class/net/" + name + "/addr_assign_type", assign + "\n");
    Write("class/net/" + name + "/ifindex", std::to_string(index) + "\n");
    if (device) fs::create_directories(root_ / "class/net" / name / "device");
  }
  fs::path root_;
};

TEST_F(HardwareTest, IdentityFromDriveAndPermanentAdapterAddresses) {
  Write("class/ata_device/dev1.0/id", "");  // a port multiplier answers nothing
  Write("class/ata_device/dev10.0/id", IdentifyText("OTHER", "9", "LATER"));
  Write("class/ata_device/dev2.0/id", IdentifyText("  WD-WCC6Y0123456", "01.01A01", "WDC WD10EZEX-08WN4A0"));
  Adapter("wlan0", 3, "f0:de:f1:12:34:56", "0", true);
  Adapter("eth0", 2, "00:1a:2b:3c:4d:5e", "0", true);
  Adapter("usb0", 4, "3a:11:22:33:44:55", "1", true);   // a random address
  Adapter("docker0", 5, "02:42:ac:11:00:02", "0", false);  // no device
  Adapter("lo", 1, "00:00:00:00:00:00", "0", false);

  EXPECT_EQ(GetDiskSerial(), "WDC 01.0  WD-WCC6Y0123456   ");
  EXPECT_EQ(GetMacAddresses(), "00-1A-2B-3C-4D-5E+F0-DE-F1-12-34-56");
  // md5sum of the two texts one after the other.
  EXPECT_EQ(GetHardwareId(), "e176fb78e4928faae5093c9a108af81a");
}

TEST_F(HardwareTest, NothingReadableGivesTheDigestOfNothing) {
  Write("class/ata_device/dev1.0/id", "0000 zzzz\n");
  EXPECT_EQ(GetDiskSerial(), "");
  EXPECT_EQ(GetMacAddresses(), "");
  EXPECT_EQ(GetHardwareId(), "d41d8cd98f00b204e9800998ecf8427e");
  // A zero byte in the serial's first word leaves model and firmware only.
  Write("class/ata_device/dev1.0/id", IdentifyText(std::string("\0X", 2) + "ABC", "FW12", "MODL"));
  EXPECT_EQ(GetDiskSerial(), "MODLFW12");
}

TEST_F(HardwareTest, RegistryValuesComeFromTheKeyValueFile) {
  const fs::path file = root_ / "registry.ini";
  Write("registry.ini",
        "[hkey_local_machine\\software\\tarnwell\\office\\6.0\\common]\r\nDistSrc=channel-7\r\n"
        "[HKEY_CURRENT_USER\\Software\\Tarnwell\\Office\\6.0\\common]\r\ninfoGUID=" + std::string(300, 'g') + "\r\n");
  setenv("SKYHARBOR_REGISTRY_FILE", file.c_str(), 1);
  wchar_t dist[260] = L"untouched";
  wchar_t guid[260] = L"untouched";
  EXPECT_EQ(ReadDistSrc(dist, 260), 0);
  EXPECT_EQ(ReadInfoGuid(guid, 260), 0);
  EXPECT_STREQ(dist, L"channel-7");
  EXPECT_STREQ(guid, L"untouched");  // 300 characters do not fit
  fs::remove(file);
  wchar_t none[260] = {0};
  EXPECT_EQ(ReadDistSrc(none, 260), 0);
  EXPECT_STREQ(none, L"");
}

}  // namespace
