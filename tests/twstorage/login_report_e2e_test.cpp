// A login through the real skyhost against the local storage service over
// TLS: the speed query's token is checked by the site, and the login report
// that reaches the statistics endpoint decodes (with the report codec's
// independent reference) into the fields a login report carries, its hardware id
// taken from a fixture sysfs tree and its registry values from the key/value
// file.
#include "storage_host_fixture.h"
#include "tests/fakes/storage_service.h"

namespace {

const char kClientKey[] = "0a7f3e51c4b896d2e07a1f5c3b9d4e86";
const char kCheckWord[] = "Quillfeather";
const std::string kFileKey(64, 'a');

class LoginReportTest : public StorageHostTest {
 protected:
  void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(LoginReportTest, LoginQueriesTheSpeedLimitsAndReportsTheHardwareId) {
  fakes::StorageServiceOptions o;
  o.clientKey = kClientKey;
  o.speedCheckWord = kCheckWord;
  o.users = {"amy b:secret"};
  fakes::LocalStorageService svc(o);
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_TRUE(svc.SetUserLimits("amy b", R"({"maxspeedtotalsend": 300000, "maxspeedsinglesend": 150000,
                                             "maxspeedtotalrecv": 0, "maxspeedsinglerecv": 90000})"));

  // One drive and one permanent adapter; a second adapter with a random address.
  const std::filesystem::path sysfs = dir_ / "sysfs";
  std::string identify;
  for (int i = 0; i < 256; ++i) {
    // Model "ABCD..." (words 27..), firmware "FW01" (23..), serial "SN12345" (10..): two characters a word.
    unsigned word = 0;
    if (i >= 10 && i < 20) word = 0x2020;
    if (i == 10) word = ('S' << 8) | 'N';
    if (i == 11) word = ('1' << 8) | '2';
    if (i == 23) word = ('F' << 8) | 'W';
    if (i == 24) word = ('0' << 8) | '1';
    if (i == 27) word = ('A' << 8) | 'B';
    if (i == 28) word = ('C' << 8) | 'D';
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04x%c", word, (i + 1) % 8 ? ' ' : '\n');
    identify += buf;
  }
  WriteFile(sysfs / "class/ata_device/dev1.0/id", identify);
  WriteFile(sysfs / "class/net/eth0/address", "52:54:00:ab:cd:ef\n");
  WriteFile(sysfs / "class/net/eth0/addr_assign_type", "0\n");
  WriteFile(sysfs / "class/net/eth0/ifindex", "2\n");
  std::filesystem::create_directories(sysfs / "class/net/eth0/device");
  WriteFile(sysfs / "class/net/wlan1/address", "ee:00:11:22:33:44\n");
  WriteFile(sysfs / "class/net/wlan1/addr_assign_type", "3\n");
  std::filesystem::create_directories(sysfs / "class/net/wlan1/device");
  const std::filesystem::path registry = dir_ / "registry.ini";
  WriteFile(registry,
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell\\Office\\6.0\\Common]\nDistSrc=ch-42\n"
            "[HKEY_CURRENT_USER\\Software\\Tarnwell\\Office\\6.0\\common]\ninfoGUID={1234-abcd}\n");

  env_ = {{"SKYHARBOR_DEBUG_SERVER_ROOT", svc.ApiUrl()},
          {"SKYHARBOR_CA_BUNDLE", svc.caFile()},
          {"SKYHARBOR_CLIENT_KEY", kClientKey},
          {"SKYHARBOR_SPEED_CHECK_WORD", kCheckWord},
          {"SKYHARBOR_SITE_HOST", svc.SiteHost()},
          {"SKYHARBOR_STATS_HOST", svc.StatsHost()},
          {"SKYHARBOR_SYSFS_ROOT", sysfs.string()},
          {"SKYHARBOR_REGISTRY_FILE", registry.string()}};
  Start();
  const std::string reply = Call("login", "username=amy%20b&password=secret&type=PUBLIC&filekey=" + kFileKey);
  ASSERT_NE(reply.find("<Result>OK</Result>"), std::string::npos) << reply;

  fakes::JsonValue reports = svc.Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  const fakes::JsonValue& f = reports[0]["fields"];
  ASSERT_TRUE(f.isObject()) << reports[0]["d"].str();
  EXPECT_EQ(f["dm"].str(), "nrvonline/skyhost/login");
  EXPECT_EQ(f["un"].str(), "amy b");  // no passport given: the user name
  EXPECT_EQ(f["cl"].str(), "shtwstg");
  EXPECT_EQ(f["clv"].str(), "1.1");
  // md5 of "ABCDFW01SN12" + 16 blanks + "52-54-00-AB-CD-EF", by Python's hashlib.
  EXPECT_EQ(f["hwid"].str(), "2a86ada5a9cf6f8d4fc9629fc621008e");
  EXPECT_EQ(f["guid"].str(), "{1234-abcd}");
  EXPECT_EQ(f["chnid"].str(), "ch-42");
  EXPECT_EQ(f.size(), 7u);

  bool siteAsked = false;
  for (const auto& r : svc.Requests()) {
    if (r.path != "/index.php") continue;
    siteAsked = true;
    EXPECT_EQ(r.query.rfind("mod=webspace&act=maxSpeed&c=", 0), 0u);
  }
  EXPECT_TRUE(siteAsked);
  Stop();
  const std::string log = LogText();
  // The site accepted the token: its values are in force.
  EXPECT_NE(log.find("SpeedLimit:TotalSend=300000,SingleSend=150000,TotalRecv=0,SingleRecv=90000"),
            std::string::npos);
  // The report address carries the hardware id; the log does not.
  EXPECT_EQ(log.find("2a86ada5a9cf6f8d4fc9629fc621008e"), std::string::npos);
  EXPECT_EQ(log.find("infos.ads?"), std::string::npos);
}

}  // namespace
