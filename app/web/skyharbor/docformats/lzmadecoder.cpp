#include "app/web/skyharbor/docformats/lzmadecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr unsigned kNumStates = 12;
constexpr unsigned kPosStatesMax = 16;
constexpr unsigned kLenToPosStates = 4;
constexpr unsigned kEndPosModelIndex = 14;
constexpr unsigned kNumFullDistances = 128;
constexpr unsigned kAlignBits = 4;
constexpr unsigned kMatchMinLen = 2;
constexpr uint32_t kDictMin = 1u << 12;

constexpr uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr uint32_t kModelTotal = 1u << kModelBits;
constexpr unsigned kMoveBits = 5;

// A length coder: two choice bits, then 3, 3 or 8 bits of length.
constexpr size_t kLenChoice = 0;
constexpr size_t kLenChoice2 = 1;
constexpr size_t kLenLow = 2;
constexpr size_t kLenMid = kLenLow + kPosStatesMax * 8;
constexpr size_t kLenHigh = kLenMid + kPosStatesMax * 8;
constexpr size_t kLenProbs = kLenHigh + 256;

constexpr size_t kIsMatch = 0;
constexpr size_t kIsRep = kIsMatch + kNumStates * kPosStatesMax;
constexpr size_t kIsRepG0 = kIsRep + kNumStates;
constexpr size_t kIsRepG1 = kIsRepG0 + kNumStates;
constexpr size_t kIsRepG2 = kIsRepG1 + kNumStates;
constexpr size_t kIsRep0Long = kIsRepG2 + kNumStates;
constexpr size_t kPosSlot = kIsRep0Long + kNumStates * kPosStatesMax;
constexpr size_t kSpecPos = kPosSlot + kLenToPosStates * 64;
constexpr size_t kAlign = kSpecPos + kNumFullDistances - kEndPosModelIndex;
constexpr size_t kLenCoder = kAlign + (1u << kAlignBits);
constexpr size_t kRepLenCoder = kLenCoder + kLenProbs;
constexpr size_t kLiterals = kRepLenCoder + kLenProbs;
constexpr size_t kLiteralCoderSize = 0x300;

constexpr uint8_t kStateAfterLiteral[kNumStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// The range coder's state in locals of the caller's loop. A bit leaves the
// range normalised (at least kTop), so a symbol reads no byte before it
// needs it and the stream's last byte is taken with its last bit.
struct CRangeDecoder {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;

  void Normalize() {
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *in++;
    }
  }

  // For bits that choose what is decoded next.
  unsigned Bit(uint16_t* prob) {
    const uint32_t p = *prob;
    const uint32_t bound = (range >> kModelBits) * p;
    unsigned bit;
    if (code < bound) {
      range = bound;
      *prob = static_cast<uint16_t>(p + ((kModelTotal - p) >> kMoveBits));
      bit = 0;
    } else {
      range -= bound;
      code -= bound;
      *prob = static_cast<uint16_t>(p - (p >> kMoveBits));
      bit = 1;
    }
    Normalize();
    return bit;
  }

  // For a literal's bits, which only feed the next bit's index: the same
  // arithmetic through a mask, with no branch to mispredict.
  unsigned BitFree(uint16_t* prob) {
    const uint32_t p = *prob;
    const uint32_t bound = (range >> kModelBits) * p;
    const uint32_t one = 0u - static_cast<uint32_t>(code >= bound);
    code -= bound & one;
    range = bound + ((range - 2 * bound) & one);
    *prob = static_cast<uint16_t>(p + (((kModelTotal - p) >> kMoveBits) & ~one) - ((p >> kMoveBits) & one));
    Normalize();
    return one & 1;
  }

  unsigned Tree(uint16_t* probs, unsigned bits) {
    unsigned m = 1;
    for (unsigned i = 0; i < bits; ++i) m = (m << 1) | Bit(probs + m);
    return m - (1u << bits);
  }

  unsigned ReverseTree(uint16_t* probs, unsigned bits) {
    unsigned m = 1;
    unsigned symbol = 0;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned bit = Bit(probs + m);
      m = (m << 1) | bit;
      symbol |= bit << i;
    }
    return symbol;
  }

  // Bits of even odds, taken without a model.
  uint32_t Direct(unsigned bits) {
    uint32_t result = 0;
    for (unsigned i = 0; i < bits; ++i) {
      range >>= 1;
      code -= range;
      const uint32_t zero = 0u - (code >> 31);
      code += range & zero;
      result = (result << 1) + (zero + 1);
      Normalize();
    }
    return result;
  }

  // The match length less kMatchMinLen.
  unsigned Length(uint16_t* coder, unsigned posState) {
    if (Bit(coder + kLenChoice) == 0) return Tree(coder + kLenLow + posState * 8, 3);
    if (Bit(coder + kLenChoice2) == 0) return 8 + Tree(coder + kLenMid + posState * 8, 3);
    return 16 + Tree(coder + kLenHigh, 8);
  }
};

