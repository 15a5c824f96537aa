// The streaming container check against containers made by openssl and
// hashlib, fed in pieces of every shape, and against the file check on the
// same bytes. Its hashing thread makes it a threads test (TSan).
#include "app/web/skyharbor/docformats/containerstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "docformats_test_util.h"

using namespace doctest;

namespace {

const char kKeyText[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string ReferenceContainer(const TempDir& dir, const std::string& plain, int version = 1) {
  WriteFile(dir / "plain", plain);
  RunResult r = RunTool({"python3", SourceDir() + "/reference_container.py", kKeyText, "-1", std::to_string(version),
                         dir / "plain", dir / "container"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return ReadFile(dir / "container");
}

void Feed(CContainerStream& stream, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    stream.Update(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
}

// As a download hands its batches over: buffers of `capacity` bytes, each
// refilled (and scribbled over past its bytes) once the stream gave it
// back, so that a block hashed from a buffer it no longer owns shows.
void FeedBlocks(CContainerStream& stream, const std::string& bytes, size_t capacity) {
  std::unique_ptr<BYTE[]> block;
  for (size_t at = 0; at < bytes.size(); at += capacity) {
    if (!block) block.reset(new BYTE[capacity]);
    const size_t n = std::min(capacity, bytes.size() - at);
    std::memcpy(block.get(), bytes.data() + at, n);
    std::memset(block.get() + n, 0xA5, capacity - n);
    stream.TakeBlock(&block, n, capacity);
    if (block) std::memset(block.get(), 0x5A, capacity);
  }
}

TEST(ContainerStreamTest, AnswersWhatTheFileCheckAnswersForTheSameBytes) {
  TempDir dir;
  // Over several hashing blocks, and not a multiple of one.
  const std::string good = ReferenceContainer(dir, RandomBytes(CContainerStream::kBlockSize * 5 / 2 + 77, 3));
  const std::string small = ReferenceContainer(dir, "a short document");
  const std::string version2 = ReferenceContainer(dir, "a short document", 2);
  auto changed = [](std::string s, size_t at, char x) {
    s[at] = static_cast<char>(s[at] ^ x);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
  };
  const Case cases[] = {
      {"large container", good, AESFILE_S_OK},
      {"small container", small, AESFILE_S_OK},
      {"flipped last payload byte", changed(good, good.size() - 1, 1), AESFILE_S_NOTCONTAINER},
      {"flipped digest byte", changed(small, 30, 0x40), AESFILE_S_NOTCONTAINER},
      {"one byte short", good.substr(0, good.size() - 1), AESFILE_S_NOTCONTAINER},
      {"one byte more", good + "x", AESFILE_S_NOTCONTAINER},
      {"document size over the payload", changed(small, 40, 1), AESFILE_S_NOTCONTAINER},
      {"version 2", version2, AESFILE_E_VERSION},
      {"header only", small.substr(0, AESFILE_HEADER_SIZE), AESFILE_S_NOTCONTAINER},
      {"shorter than a header", small.substr(0, 30), AESFILE_S_NOTCONTAINER},
      {"plain document", RandomBytes(5000, 9), AESFILE_S_NOTCONTAINER},
      {"empty", "", AESFILE_S_NOTCONTAINER},
  };
  CContainerStream stream;  // one stream for every case: Restart forgets
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "file", c.bytes);
    ASSERT_EQ(CAesFile::CheckEncodedFile(W(dir / "file").c_str()), c.expected);
    auto expectAfter = [&](const std::function<void()>& feed) {
      stream.Restart();
      feed();
      uint64_t length = 0;
      EXPECT_EQ(stream.Finish(&length), c.expected);
      EXPECT_EQ(length, c.bytes.size());
    };
    for (size_t piece : {size_t{1} << 30, size_t{16384}, size_t{7919}, size_t{1}}) {
      if (piece == 1 && c.bytes.size() > 100000) continue;
      SCOPED_TRACE(piece);
      expectAfter([&] { Feed(stream, c.bytes, piece); });
    }
    // Whole blocks taken over, and buffers of another size copied.
    for (size_t capacity : {CContainerStream::kBlockSize, size_t{65536}}) {
      SCOPED_TRACE(capacity);
      expectAfter([&] { FeedBlocks(stream, c.bytes, capacity); });
    }
  }
}

// A transfer that breaks off and starts again (a retry, the next mirror):
// what came before the restart counts for nothing, however far it got.
TEST(ContainerStreamTest, RestartForgetsAnAttemptThatBrokeOff) {
  TempDir dir;
  const std::string good = ReferenceContainer(dir, RandomBytes(CContainerStream::kBlockSize * 3, 5));
  std::string other = good;
  other[good.size() / 2] ^= 1;
  for (size_t cut : {size_t{10}, size_t{AESFILE_HEADER_SIZE}, good.size() / 2 + 1, good.size() - 1}) {
    SCOPED_TRACE(cut);
    CContainerStream stream;
    stream.Restart();
    Feed(stream, other.substr(0, cut), 65536);
    stream.Restart();
    Feed(stream, good, 65536);
    EXPECT_EQ(stream.Finish(), AESFILE_S_OK);
    // The same with the download's whole blocks after the restart.
    stream.Restart();
    Feed(stream, other.substr(0, cut), 65536);
    stream.Restart();
    FeedBlocks(stream, good, CContainerStream::kBlockSize);
    EXPECT_EQ(stream.Finish(), AESFILE_S_OK);
  }
  // A stream dropped in the middle ends its hashing thread.
  CContainerStream dropped;
  Feed(dropped, good, 65536);
}

}  // namespace
