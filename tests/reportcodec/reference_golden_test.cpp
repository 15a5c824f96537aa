// Report texts against the independent Python reference encoder, run at
// test time: every case it prints must come out of our codec unchanged,
// both through the facade (pairs) and through the codec on raw bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/web/reportcodec/codec_constants.h"
#include "app/web/reportcodec/encrypt_c64_codec.h"
#include "app/web/reportcodec/payload_encoder.h"
#include "platform/text.h"
#include "skyhaven/md5.h"

namespace {

// Each line of the reference output has four fields parted by spaces: the case kind, the key word,
// the input and the expected text. All but the first and last are hex, so separators inside the
// data can't upset Split, and Unhex turns them back into bytes, "4142" giving "AB". A "pairs" line
// runs through PayloadEncoder; a "bytes" line is encoded under the MD5 of its key word, then the
// expected text is decoded back.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> ReferenceLines() {
  const std::string cmd = std::string("python3 '") + SKYHARBOR_SOURCE_DIR + "/tests/reportcodec/reference_encoder.py'";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return lines;
  char buf[8192];
  std::string all;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  // A script that crashes, or a shell that finds no python3, gives a non-zero status here. EXPECT
  // rather than ASSERT, since the function returns a value.
  EXPECT_EQ(pclose(p), 0);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    // With no separator left, npos - start exceeds what remains, so substr takes the rest. "a,,b"
    // gives "a", "" and "b"; an empty string gives one empty part.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

TEST(ReferenceEncoder, OurTextsMatchTheReference) {
  const std::vector<std::string> lines = ReferenceLines();
  ASSERT_GT(lines.size(), 30u);
  int pairCases = 0, byteCases = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::vector<std::string> f = Split(line, ' ');
    ASSERT_EQ(f.size(), 4u);
    const std::string word = Unhex(f[1]);
    const std::string& expected = f[3];
    if (f[0] == "pairs") {
      PayloadEncoder enc(L"D1S1E2", word);
      ASSERT_NE(enc.GetDataContent(), nullptr);
      for (const std::string& pair : Split(f[2], ',')) {
        const std::vector<std::string> kv = Split(pair, ':');
        ASSERT_EQ(kv.size(), 2u);
        const std::wstring k = Utf8ToWide(Unhex(kv[0]));
        const std::wstring v = Utf8ToWide(Unhex(kv[1]));
        ASSERT_TRUE(enc.GetDataContent()->Set(KeyInfo::Text(k.c_str()), ValueInfo::Text(v.c_str())));
      }
      ASSERT_TRUE(enc.Encode());
      ASSERT_NE(enc.GetOutput()->GetText(), nullptr);
      EXPECT_EQ(enc.GetOutput()->GetText(), expected);
      ++pairCases;
    } else {
      ASSERT_EQ(f[0], "bytes");
      const std::string data = Unhex(f[2]);
      uint8_t key[16];
      MD5Raw(word.data(), word.size(), key);
      ByteSeq out;
      ASSERT_TRUE(EncryptC64Codec::Encode(reinterpret_cast<const uint8_t*>(data.data()), static_cast<unsigned>(data.size()), key,
                                          c64::kCheckFlag, &out));
      EXPECT_EQ(std::string(out.begin(), out.end()), expected);
      ByteSeq back;
      ASSERT_TRUE(EncryptC64Codec::Decode(expected.data(), static_cast<unsigned>(expected.size()), key, c64::kCheckFlag, &back));
      EXPECT_EQ(std::string(back.begin(), back.begin() + data.size()), data);
      ++byteCases;
    }
  }
  // Both kinds must have turned up: at least 21 and 31 cases, so 52 lines in all, more than the
  // check before the loop asks for.
  EXPECT_GT(pairCases, 20);
  EXPECT_GT(byteCases, 30);
}

}  // namespace