// Copies a match `back` bytes behind `dst`; the two may overlap (a run).
// Where the source is at least a word behind and the buffer has room, it
// moves words and may write a few bytes past the match, which the next
// symbols overwrite.
inline void CopyMatch(uint8_t* dst, size_t back, size_t n, const uint8_t* bufferEnd) {
  const uint8_t* src = dst - back;
  if (back == 1) {
    std::memset(dst, src[0], n);
    return;
  }
  if (back >= 8 && static_cast<size_t>(bufferEnd - dst) >= n + 8) {
    for (size_t done = 0; done < n; done += 8) {
      uint64_t word;
      std::memcpy(&word, src + done, 8);
      std::memcpy(dst + done, &word, 8);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

bool CLzmaDecoder::Init(const uint8_t props[kPropsSize]) {
  unsigned d = props[0];
  if (d >= 9 * 5 * 5) return false;
  m_lc = d % 9;
  d /= 9;
  const unsigned lp = d % 5;
  const unsigned pb = d / 5;
  m_lpMask = (1u << lp) - 1;
  m_pbMask = (1u << pb) - 1;
  m_dictSize = static_cast<uint32_t>(props[1]) | static_cast<uint32_t>(props[2]) << 8 |
               static_cast<uint32_t>(props[3]) << 16 | static_cast<uint32_t>(props[4]) << 24;
  m_dictSize = std::max(m_dictSize, kDictMin);

  const size_t count = kLiterals + (kLiteralCoderSize << (m_lc + lp));
  m_probs.reset(new (std::nothrow) uint16_t[count]);
  if (!m_probs) return false;
  std::fill_n(m_probs.get(), count, static_cast<uint16_t>(kModelTotal / 2));
  m_literals = m_probs.get() + kLiterals;

  m_pos = 0;
  m_state = 0;
  std::fill_n(m_reps, 4, 1u);
  m_remainLen = 0;
  m_rcReady = false;
  m_endMark = false;
  m_held = 0;
  return true;
}

bool CLzmaDecoder::DecodeRun(const uint8_t*& in, const uint8_t* inLimit) {
  return m_freeLiterals ? DecodeRun<true>(in, inLimit) : DecodeRun<false>(in, inLimit);
}

void CLzmaDecoder::CopyPending() {
  const size_t n = std::min<size_t>(m_remainLen, m_capacity - m_pos);
  CopyMatch(m_out + m_pos, m_reps[0], n, m_out + m_capacity);
  m_pos += n;
  m_remainLen -= static_cast<unsigned>(n);
}

template <bool kFreeLiterals>
bool CLzmaDecoder::DecodeRun(const uint8_t*& inRef, const uint8_t* inLimit) {
  CRangeDecoder rc{m_range, m_code, inRef};
  // Members in locals: every byte stored to the buffer could alias them.
  uint16_t* const probs = m_probs.get();
  uint16_t* const literals = m_literals;
  const unsigned lc = m_lc;
  const uint32_t lpMask = m_lpMask;
  const uint32_t pbMask = m_pbMask;
  const uint32_t dictSize = m_dictSize;
  const bool whole = m_wholeOutput;
  uint8_t* const out = m_out;
  const uint8_t* const outEnd = m_out + m_capacity;
  const size_t capacity = m_capacity;
  size_t pos = m_pos;
  unsigned state = m_state;
  uint32_t rep0 = m_reps[0], rep1 = m_reps[1], rep2 = m_reps[2], rep3 = m_reps[3];
  bool ok = true;

  // At a full buffer that holds the whole entry, only an end mark may follow.
  while (rc.in < inLimit && (pos < capacity || whole)) {
    const unsigned posState = static_cast<unsigned>(pos) & pbMask;
    if (rc.Bit(probs + kIsMatch + state * kPosStatesMax + posState) == 0) {
      if (pos >= capacity) {
        ok = false;
        break;
      }
      const unsigned prev = pos ? out[pos - 1] : 0;
      uint16_t* lit =
          literals + kLiteralCoderSize * (((static_cast<uint32_t>(pos) & lpMask) << lc) + (prev >> (8 - lc)));
      unsigned symbol = 1;
      if (state < 7) {
        do {
          symbol = (symbol << 1) | (kFreeLiterals ? rc.BitFree(lit + symbol) : rc.Bit(lit + symbol));
        } while (symbol < 0x100);
      } else {
        // After a match the byte at the last distance steers the model until
        // the first bit that differs from it.
        unsigned match = out[pos - rep0];
        unsigned offs = 0x100;
        do {
          match <<= 1;
          const unsigned matchBit = match & offs;
          const unsigned bit = kFreeLiterals ? rc.BitFree(lit + offs + matchBit + symbol) : rc.Bit(lit + offs + matchBit + symbol);
          symbol = (symbol << 1) | bit;
          offs &= ~(matchBit ^ (0u - bit));
        } while (symbol < 0x100);
      }
      out[pos++] = static_cast<uint8_t>(symbol);
      state = kStateAfterLiteral[state];
      continue;
    }

    unsigned len;
    if (rc.Bit(probs + kIsRep + state) == 0) {
      len = rc.Length(probs + kLenCoder, posState);
      state = state < 7 ? 7 : 10;
      const unsigned lenState = std::min(len, kLenToPosStates - 1);
      uint32_t dist = rc.Tree(probs + kPosSlot + (lenState << 6), 6);
      if (dist >= 4) {
        const unsigned slot = dist;
        const unsigned direct = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << direct;
        if (slot < kEndPosModelIndex) {
          dist += rc.ReverseTree(probs + kSpecPos + dist - slot - 1, direct);
        } else {
          dist += rc.Direct(direct - kAlignBits) << kAlignBits;
          dist += rc.ReverseTree(probs + kAlign, kAlignBits);
        }
      }
      if (dist == 0xFFFFFFFF) {
        m_endMark = true;
        break;
      }
      if (dist >= pos || dist >= dictSize || pos >= capacity) {
        ok = false;
        break;
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist + 1;
    } else {
      if (pos == 0 || pos >= capacity) {
        ok = false;
        break;
      }
      if (rc.Bit(probs + kIsRepG0 + state) == 0) {
        if (rc.Bit(probs + kIsRep0Long + state * kPosStatesMax + posState) == 0) {
          state = state < 7 ? 9 : 11;
          out[pos] = out[pos - rep0];
          ++pos;
          continue;
        }
      } else {
        uint32_t dist;
        if (rc.Bit(probs + kIsRepG1 + state) == 0) {
          dist = rep1;
        } else {
          if (rc.Bit(probs + kIsRepG2 + state) == 0) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      len = rc.Length(probs + kRepLenCoder, posState);
      state = state < 7 ? 8 : 11;
    }

    len += kMatchMinLen;
    const size_t now = std::min<size_t>(len, capacity - pos);
    CopyMatch(out + pos, rep0, now, outEnd);
    pos += now;
    if (now < len) {
      m_remainLen = static_cast<unsigned>(len - now);
      break;
    }
  }

  inRef = rc.in;
  m_range = rc.range;
  m_code = rc.code;
  m_pos = pos;
  m_state = state;
  m_reps[0] = rep0;
  m_reps[1] = rep1;
  m_reps[2] = rep2;
  m_reps[3] = rep3;
  return ok;
}

CLzmaDecoder::EStatus CLzmaDecoder::Decode(const uint8_t* in, size_t* inLength, bool inputEnds) {
  const uint8_t* p = in;
  const uint8_t* const end = in + *inLength;
  auto finish = [&](EStatus status) {
    *inLength = static_cast<size_t>(p - in);
    return status;
  };
  if (m_endMark) return finish(EStatus::kEndMark);

  // The range coder starts with a zero byte and the first code word.
  while (!m_rcReady) {
    if (p == end) return finish(EStatus::kNeedsInput);
    m_tail[m_held++] = *p++;
    if (m_held == 5) {
      if (m_tail[0] != 0) return finish(EStatus::kError);
      m_code = static_cast<uint32_t>(m_tail[1]) << 24 | static_cast<uint32_t>(m_tail[2]) << 16 |
               static_cast<uint32_t>(m_tail[3]) << 8 | m_tail[4];
      m_range = 0xFFFFFFFF;
      m_held = 0;
      m_rcReady = true;
    }
  }

  for (;;) {
    if (m_remainLen) CopyPending();
    if (m_pos >= m_capacity) {
      // A whole entry that is complete: done unless an end mark may follow.
      if (!m_wholeOutput || m_remainLen || (MaybeFinished() && p == end)) {
        return finish(EStatus::kOutputFull);
      }
    }
    if (m_held == 0) {
      if (static_cast<size_t>(end - p) > kLookahead) {
        const uint8_t* const limit = end - kLookahead;
        const uint8_t* const from = p;
        const size_t posFrom = m_pos;
        if (!DecodeRun(p, static_cast<size_t>(limit - from) > kStretch ? from + kStretch : limit)) return finish(EStatus::kError);
        // Data that barely shrinks is mostly literals of even odds, where a
        // branch is a coin toss; elsewhere the branches predict well and
        // are the faster form.
        m_freeLiterals = (m_pos - posFrom) * 4 < static_cast<size_t>(p - from) * 5;
        if (m_endMark) return finish(EStatus::kEndMark);
        continue;
      }
      if (p == end) return finish(EStatus::kNeedsInput);
    }

    // The piece's last bytes, or bytes kept from the last piece: decode
    // them from m_tail, topped up with the start of this piece and, after
    // the stream's last byte, zeros that a sound stream never reaches.
    const size_t held = m_held;
    const size_t n = std::min<size_t>(static_cast<size_t>(end - p), sizeof(m_tail) - kLookahead - held);
    if (n) std::memcpy(m_tail + held, p, n);
    const size_t total = held + n;
    const bool last = inputEnds && p + n == end;
    std::memset(m_tail + total, 0, kLookahead);
    const size_t limit = last ? total : (total > kLookahead ? total - kLookahead : 0);
    const uint8_t* cursor = m_tail;
    const size_t posBefore = m_pos;
    if (limit > 0 && !DecodeRun(cursor, m_tail + limit)) return finish(EStatus::kError);
    const size_t used = static_cast<size_t>(cursor - m_tail);
    if (used > total) return finish(EStatus::kError);  // read past the stream's end
    if (used >= held && used > 0) {
      // Back on the piece, after the bytes the last symbol took from it.
      p += used - held;
      m_held = 0;
    } else {
      std::memmove(m_tail, m_tail + used, total - used);
      m_held = total - used;
      p += n;
    }
    if (m_endMark) return finish(EStatus::kEndMark);
    if (n == 0 && m_pos == posBefore) return finish(EStatus::kNeedsInput);
  }
}
