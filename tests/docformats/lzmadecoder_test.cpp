// The LZMA decoder against independent ends: streams packed by liblzma
// (every literal, match and length coder, with and without an end mark)
// must come back byte for byte, whatever the pieces the input arrives in;
// damaged streams must never be read past their end, and whatever the
// decoder accepts, the LZMA SDK's decoder accepts with the same bytes.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/web/skyharbor/docformats/lzmadecoder.h"
#include "docformats_test_util.h"

extern "C" {
#include <lzma/LzmaDec.h>
}

using namespace doctest;

namespace {

struct Settings {
  uint32_t lc, lp, pb;
  bool endMark;
};

struct Packed {
  std::string stream;
  uint8_t props[CLzmaDecoder::kPropsSize];
};

// `dictionary`: bytes the encoder may refer back to, before the data.
Packed Pack(const std::string& data, const Settings& s, const std::string& dictionary = "") {
  lzma_options_lzma o;
  lzma_lzma_preset(&o, 5);
  if (!dictionary.empty()) {
    o.preset_dict = reinterpret_cast<const uint8_t*>(dictionary.data());
    o.preset_dict_size = static_cast<uint32_t>(dictionary.size());
  }
  o.dict_size = 1u << 20;
  o.lc = s.lc;
  o.lp = s.lp;
  o.pb = s.pb;
  o.ext_flags = s.endMark ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  o.ext_size_low = s.endMark ? UINT32_MAX : static_cast<uint32_t>(data.size());
  o.ext_size_high = s.endMark ? UINT32_MAX : 0;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream z = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&z, filters), LZMA_OK);
  Packed p;
  p.stream.resize(data.size() + data.size() / 2 + 1024);
  z.next_in = reinterpret_cast<const uint8_t*>(data.data());
  z.avail_in = data.size();
  z.next_out = reinterpret_cast<uint8_t*>(p.stream.data());
  z.avail_out = p.stream.size();
  lzma_ret ret;
  while ((ret = lzma_code(&z, LZMA_FINISH)) == LZMA_OK) {
  }
  EXPECT_EQ(ret, LZMA_STREAM_END);
  p.stream.resize(z.total_out);
  lzma_end(&z);
  p.props[0] = static_cast<uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc);
  for (int i = 0; i < 4; ++i) p.props[1 + i] = static_cast<uint8_t>(o.dict_size >> (8 * i));
  return p;
}

// Splits a stream into the pieces it is handed over in.
using Splitter = std::function<size_t(size_t offset, size_t left)>;

struct Result {
  bool ok = false;
  bool endMark = false;  // the stream ended with its mark
  std::string bytes;
};

// Decodes as the 7z reader does: the entry's length is known, the buffer
// starts at `firstCapacity` (the whole entry when 0) and doubles up to it.
Result Decode(const Packed& p, size_t length, const Splitter& split, size_t firstCapacity = 0) {
  CLzmaDecoder dec;
  Result r;
  if (!dec.Init(p.props)) return r;
  size_t capacity = firstCapacity && firstCapacity < length ? firstCapacity : length;
  std::vector<uint8_t> out(capacity);
  dec.SetOutput(out.data(), capacity, capacity == length);
  // Each piece is copied to a block of its own size, so ASan sees a read
  // past a piece's end.
  size_t offset = 0;
  std::vector<uint8_t> piece;
  size_t used = 0;
  for (;;) {
    if (used == piece.size() && offset < p.stream.size()) {
      const size_t n = std::max<size_t>(1, std::min(split(offset, p.stream.size() - offset), p.stream.size() - offset));
      piece.assign(p.stream.begin() + offset, p.stream.begin() + offset + n);
      offset += n;
      used = 0;
    }
    const bool dry = offset == p.stream.size();
    size_t inLength = piece.size() - used;
    const auto status = dec.Decode(piece.data() + used, &inLength, dry);
    used += inLength;
    if (status == CLzmaDecoder::EStatus::kError) return r;
    const bool whole = capacity == length;
    if (status == CLzmaDecoder::EStatus::kEndMark) {
      r.endMark = true;
      r.ok = whole && dec.OutPos() == length && used == piece.size() && dry;
      break;
    }
    if (status == CLzmaDecoder::EStatus::kOutputFull) {
      if (whole) {
        r.ok = used == piece.size() && dry && dec.MaybeFinished();
        break;
      }
      capacity = std::min(length, capacity * 2);
      out.resize(capacity);
      dec.SetOutput(out.data(), capacity, capacity == length);
      continue;
    }
    if (dry) break;
  }
  r.bytes.assign(reinterpret_cast<const char*>(out.data()), dec.OutPos());
  return r;
}

