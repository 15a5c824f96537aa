/*
 * Checks the logger by reading back the UTF-16LE file it writes and comparing whole lines: stamp,
 * level letter, name, message and, at higher levels, source and line. The fixture gives a test its
 * own folder and installs a hand-set clock, so the dated file name and the stamps are known in
 * advance. Small helper functions run the check macros with passing and failing conditions.
 * Retention, configuration and writing from several processes are tested through the same entry
 * points, so a test calls Init or LoadLogConfig before it logs.
 */
#include "skyhaven/writelog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be read gives an empty string, so in a text comparison it looks the same as an
// empty log.
std::string ReadUtf16File(const fs::path& p) {
  std::string bytes;
  if (!ReadFileBytes(p.wstring(), &bytes)) return {};
  return WideToUtf8(Utf16LEToWide(bytes));
}

// 29 June 2009, 10:20:30 local time.
std::chrono::system_clock::time_point June29() {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 109 and 5 mean June 2009. With tm_isdst at -1,
  // mktime works out daylight saving itself, which keeps the hour at 10 in the zone of the
  // machine.
  tm.tm_year = 109;
  tm.tm_mon = 5;
  tm.tm_mday = 29;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The macros use two names from the function around them: the result variable hr and the label
// Exit0, where a failed check jumps.
HRESULT CheckBoolEx(int x) {
  HRESULT hr = S_OK;
  { ERROR_CHECK_BOOLEX(x == 1); }
Exit0:
  return hr;
}
HRESULT CheckNull(const void* p) {
  HRESULT hr = S_OK;
  { ERROR_CHECK_BOOLEX(NULL != p); }
Exit0:
  return hr;
}
HRESULT CheckBool(int x) {
  // Starts as S_FALSE so that the result tells whether the line after the check ran: only then
  // does it become S_OK.
  HRESULT hr = S_FALSE;
  { CHECK_BOOL(x == 1); hr = S_OK; }
Exit0:
  return hr;
}
HRESULT CheckCom(HRESULT inner) {
  HRESULT hr = S_OK;
  { ERROR_CHECK_COM(inner); }
Exit0:
  return hr;
}
HRESULT CheckMsg(const char* s) {
  // Condition and message both hold percent signs; used as a format, %s and %n would read
  // arguments that were not passed.
  HRESULT hr = S_OK;
  { ERROR_CHECK_BOOLEX_MSG(s[0] != '%', 4, L"100%s done %n"); }
Exit0:
  return hr;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep concurrent runs and different tests out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("sh_log_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    clock_ = std::make_unique<ManualClock>(June29());
    SetClockForTest(clock_.get());
  }
  void TearDown() override {
    // The logger's clock is reset here because clock_ dies with the fixture and the installed
    // pointer would dangle.
    SetClockForTest(nullptr);
    chdir("/");
    fs::remove_all(dir_);
  }
  fs::path Dated() const { return dir_ / "log" / "skyharbor_2009_06_29.log"; }
  // The default of -1 for keepDays turns deletion off, so only the retention test removes old
  // files.
  void Init(int level, int keepDays = -1) {
    InitLog(L"Skyharbor", (dir_ / "log" / "skyharbor.log").wstring().c_str(), level, 0x10000001, keepDays);
  }
  fs::path dir_;
  std::unique_ptr<ManualClock> clock_;
};

TEST_F(LogTest, LevelFourWritesShortLinesOfLevelsUpToFour) {
  Init(4);
  EXPECT_EQ(fs::path(GetLogFilePath()), Dated());
  SH_LOG(0, L"zero %d", 0);
  SH_LOG(4, L"four %s", L"wide");
  SH_LOG(5, L"five");
  SH_LOG(9, L"nine");
  EXPECT_EQ(ReadUtf16File(Dated()),
            "2009/06/29 10:20:30 \tE \tSkyharbor \tzero 0\r\n"
            "2009/06/29 10:20:30 \tI \tSkyharbor \tfour wide\r\n");
  // No byte-order mark: the file starts with the digit '2' in UTF-16LE.
  std::string raw;
  ReadFileBytes(Dated().wstring(), &raw);
  // The length is passed because a plain literal would end at its zero byte and compare one byte
  // only.
  EXPECT_EQ(raw.substr(0, 2), std::string("2\0", 2));
}

TEST_F(LogTest, LevelFiveAddsSourceAndLineAndLettersFollowTheTable) {
  Init(9);
  // Indexed by level: 0 is E, 4 is I, 5 is W, 9 is T.
  const char* letters = "ENNNIWNRNT";
  for (int level = 0; level <= 9; ++level) WriteLog(level, "src/x.cpp", 40 + level, L"m%d", level);
  WriteLog(-3, "src/x.cpp", 1, L"negative");  // never read outside the table
  std::string text = ReadUtf16File(Dated());
  std::string expected;
  for (int level = 0; level <= 9; ++level) {
    expected += std::string("2009/06/29 10:20:30 \t") + letters[level] + " \tSkyharbor \tm" + std::to_string(level) +
                " \tsrc/x.cpp(" + std::to_string(40 + level) + ")\r\n";
  }
  expected += "2009/06/29 10:20:30 \tN \tSkyharbor \tnegative \tsrc/x.cpp(1)\r\n";
  EXPECT_EQ(text, expected);
}

TEST_F(LogTest, LongMessagesAreCutAndLinesKeepTheirLineEnd) {
  Init(4);
  std::wstring long2000(2000, L'x');
  SH_LOG(4, L"%s", long2000.c_str());
  // A second Init on the same date goes on with the same file, so the first line is still there to
  // be counted.
  Init(9);
  std::string longSource(300, 's');
  WriteLog(4, longSource.c_str(), 7, L"%s", long2000.c_str());
  SH_LOG(4, L"after");
  std::wstring text = Utf16LEToWide([&] {
    std::string b;
    ReadFileBytes(Dated().wstring(), &b);
    return b;
  }());
  std::vector<std::wstring> lines;
  size_t start = 0, pos;
  while ((pos = text.find(L"\r\n", start)) != std::wstring::npos) {
    lines.push_back(text.substr(start, pos - start));
    start = pos + 2;
  }
  ASSERT_EQ(lines.size(), 3u);
  // Only text ended by CR LF was collected, so this shows that no cut line lost its line end.
  EXPECT_EQ(start, text.size());
  // First line: the message cut to 1023 characters.
  EXPECT_EQ(lines[0].size(), 35 + 1023u);
  // The prefix is 35 characters: 19 for the stamp, 1 for the letter, 9 for the name and three
  // separators of 2.
  EXPECT_EQ(lines[0].substr(35), std::wstring(1023, L'x'));
  // Second: 1099 characters in all, CR LF included.
  EXPECT_EQ(lines[1].size() + 2, 1099u);
  // The source survives whole and the message gives way: 1099 less 35 of prefix, 305 of separator,
  // source and line number, and 2 of CR LF leaves 757 of the 2000 characters.
  EXPECT_NE(lines[1].find(L" \t" + std::wstring(300, L's') + L"(7)"), std::wstring::npos);
  EXPECT_NE(lines[2].find(L"after"), std::wstring::npos);
}

TEST_F(LogTest, CheckMacrosLogTheConditionAsWrittenAndSetTheResult) {
  // Level 9 is needed because CHECK_BOOL logs with the letter T, which a lower level would drop.
  Init(9);
  EXPECT_EQ(CheckBoolEx(0), E_FAIL);
  EXPECT_EQ(CheckBoolEx(1), S_OK);
  EXPECT_EQ(CheckBool(0), S_FALSE);  // _BOOL leaves the result as it was
  EXPECT_EQ(CheckCom(static_cast<HRESULT>(0x80070057)), static_cast<HRESULT>(0x80070057));
  EXPECT_EQ(CheckMsg("%s%n%x"), E_FAIL);
  EXPECT_EQ(CheckNull(nullptr), E_FAIL);
  std::string text = ReadUtf16File(Dated());
  // A macro inside the condition shows as written, not expanded.
  EXPECT_NE(text.find("\tW \tSkyharbor \tERROR_CHECK_BOOLEX:NULL != p \t"), std::string::npos) << text;
  EXPECT_NE(text.find("\tW \tSkyharbor \tERROR_CHECK_BOOLEX:x == 1 \t"), std::string::npos);
  EXPECT_NE(text.find("\tT \tSkyharbor \tCHECK_BOOL:x == 1 \t"), std::string::npos);
  EXPECT_NE(text.find("\tW \tSkyharbor \tERROR_CHECK_COM:inner \t"), std::string::npos);
  // Condition and message are arguments, never formats.
  EXPECT_NE(text.find("\tI \tSkyharbor \tERROR_CHECK_BOOLEX:s[0] != '%'--MSG:100%s done %n \t"), std::string::npos);
  // Six checks ran and one passed; a passing check logs nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST_F(LogTest, RetentionDeletesFilesCreatedBeforeTheCutOff) {
  struct Case {
    int keepDays;
    std::chrono::hours clockAhead;
    bool deleted;
  } cases[] = {
      {3, 24h * 5, true}, {3, 24h * 2, false}, {-1, 24h * 5000, false}, {0, 1h, true},
      {-5, 0h, true},     {2147483647, 24h * 5000, false},
  };
  for (const Case& c : cases) {
    fs::path old = dir_ / "log" / "other_name.txt";
    std::ofstream(old) << "x";
    fs::create_directories(dir_ / "log" / "keepme");
    // The file's creation time is real, so the clock starts from the real present, not from 2009.
    // Keeping 3 days with the clock 5 days ahead puts the cut-off 2 days after the file's
    // creation, and it goes; 2 days ahead puts it a day before, and it stays.
    clock_->Set(std::chrono::system_clock::now() + c.clockAhead);
    // Level -1 silences the log, yet the clean-up still runs.
    Init(-1, c.keepDays);
    EXPECT_EQ(!fs::exists(old), c.deleted) << "keepDays " << c.keepDays;
    EXPECT_TRUE(fs::is_directory(dir_ / "log" / "keepme"));
  }
}

TEST_F(LogTest, LevelMinusOneWritesNothingAndTheStampStaysAfterMidnight) {
  Init(-1);
  SH_LOG(0, L"never");
  EXPECT_FALSE(fs::exists(Dated()));
  Init(4);
  clock_->Advance(std::chrono::hours(20));  // the next day
  SH_LOG(4, L"still");
  // Twenty hours after 10:20:30 is 06:20:30 on the 30th: the line carries the new date while the
  // file keeps the name of the 29th.
  EXPECT_NE(ReadUtf16File(Dated()).find("2009/06/30 06:20:30 \tI \tSkyharbor \tstill"), std::string::npos);
}

// Runs only inside a child started by the next test: each child is a fresh
// process (exec), so it opens the log mutex on its own as a real one would.
TEST(LogChildWriter, Write) {
  const char* fill = getenv("SH_LOG_CHILD_FILL");
  if (!fill) GTEST_SKIP() << "only run as a child process";
  std::unique_ptr<ManualClock> clock = std::make_unique<ManualClock>(June29());
  SetClockForTest(clock.get());
  InitLog(L"Skyharbor", Utf8ToWide(getenv("SH_LOG_CHILD_PATH")).c_str(), 4, 0x10000001, -1);
  // 700 characters stay below the message limit of 1023, so the parent can expect each line uncut.
  std::wstring msg(700, static_cast<wchar_t>(fill[0]));
  for (int i = 0; i < 300; ++i) SH_LOG(4, L"%s", msg.c_str());
  SetClockForTest(nullptr);
}

TEST_F(LogTest, LinesOfSeveralProcessesNeverMix) {
  std::string runtime = (dir_ / "run").string();
  std::string logPath = (dir_ / "log" / "skyharbor.log").string();
  std::vector<pid_t> children;
  for (const char* fill : {"a", "b", "c"}) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("SKYHARBOR_RUNTIME_DIR", runtime.c_str(), 1);
      setenv("SH_LOG_CHILD_FILL", fill, 1);
      setenv("SH_LOG_CHILD_PATH", logPath.c_str(), 1);
      execl("/proc/self/exe", "writelog_test", "--gtest_filter=LogChildWriter.Write", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the parent's remaining
      // tests or exit handlers, and 127 makes the status check below fail.
      _exit(127);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  std::string text = ReadUtf16File(Dated());
  std::set<std::string> allowed;
  for (char fill : {'a', 'b', 'c'}) {
    allowed.insert("2009/06/29 10:20:30 \tI \tSkyharbor \t" + std::string(700, fill));
  }
  size_t start = 0, pos, count = 0;
  while ((pos = text.find("\r\n", start)) != std::string::npos) {
    // A line must equal one of the three complete lines, so a single character from another
    // process is enough to fail.
    ASSERT_TRUE(allowed.count(text.substr(start, pos - start))) << "mixed line at " << count;
    start = pos + 2;
    ++count;
  }
  // The count catches lines that were lost or overwritten, which the comparison above can't see.
  EXPECT_EQ(count, 3u * 300);
  EXPECT_EQ(start, text.size());
}

TEST_F(LogTest, ConfigurationComesFromTheUserFolder) {
  setenv("SKYHARBOR_USER_DIR", dir_.c_str(), 1);
  fs::create_directories(dir_ / "root");
  std::ofstream(dir_ / "root" / "shcfg.ini") << "[skyharbor]\nloglevel=5\nLogSaveDate=-1\n";
  // SetUp made this folder; removing it shows that loading the configuration creates it again.
  fs::remove_all(dir_ / "log");
  LoadLogConfig();
  EXPECT_EQ(GetLogLevel(), 5);
  EXPECT_EQ(fs::path(GetLogFilePath()), Dated());
  EXPECT_TRUE(fs::is_directory(dir_ / "log"));
  SH_LOG(5, L"configured");
  EXPECT_NE(ReadUtf16File(Dated()).find("\tW \tSkyharbor \tconfigured \t"), std::string::npos);
  // The environment outlives the fixture, so a variable left set would point later tests at a
  // deleted folder.
  unsetenv("SKYHARBOR_USER_DIR");
}

}  // namespace
