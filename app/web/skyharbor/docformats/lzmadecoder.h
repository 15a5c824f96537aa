// Decoder of one raw LZMA1 stream (the 7z "LZMA" coder with its five
// property bytes) straight into a buffer that the caller owns and that is
// also the decoder's dictionary: the whole entry is kept, so no window is
// copied out. Input arrives in pieces of any size.
//
// Why our own: a document that does not compress (a picture, a packed
// file) is almost all literals, and a literal's eight bits are each a coin
// toss for the branch predictor. Where the data barely shrinks, literal
// bits are decoded here without branches, which is where the time of such
// a document goes; the rest follows the usual form.
#ifndef SKYHARBOR_DOCFORMATS_LZMADECODER_H_
#define SKYHARBOR_DOCFORMATS_LZMADECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

class CLzmaDecoder {
 public:
  static constexpr size_t kPropsSize = 5;

  enum class EStatus {
    kNeedsInput,   // took the whole piece and wants more
    kOutputFull,   // the buffer is full (a match may still be pending)
    kEndMark,      // the stream's end mark was read
    kError,        // the stream is corrupt or reads past its end
  };

  CLzmaDecoder() = default;
  CLzmaDecoder(const CLzmaDecoder&) = delete;
  CLzmaDecoder& operator=(const CLzmaDecoder&) = delete;

  // Reads the property bytes (lc, lp, pb and the dictionary size). False
  // when they are out of range (lc > 8, lp > 4, pb > 4) or the
  // probabilities cannot be allocated.
  bool Init(const uint8_t props[kPropsSize]);

  // The buffer the entry is decoded into, `capacity` bytes. It may be
  // handed again, grown, with the bytes decoded so far in place. `whole`
  // says that the entry ends at `capacity`: then only an end mark may
  // follow its last byte.
  void SetOutput(uint8_t* out, size_t capacity, bool whole) {
    m_out = out;
    m_capacity = capacity;
    m_wholeOutput = whole;
  }

  // Decodes from `in`; on return *inLength holds how many bytes were taken
  // (bytes kept back for a symbol that straddles two pieces count as
  // taken). `inputEnds` says that no piece follows this one.
  EStatus Decode(const uint8_t* in, size_t* inLength, bool inputEnds);

  size_t OutPos() const { return m_pos; }
  // A match was cut by a full buffer and still has bytes to copy.
  bool MatchPending() const { return m_remainLen != 0; }
  // True where a stream without an end mark may have ended cleanly: every
  // input byte went to a symbol and the range coder's code is zero.
  bool MaybeFinished() const { return m_rcReady && m_held == 0 && m_code == 0 && m_remainLen == 0; }

 private:
  // More than a symbol can read; a piece's last bytes shorter than this go
  // through `m_tail` together with the next piece's first ones.
  static constexpr size_t kLookahead = 32;
  // Input decoded between two looks at how far the data shrinks.
  static constexpr size_t kStretch = size_t{1} << 16;

  // Decodes whole symbols while the next one starts before `inLimit` and
  // the buffer has room; every read stays below inLimit + kLookahead.
  // False for a corrupt stream.
  bool DecodeRun(const uint8_t*& in, const uint8_t* inLimit);
  template <bool kFreeLiterals>
  bool DecodeRun(const uint8_t*& in, const uint8_t* inLimit);
  void CopyPending();

  std::unique_ptr<uint16_t[]> m_probs;
  uint16_t* m_literals = nullptr;
  unsigned m_lc = 0;
  uint32_t m_lpMask = 0;
  uint32_t m_pbMask = 0;
  uint32_t m_dictSize = 0;

  uint8_t* m_out = nullptr;
  size_t m_capacity = 0;
  size_t m_pos = 0;
  bool m_wholeOutput = false;

  uint32_t m_range = 0;
  uint32_t m_code = 0;
  unsigned m_state = 0;
  uint32_t m_reps[4] = {1, 1, 1, 1};  // distances back, 1 = the byte before
  unsigned m_remainLen = 0;
  bool m_rcReady = false;
  bool m_endMark = false;
  bool m_freeLiterals = false;

  uint8_t m_tail[4 * kLookahead] = {};
  size_t m_held = 0;  // bytes in m_tail not yet decoded
};

#endif  // SKYHARBOR_DOCFORMATS_LZMADECODER_H_