void* SdkAlloc(void*, size_t size) { return std::malloc(size ? size : 1); }
void SdkFree(void*, void* address) { std::free(address); }

// The LZMA SDK's verdict on a whole stream of a known length.
Result DecodeWithSdk(const Packed& p, size_t length) {
  ISzAlloc alloc = {SdkAlloc, SdkFree};
  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  Result r;
  if (LzmaDec_AllocateProbs(&dec, p.props, LZMA_PROPS_SIZE, &alloc) != SZ_OK) return r;
  std::vector<Byte> out(length + 1);
  dec.dic = out.data();
  dec.dicBufSize = length;
  LzmaDec_Init(&dec);
  SizeT inLength = p.stream.size();
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes res = LzmaDec_DecodeToDic(&dec, length, reinterpret_cast<const Byte*>(p.stream.data()), &inLength,
                                       LZMA_FINISH_END, &status);
  r.ok = res == SZ_OK && dec.dicPos == length && inLength == p.stream.size() &&
         (status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK);
  r.bytes.assign(reinterpret_cast<const char*>(out.data()), dec.dicPos);
  LzmaDec_FreeProbs(&dec, &alloc);
  return r;
}

// Documents of each kind the decoder takes a different path for: literals
// of even odds (random), literals after matches and long matches (text),
// runs (zeros), and a mix whose parts switch between them.
std::vector<std::pair<const char*, std::string>> Documents() {
  std::string mixed;
  for (int i = 0; i < 6; ++i) {
    mixed += RandomBytes(70000 + 1000 * i, 40 + i);
    mixed += TextBytes(90000, 50 + i);
    mixed += std::string(3000 + i, static_cast<char>(i));
  }
  return {{"empty", ""},
          {"one byte", "x"},
          {"random", RandomBytes(300000, 1)},
          {"text", TextBytes(400000, 2)},
          {"zeros", std::string(200000, '\0')},
          {"mixed", mixed}};
}

Splitter Whole() {
  return [](size_t, size_t left) { return left; };
}

Splitter RandomPieces(uint32_t seed, size_t most) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, most](size_t, size_t) { return 1 + (*rng)() % most; };
}

}  // namespace

TEST(LzmaDecoderTest, StreamsOfEverySettingComeBackWhole) {
  const Settings settings[] = {{3, 0, 2, false}, {3, 0, 2, true}, {0, 0, 0, false},
                               {4, 0, 4, true},  {0, 4, 0, false}, {1, 3, 1, true}};
  for (const auto& [name, data] : Documents()) {
    for (const Settings& s : settings) {
      SCOPED_TRACE(testing::Message() << name << " lc=" << s.lc << " lp=" << s.lp << " pb=" << s.pb
                                      << " end mark=" << s.endMark);
      const Packed p = Pack(data, s);
      const Result whole = Decode(p, data.size(), Whole());
      EXPECT_TRUE(whole.ok);
      EXPECT_EQ(whole.endMark, s.endMark);
      EXPECT_TRUE(whole.bytes == data);
      // Pieces shorter than the longest symbol, and around the decoder's
      // lookahead, so that symbols straddle pieces.
      const Result small = Decode(p, data.size(), RandomPieces(7, 40));
      EXPECT_TRUE(small.ok);
      EXPECT_TRUE(small.bytes == data);
      const Result growing = Decode(p, data.size(), RandomPieces(8, 5000), 4096);
      EXPECT_TRUE(growing.ok);
      EXPECT_TRUE(growing.bytes == data);
    }
  }
}

