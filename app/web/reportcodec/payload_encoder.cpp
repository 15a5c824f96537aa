/*
 * Runs a report through three stages chosen by one version string: content, serializer and
 * encoder. Create builds them, callers fill the content through its view, and Encode passes a byte
 * sequence from the serializer to the encoder, which writes the output buffer. Exceptions of the
 * stages end here as false or null, and a facade whose creation failed has no Impl.
 */
#include "payload_encoder.h"

#include <cwchar>

#include "byte_seq.h"
#include "codec_factory.h"
#include "report_key_word.h"

struct PayloadEncoder::Impl {
  std::unique_ptr<DataContent> content;
  std::unique_ptr<Serializer> serializer;
  std::unique_ptr<Encoder> encoder;
  OutputBuffer output;
  DataContentRef contentRef;
  BufferRef outputRef;

  // Frees the stages in the order they were made; left to themselves, the members would go in
  // reverse, encoder first.
  ~Impl() {
    content.reset();
    serializer.reset();
    encoder.reset();
  }
};

bool DataContentRef::Set(KeyInfo key, ValueInfo value) {
  if (m_content == nullptr) return false;
  try {
    return m_content->Set(&key, &value);
  } catch (...) {
    return false;
  }
}

const char* BufferRef::GetText() const {
  if (m_output == nullptr) return nullptr;
  try {
    return m_output->Text();
  } catch (...) {
    return nullptr;
  }
}

const uint8_t* BufferRef::GetData() const {
  if (m_output == nullptr) return nullptr;
  try {
    return m_output->Data();
  } catch (...) {
    return nullptr;
  }
}

int BufferRef::GetSize() const { return m_output == nullptr ? 0 : m_output->Size(); }

PayloadEncoder::PayloadEncoder(const wchar_t* version) {
  try {
    // Create makes the Impl before it looks for the stages, so a failure can leave it half built;
    // dropping it makes both getters answer null.
    if (!Create(version, ReportKeyWord())) m_impl.reset();
  } catch (...) {
    m_impl.reset();
  }
}

PayloadEncoder::PayloadEncoder(const wchar_t* version, std::string_view keyWord) {
  try {
    if (!Create(version, keyWord)) m_impl.reset();
  } catch (...) {
    m_impl.reset();
  }
}

PayloadEncoder::~PayloadEncoder() = default;

bool PayloadEncoder::Create(const wchar_t* version, std::string_view keyWord) {
  if (version == nullptr || version[0] == 0) return false;
  m_impl = std::make_unique<Impl>();
  try {
    // Each search gets the position of the letter before it, so the letters stand in the order D,
    // S, E: for "D1S1E2" the offsets are 0, 2 and 4.
    const unsigned d = FindVersionLetter(version, L'D', 0);
    m_impl->content = DataContentFactory(version + d);
    m_impl->contentRef = DataContentRef(m_impl->content.get());
    const unsigned s = FindVersionLetter(version, L'S', d);
    m_impl->serializer = SerializerFactory(version + s);
    const unsigned e = FindVersionLetter(version, L'E', s);
    m_impl->encoder = EncoderFactory(version + e, keyWord);
  } catch (...) {
    return false;
  }
  return true;
}

DataContentRef* PayloadEncoder::GetDataContent() { return m_impl ? &m_impl->contentRef : nullptr; }

BufferRef* PayloadEncoder::GetOutput() { return m_impl ? &m_impl->outputRef : nullptr; }

bool PayloadEncoder::Encode() {
  if (!m_impl || !m_impl->content || !m_impl->serializer || !m_impl->encoder) return false;
  try {
    // Local to the call: a serializer that throws midway leaves its partial bytes here, not in the
    // output.
    ByteSeq bytes;
    m_impl->serializer->Serialize(m_impl->content.get(), &bytes);
    m_impl->encoder->Encode(&bytes, &m_impl->output);
    m_impl->outputRef.m_output = &m_impl->output;
    return true;
  } catch (...) {
    return false;
  }
}
