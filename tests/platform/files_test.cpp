/*
 * Checks the file helpers against a real temporary directory: results, permission bits and the
 * error code left for GetLastError. Whole-file writes must be all or nothing, so the tests also
 * count directory entries to catch leftover temporary files. WriteFileAtomic replaces an existing
 * file, while WriteFileExclusive and MoveFileNoReplace must refuse to. Paths go in as wide strings
 * and reach the system as UTF-8.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/wintypes.h"
#include "platform_test_util.h"

namespace {

// The mask removes the file type bits and leaves the permission, set-id and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

size_t EntryCount(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(Files, ExistenceAndDirectories) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp.W("f"), "x"));
  EXPECT_TRUE(FileExists(tmp.W("f")));
  EXPECT_FALSE(DirExists(tmp.W("f")));
  EXPECT_TRUE(DirExists(tmp.W()));
  EXPECT_FALSE(FileExists(tmp.W()));
  EXPECT_FALSE(FileExists(tmp.W("missing")));

  // The rows run in order, as the second "new" needs the first. An existing directory counts as
  // success but is still reported through ERROR_ALREADY_EXISTS, whereas a file of that name is a
  // failure with the same code.
  const struct {
    std::string name;
    bool result;
    DWORD error;
  } cases[] = {
      {"new", true, ERROR_SUCCESS},
      {"new", true, ERROR_ALREADY_EXISTS},         // again: still there
      {"f", false, ERROR_ALREADY_EXISTS},          // a file in the way
      {"no/such/parent", false, ERROR_PATH_NOT_FOUND},
      {"f/child", false, ERROR_PATH_NOT_FOUND},    // parent is a file
  };
  for (const auto& c : cases) {
    // A value no case expects shows that success also sets the error code instead of leaving an
    // old one.
    SetLastError(12345);
    EXPECT_EQ(CreateDirectoryW(tmp.W(c.name)), c.result) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(ModeOf(tmp / "new"), 0700u);
  ASSERT_TRUE(CreateDirectoryW(tmp.W("open"), 0755));
  // Only the owner bits are compared, because the umask may remove some of the others.
  EXPECT_EQ(ModeOf(tmp / "open") & 0700, 0700u);

  EXPECT_TRUE(DeleteFileW(tmp.W("f")));
  EXPECT_FALSE(FileExists(tmp.W("f")));
  EXPECT_FALSE(DeleteFileW(tmp.W("f")));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::string bytes = "untouched";
  EXPECT_FALSE(ReadFileBytes(tmp.W("f"), &bytes));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A failed read must leave the caller's buffer as it was.
  EXPECT_EQ(bytes, "untouched");
}

TEST(Files, WriteAtomicReplacesWholeFileAndKeepsMode) {
  TempDir tmp;
  const std::wstring path = tmp.W("data.bin");
  const std::string binary("\0\x01\xFFtext\r\n", 8);
  ASSERT_TRUE(WriteFileAtomic(path, binary));
  EXPECT_EQ(ModeOf(tmp / "data.bin"), 0600u);
  std::string read;
  ASSERT_TRUE(ReadFileBytes(path, &read));
  EXPECT_EQ(read, binary);

  // A reader that opened the old file keeps seeing the old content whole.
  int oldFd = ::open((tmp / "data.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  ::chmod((tmp / "data.bin").c_str(), 0640);
  const std::string big(300000, 'n');
  ASSERT_TRUE(WriteFileAtomic(path, big, 0600));
  char buffer[16] = {};
  // The open descriptor still refers to the replaced file. The buffer is larger than the old
  // content, so the exact count shows that the old file ends where it did.
  EXPECT_EQ(::read(oldFd, buffer, sizeof buffer), static_cast<ssize_t>(binary.size()));
  EXPECT_EQ(std::string(buffer, binary.size()), binary);
  ::close(oldFd);
  ASSERT_TRUE(ReadFileBytes(path, &read));
  EXPECT_EQ(read, big);
  EXPECT_EQ(ModeOf(tmp / "data.bin"), 0640u);  // mode of the replaced file kept
  EXPECT_EQ(EntryCount(tmp.path()), 1u);        // no temporary file left

  ASSERT_TRUE(WriteFileAtomic(tmp.W("public.txt"), "", 0644));
  EXPECT_EQ(ModeOf(tmp / "public.txt"), 0644u);
  ASSERT_TRUE(ReadFileBytes(tmp.W("public.txt"), &read));
  EXPECT_EQ(read, "");

  // Non-ASCII names reach the system as UTF-8.
  const std::wstring name = tmp.W() + L"/\u00E9\U0001D11E.txt";
  ASSERT_TRUE(WriteFileAtomic(name, "u"));
  EXPECT_TRUE(FileExists(name));
  // U+00E9 becomes the two bytes C3 A9 and U+1D11E the four bytes F0 9D 84 9E.
  EXPECT_EQ(NativePath(name), tmp.path() + "/\xC3\xA9\xF0\x9D\x84\x9E.txt");
  EXPECT_TRUE(std::filesystem::exists(NativePath(name)));
}

TEST(Files, ExclusiveWriteAndMoveNeverReplace) {
  TempDir tmp;
  const std::wstring path = tmp.W("copy.doc");
  ASSERT_TRUE(WriteFileExclusive(path, "first", 0600));
  EXPECT_FALSE(WriteFileExclusive(path, "second", 0600));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  std::string read;
  ASSERT_TRUE(ReadFileBytes(path, &read));
  EXPECT_EQ(read, "first");
  EXPECT_EQ(ModeOf(tmp / "copy.doc"), 0600u);
  EXPECT_EQ(EntryCount(tmp.path()), 1u);  // no temporary file left

  ASSERT_TRUE(WriteFileExclusive(tmp.W("other"), "other", 0600));
  // A refused move must leave the source in place too: the next move still finds "other" and its
  // content.
  EXPECT_FALSE(MoveFileNoReplace(tmp.W("other"), path));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  ASSERT_TRUE(MoveFileNoReplace(tmp.W("other"), tmp.W("moved")));
  ASSERT_TRUE(ReadFileBytes(tmp.W("moved"), &read));
  EXPECT_EQ(read, "other");
  EXPECT_FALSE(FileExists(tmp.W("other")));
}

// A write that fails half way (here: the file size limit) leaves the old
// file as it was and no temporary file behind. Works as root too.
TEST(Files, FailedWriteKeepsTheOldFile) {
  TempDir tmp;
  const std::wstring path = tmp.W("keep.txt");
  ASSERT_TRUE(WriteFileAtomic(path, "old content"));

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ would kill the test process. With the signal ignored, the write past the
  // limit returns an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 64 bytes, the
  // 4096-byte write is cut off part way.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool wrote = WriteFileAtomic(path, std::string(4096, 'x'));
  // Result and error are saved first, because the calls that restore the limit could change the
  // error. The checks wait until the limit is lifted, so that a failing one cannot leave it in
  // force for later tests.
  const DWORD error = GetLastError();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(wrote);
  EXPECT_EQ(error, ERROR_DISK_FULL);
  std::string read;
  ASSERT_TRUE(ReadFileBytes(path, &read));
  EXPECT_EQ(read, "old content");
  EXPECT_EQ(EntryCount(tmp.path()), 1u);

  // Missing parent directories are not created; the write fails.
  EXPECT_FALSE(WriteFileAtomic(tmp.W("no/such/dir.txt"), "x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(Files, AppendCreatesThenAppends) {
  TempDir tmp;
  const std::wstring path = tmp.W("log.txt");
  ASSERT_TRUE(AppendFileBytes(path, "one\n"));
  // Append creates the file with owner-only access when no mode is given.
  EXPECT_EQ(ModeOf(tmp / "log.txt"), 0600u);
  ASSERT_TRUE(AppendFileBytes(path, "two\n", 0644));
  std::string read;
  ASSERT_TRUE(ReadFileBytes(path, &read));
  EXPECT_EQ(read, "one\ntwo\n");
  // Append creates a missing file, but not a missing directory.
  EXPECT_FALSE(AppendFileBytes(tmp.W("missing/x"), "x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}