TEST(LzmaDecoderTest, OneBytePiecesAndEveryCut) {
  const std::string data = TextBytes(3000, 3) + RandomBytes(2000, 4) + std::string(500, 'a');
  for (bool endMark : {false, true}) {
    const Packed p = Pack(data, {3, 0, 2, endMark});
    const Result bytewise = Decode(p, data.size(), [](size_t, size_t) { return 1; });
    EXPECT_TRUE(bytewise.ok);
    EXPECT_TRUE(bytewise.bytes == data);
    // Two pieces, cut at every offset.
    for (size_t cut = 1; cut < p.stream.size(); ++cut) {
      const Result r = Decode(p, data.size(), [cut](size_t offset, size_t left) { return offset == 0 ? cut : left; });
      ASSERT_TRUE(r.ok) << "cut at " << cut;
      ASSERT_TRUE(r.bytes == data) << "cut at " << cut;
    }
  }
}

TEST(LzmaDecoderTest, WrongLengthsAndBadPropertiesFail) {
  const std::string data = TextBytes(50000, 5);
  for (bool endMark : {false, true}) {
    SCOPED_TRACE(endMark ? "end mark" : "no end mark");
    const Packed p = Pack(data, {3, 0, 2, endMark});
    EXPECT_TRUE(Decode(p, data.size(), Whole()).ok);
    EXPECT_FALSE(Decode(p, data.size() - 1, Whole()).ok);
    EXPECT_FALSE(Decode(p, data.size() + 1, Whole()).ok);
    EXPECT_FALSE(Decode(p, data.size() * 2, Whole(), 1024).ok);
    Packed cut = p;
    cut.stream.resize(p.stream.size() - 1);
    EXPECT_FALSE(Decode(cut, data.size(), Whole()).ok);
    EXPECT_FALSE(Decode(cut, data.size(), RandomPieces(9, 30)).ok);
  }
  Packed p = Pack(data, {3, 0, 2, false});
  p.props[0] = 9 * 5 * 5;  // past lc, lp and pb's range
  CLzmaDecoder dec;
  EXPECT_FALSE(dec.Init(p.props));
  p = Pack(data, {3, 0, 2, false});
  p.stream[0] = 1;  // the range coder's first byte is always zero
  EXPECT_FALSE(Decode(p, data.size(), Whole()).ok);
  // Matches that reach back before the first byte (into a dictionary the
  // decoder does not have).
  p = Pack(data, {3, 0, 2, false}, data);
  EXPECT_FALSE(Decode(p, data.size(), Whole()).ok);
  EXPECT_FALSE(DecodeWithSdk(p, data.size()).ok);
}

// Damage anywhere in the stream: the decoder must stay inside its pieces
// and its buffer (ASan watches both), and give the SDK decoder's verdict,
// with the same bytes where both accept.
TEST(LzmaDecoderTest, DamagedStreamsAgreeWithTheSdk) {
  const std::string data = TextBytes(20000, 6) + RandomBytes(6000, 7) + std::string(3000, 'z');
  std::mt19937 rng(11);
  for (bool endMark : {false, true}) {
    const Packed p = Pack(data, {3, 0, 2, endMark});
    for (int i = 0; i < 600; ++i) {
      Packed bad = p;
      const int damage = 1 + rng() % 3;
      for (int d = 0; d < damage; ++d) {
        const size_t at = rng() % bad.stream.size();
        if (rng() % 2) {
          bad.stream[at] ^= static_cast<char>(1 << (rng() % 8));
        } else {
          bad.stream.resize(std::max<size_t>(at, 1));
        }
      }
      const size_t length = rng() % 4 ? data.size() : rng() % (2 * data.size());
      const Result ours = Decode(bad, length, RandomPieces(rng(), 64), rng() % 2 ? 0 : 2048);
      const Result sdk = DecodeWithSdk(bad, length);
      ASSERT_EQ(ours.ok, sdk.ok) << "round " << i;
      if (ours.ok) {
        ASSERT_TRUE(sdk.bytes == ours.bytes) << "round " << i;
      }
    }
  }
}
