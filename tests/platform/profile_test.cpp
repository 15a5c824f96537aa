/*
 * Pins down how INI files are read and rewritten, using real files in a TempDir. The tests put a
 * file in place, go through the profile functions, and then compare either the values read back or
 * the raw bytes and mode of the file. Reading is lenient about case, blanks and quotes, while
 * writing must leave unrelated lines untouched and refuse texts that would break the line
 * structure. The last test runs writers and readers in parallel on one file.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/wintypes.h"
#include "platform_test_util.h"

namespace {

std::string Read(const std::wstring& path) {
  std::string bytes;
  EXPECT_TRUE(ReadFileBytes(path, &bytes));
  return bytes;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

const char kSample[] =
    "; settings\r\n"
    "[Skyharbor]\r\n"
    "LogLevel = 5\r\n"
    "  LogSaveDate=  -1  \r\n"
    "ServerRoot=\"http://a.example/x\"\r\n"
    "Single=' q '\r\n"
    "Empty=\r\n"
    "Bad=abc\r\n"
    "Num=12abc\r\n"
    "Big=99999999999\r\n"
    "Small=-99999999999\r\n"
    "Plus=  +7\r\n"
    "\xE5\x90\x8D=\xE4\xB8\xAD\xE6\x96\x87\r\n"
    "loglevel=8\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "key = other value \r\n"
    "[SKYHARBOR]\r\n"
    "LogLevel=9\r\n"
    "Late=1\r\n";

}  // namespace

TEST(Profile, ReadsLikeWindows) {
  TempDir tmp;
  const std::wstring ini = tmp.W("shcfg.ini");
  ASSERT_TRUE(WriteFileAtomic(ini, kSample));
  const struct {
    const wchar_t* section;
    const wchar_t* key;
    std::wstring text;  // with default L"dflt"
    // An absent key and an empty value both give the default, but text without leading digits
    // gives 0. So Empty expects -42, Bad expects 0 and Num expects 12. Values beyond the int range
    // stop at its ends; the lowest is written as -2147483647 - 1 because 2147483648 does not fit
    // an int.
    int number;         // with default -42
  } cases[] = {
      {L"Skyharbor", L"LogLevel", L"5", 5},
      {L"skyHARBOR", L"LOGLEVEL", L"5", 5},  // first key of the first section wins
      {L"Skyharbor", L"LogSaveDate", L"-1", -1},
      {L"Skyharbor", L"ServerRoot", L"http://a.example/x", 0},
      {L"Skyharbor", L"Single", L" q ", 0},
      {L"Skyharbor", L"Empty", L"", -42},
      {L"Skyharbor", L"Bad", L"abc", 0},
      {L"Skyharbor", L"Num", L"12abc", 12},
      {L"Skyharbor", L"Big", L"99999999999", 2147483647},
      {L"Skyharbor", L"Small", L"-99999999999", -2147483647 - 1},
      {L"Skyharbor", L"Plus", L"+7", 7},
      {L"Skyharbor", L"\u540D", L"\u4E2D\u6587", 0},
      {L"Skyharbor", L"Late", L"dflt", -42},  // only in the second copy of the section
      {L"Skyharbor", L"Missing", L"dflt", -42},
      {L"Skyharbor", L"settings", L"dflt", -42},  // comments are no keys
      {L"Other", L"KEY", L"other value", 0},
      {L"Nowhere", L"key", L"dflt", -42},
      {nullptr, L"key", L"dflt", -42},
      {L"Skyharbor", nullptr, L"dflt", -42},
  };
  for (const auto& c : cases) {
    // The null check is needed because a std::wstring must not be built from a null pointer, and
    // one row passes a null key.
    const std::string label = c.key ? testing::PrintToString(std::wstring(c.key)) : "(null)";
    EXPECT_EQ(GetPrivateProfileStringW(c.section, c.key, L"dflt", ini), c.text) << label;
    EXPECT_EQ(GetPrivateProfileIntW(c.section, c.key, -42, ini), c.number) << label;
  }
  EXPECT_EQ(GetPrivateProfileStringW(L"Skyharbor", L"Missing", nullptr, ini), L"");
  // A file that does not exist reads like a missing key: the default comes back.
  EXPECT_EQ(GetPrivateProfileStringW(L"Skyharbor", L"LogLevel", L"d", tmp.W("none.ini")), L"d");
  EXPECT_EQ(GetPrivateProfileIntW(L"Skyharbor", L"LogLevel", 3, tmp.W("none.ini")), 3);
}

// Each write changes only its own line; everything else stays byte for byte.
TEST(Profile, WritesKeepTheRestOfTheFile) {
  TempDir tmp;
  const std::wstring ini = tmp.W("users.ini");
  // Uses LF endings, a last line without a newline, a byte that is not valid UTF-8 and mode 0640,
  // so a rewrite that normalised any of these would show.
  ASSERT_TRUE(WriteFileAtomic(ini,
                              "; head comment\n"
                              "[A]\n"
                              "x=1\n"
                              "; note in A\n"
                              "y = 2\n"
                              "\n"
                              "[B]\n"
                              "z=3\n"
                              "\xFF odd bytes kept\n"
                              "[A]\n"
                              "x=dup",
                              0640));
  // The steps build on each other: each expected text is the file after that step and all before
  // it, so reordering rows breaks the later ones. Setting x changes only the first [A], leaving
  // x=dup, and takes over the caller's spelling X. The new key w goes before the blank line that
  // ends the section. Adding [C] first completes the unfinished last line. A null key removes both
  // copies of [A] with their comments, and removing something absent succeeds without a change.
  const struct {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
    std::string expected;
  } steps[] = {
      {L"a", L"X", L"10",
       "; head comment\n[A]\nX=10\n; note in A\ny = 2\n\n[B]\nz=3\n\xFF odd bytes kept\n[A]\nx=dup"},
      {L"A", L"w", L"new value",
       "; head comment\n[A]\nX=10\n; note in A\ny = 2\nw=new value\n\n[B]\nz=3\n\xFF odd bytes kept\n[A]\nx=dup"},
      {L"C", L"k", L"\u00E9",
       "; head comment\n[A]\nX=10\n; note in A\ny = 2\nw=new value\n\n[B]\nz=3\n\xFF odd bytes kept\n[A]\nx=dup\n"
       "[C]\nk=\xC3\xA9\n"},
      {L"A", L"x", nullptr,  // the key goes from every copy of the section
       "; head comment\n[A]\n; note in A\ny = 2\nw=new value\n\n[B]\nz=3\n\xFF odd bytes kept\n[A]\n[C]\nk=\xC3\xA9\n"},
      {L"a", nullptr, nullptr, "; head comment\n[B]\nz=3\n\xFF odd bytes kept\n[C]\nk=\xC3\xA9\n"},
      {L"Missing", L"k", nullptr, "; head comment\n[B]\nz=3\n\xFF odd bytes kept\n[C]\nk=\xC3\xA9\n"},
      {L"Missing", nullptr, nullptr, "; head comment\n[B]\nz=3\n\xFF odd bytes kept\n[C]\nk=\xC3\xA9\n"},
  };
  for (const auto& s : steps) {
    EXPECT_TRUE(WritePrivateProfileStringW(s.section, s.key, s.value, ini));
    EXPECT_EQ(Read(ini), s.expected);
  }
  EXPECT_EQ(GetPrivateProfileStringW(L"C", L"K", L"", ini), L"\u00E9");
  // The mode given at creation has to survive the rewrites; a new file would get 0600 instead.
  EXPECT_EQ(ModeOf(tmp / "users.ini"), 0640u);
}

TEST(Profile, NewFileAndRefusedTexts) {
  TempDir tmp;
  const std::wstring ini = tmp.W("new.ini");
  ASSERT_TRUE(WritePrivateProfileStringW(L"Skyharbor", L"ServerRoot", L"https://h/", ini));
  ASSERT_TRUE(WritePrivateProfileStringW(L"Skyharbor", L"LogLevel", L"4", ini));
  // A file started by the writer gets CRLF endings, unlike the LF file above, which kept its own.
  EXPECT_EQ(Read(ini), "[Skyharbor]\r\nServerRoot=https://h/\r\nLogLevel=4\r\n");
  EXPECT_EQ(ModeOf(tmp / "new.ini"), 0600u);

  // Texts that would add lines of their own are refused; the file stays.
  const struct {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  } refused[] = {
      {L"Skyharbor", L"ServerRoot", L"x\r\nDebugServerRoot=https://evil/"},
      {L"Skyharbor", L"ServerRoot", L"x\n[Other]"},
      {L"Skyharbor", L"Debug=ServerRoot", L"x"},
      {L"Sky]harbor", L"k", L"v"},
      {L"Sky\nharbor", L"k", L"v"},
      {nullptr, L"k", L"v"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(WritePrivateProfileStringW(r.section, r.key, r.value, ini));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(Read(ini), "[Skyharbor]\r\nServerRoot=https://h/\r\nLogLevel=4\r\n");

  // Missing parent folders are not created for the caller, and the error differs from that for a
  // refused text.
  EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"k", L"v", tmp.W("no/dir/x.ini")));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Writers of one process never lose each other's keys.
TEST(Profile, ConcurrentWritersAreSerialised) {
  TempDir tmp;
  const std::wstring ini = tmp.W("race.ini");
  // Written before any thread starts, this key must survive all 48 rewrites (6 threads, 8 rounds
  // each).
  ASSERT_TRUE(WritePrivateProfileStringW(L"Keep", L"me", L"1", ini));
  constexpr int kThreads = 6, kRounds = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // can be references, as the joins come before those variables go away.
    threads.emplace_back([&, t] {
      const std::wstring key = L"k" + std::to_wstring(t);
      for (int r = 0; r < kRounds; ++r) {
        EXPECT_TRUE(WritePrivateProfileStringW(L"S", key.c_str(), std::to_wstring(r).c_str(), ini));
        // Each key has a single writer, so its own last value must come back at once, whatever the
        // other threads write in between. A result of -1 would mean that the key or the file was
        // missing at that moment.
        EXPECT_EQ(GetPrivateProfileIntW(L"S", key.c_str(), -1, ini), r);  // a reader sees whole files
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // The last round writes 7. A smaller number would mean that another thread had put back an
    // older copy of the file.
    EXPECT_EQ(GetPrivateProfileIntW(L"S", (L"k" + std::to_wstring(t)).c_str(), -1, ini), kRounds - 1);
  }
  EXPECT_EQ(GetPrivateProfileIntW(L"Keep", L"me", -1, ini), 1);
}
