/*
 * Checks how the folder and port getters turn environment variables into answers. The folder tests
 * make a TempDir first and then a ScopedEnv that points into it, so the getters find or create
 * their folders there, and ModeOf looks at the permissions afterwards. Several tests change the
 * environment and call the same getter again in one process, so a getter that remembered its first
 * answer would fail here.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/text.h"
#include "platform_test_util.h"

namespace {

std::wstring W(const std::string& s) { return Utf8ToWide(s); }

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 also fails on a stray special bit. stat follows symlinks and reports on their target.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(Folders, UserAndAppDataFollowTheEnvironment) {
  TempDir tmp;
  // The override variable wins, then XDG_DATA_HOME if it is absolute, then HOME with
  // /.local/share. Only the fallbacks append skyharbor to the user folder. The last row also
  // expects missing parents to be made and the trailing slash to go.
  const struct {
    std::optional<std::string> user, appdata, xdg, home;
    std::string expectedUser, expectedAppData;
  } cases[] = {
      {tmp / "u", tmp / "a", tmp / "x", tmp / "h", tmp / "u", tmp / "a"},
      {std::nullopt, std::nullopt, tmp / "x", tmp / "h", tmp / "x/skyharbor", tmp / "x"},
      {"", "", tmp / "x", tmp / "h", tmp / "x/skyharbor", tmp / "x"},  // empty counts as unset
      {std::nullopt, std::nullopt, std::nullopt, tmp / "h", tmp / "h/.local/share/skyharbor", tmp / "h/.local/share"},
      {std::nullopt, std::nullopt, "relative", tmp / "h", tmp / "h/.local/share/skyharbor", tmp / "h/.local/share"},
      {tmp / "deep/er/u/", std::nullopt, std::nullopt, tmp / "h", tmp / "deep/er/u", tmp / "h/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"SKYHARBOR_USER_DIR", c.user},
                  {"SKYHARBOR_APPDATA_DIR", c.appdata},
                  {"XDG_DATA_HOME", c.xdg},
                  {"HOME", c.home}};
    EXPECT_EQ(GetUserDataDir(), W(c.expectedUser));
    // Has to come after GetUserDataDir, since that call makes the folder.
    EXPECT_EQ(ModeOf(c.expectedUser), 0700u) << "created when missing";
    EXPECT_EQ(GetAppDataDir(), W(c.expectedAppData));
  }
}

TEST(Folders, MakerFrameworkAnswer) {
  TempDir tmp;
  ScopedEnv env{{"SKYHARBOR_USER_DIR", tmp / "user"}};
  wchar_t buffer[260];
  ASSERT_EQ(_qmx_GetUserDirInfo(1, 0, buffer, 260), 0);
  EXPECT_EQ(std::wstring(buffer), W(tmp / "user"));

  // The size counts wide characters including the NUL: a path of 30 characters needs 31. Test
  // paths are ASCII, so the byte length is also the wide length.
  const int exact = static_cast<int>((tmp / "user").size()) + 1;
  EXPECT_EQ(_qmx_GetUserDirInfo(1, 0, buffer, exact), 0);
  EXPECT_NE(_qmx_GetUserDirInfo(1, 0, buffer, exact - 1), 0);  // no room for the NUL
  EXPECT_NE(_qmx_GetUserDirInfo(2, 0, buffer, 260), 0);
  EXPECT_NE(_qmx_GetUserDirInfo(1, 0, nullptr, 260), 0);

  // Not even root can make folders under /proc, so this fails whichever user runs the test.
  ScopedEnv unmakeable{{"SKYHARBOR_USER_DIR", "/proc/no/such/place"}};
  EXPECT_NE(_qmx_GetUserDirInfo(1, 0, buffer, 260), 0);
  EXPECT_EQ(GetUserDataDir(), L"");
}

TEST(Folders, RuntimeDirIsPrivate) {
  TempDir tmp;
  {
    ScopedEnv env{{"SKYHARBOR_RUNTIME_DIR", tmp / "rt"}, {"XDG_RUNTIME_DIR", tmp.path()}};
    EXPECT_EQ(GetRuntimeDir(), W(tmp / "rt"));
    EXPECT_EQ(ModeOf(tmp / "rt"), 0700u);
  }
  {
    ScopedEnv env{{"SKYHARBOR_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", tmp.path()}};
    EXPECT_EQ(GetRuntimeDir(), W(tmp / "skyharbor"));
    EXPECT_EQ(ModeOf(tmp / "skyharbor"), 0700u);
  }
  {
    ScopedEnv env{{"SKYHARBOR_RUNTIME_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}};
    EXPECT_EQ(GetRuntimeDir(), W("/tmp/skyharbor-" + std::to_string(geteuid())));
  }

  // Folders that others could write into or that are not ours are refused.
  ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0700), 0);
  // A separate chmod is needed because the umask cuts the mode given to mkdir: under 022, asking
  // for 0777 would leave 0755.
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((tmp / "group").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((tmp / "group").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir((tmp / "readable").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((tmp / "readable").c_str(), 0755), 0);
  // The target was made above with mode 0700 and is ours, so only the link itself can be the
  // reason for refusal.
  ASSERT_EQ(::symlink((tmp / "rt").c_str(), (tmp / "link").c_str()), 0);
  std::string foreign = "/";  // root's: foreign unless we are root
  if (geteuid() == 0) {
    foreign = tmp / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const struct {
    std::string dir;
    bool accepted;
  } cases[] = {
      {tmp / "open", false}, {tmp / "group", false}, {tmp / "link", false},
      {foreign, false},      {tmp / "readable", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"SKYHARBOR_RUNTIME_DIR", c.dir}};
    EXPECT_EQ(GetRuntimeDir(), c.accepted ? W(c.dir) : L"") << c.dir;
  }
}

TEST(Folders, ServicePort) {
  // Only plain decimal numbers from 1 to 65535 count; everything else gives 3888. A leading zero
  // does not mean octal, and a leading blank is refused rather than skipped.
  const struct {
    std::optional<std::string> value;
    int port;
  } cases[] = {
      {std::nullopt, 3888}, {"", 3888},     {"4000", 4000},  {"1", 1},        {"65535", 65535},
      {"0", 3888},          {"65536", 3888}, {"-1", 3888},   {"12x", 3888},   {" 80", 3888},
      {"abc", 3888},        {"99999999999999999999", 3888},   {"08080", 8080},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"SKYHARBOR_PORT", c.value}};
    EXPECT_EQ(GetServicePort(), c.port) << c.value.value_or("(unset)");
  }
}

TEST(Folders, ModuleFileNameAndPathForms) {
  const std::wstring self = GetModuleFileName();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], L'/');
  // Tied to the name of the test binary: renaming the build target means changing this text.
  EXPECT_EQ(self.substr(self.rfind(L'/') + 1), L"platform_files_test");

  EXPECT_EQ(ToNativePath(L"\\FileCache\\a b.txt"), L"/FileCache/a b.txt");
  EXPECT_EQ(ToDesignPath(L"/FileCache/a b.txt"), L"\\FileCache\\a b.txt");
  EXPECT_EQ(ToDesignPath(ToNativePath(L"C:\\x\\\u4E2D")), L"C:\\x\\\u4E2D");
}
