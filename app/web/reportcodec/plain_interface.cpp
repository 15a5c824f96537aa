/*
 * Offers the codec's stages as separate calls that answer with a bool. The first CreateObject
 * wraps a content in a handle, which the caller fills through Set; the EncodeInfo overloads then
 * turn that content into a new buffer the caller owns.
 */
#include "plain_interface.h"

#include <memory>
#include <stdexcept>

#include "byte_seq.h"
#include "codec_factory.h"
#include "report_key_word.h"

DataContentHandle::~DataContentHandle() { delete m_content; }

// The destructor is protected, so callers end a handle through this call, and the handle must have
// come from new.
void DataContentHandle::Release() { delete this; }

bool DataContentHandle::Set(const KeyInfo* key, const ValueInfo* value) {
  if (m_content == nullptr) return false;
  try {
    return m_content->Set(key, value);
  } catch (...) {
    return false;
  }
}

bool CreateObject(const wchar_t* version, DataContentHandle** handle) {
  if (handle == nullptr) return false;
  *handle = nullptr;
  try {
    if (version == nullptr || version[0] == 0) throw std::invalid_argument("CreateObject: Empty string!");
    const unsigned d = FindVersionLetter(version, L'D', 0);
    std::unique_ptr<DataContent> content = DataContentFactory(version + d);
    *handle = new DataContentHandle(content.release());
    return true;
  } catch (...) {
    *handle = nullptr;
    return false;
  }
}

bool CreateObject(const EncodeInfo& info, std::string_view keyWord) {
  if (info.content == nullptr || info.version == nullptr || info.version[0] == 0 || info.output == nullptr) return false;
  try {
    // Thrown rather than returned, so that the catch below also sets the caller's output to null.
    if (info.content->Content() == nullptr) throw std::invalid_argument("EncodeInfo: DataContent is required.");
    // Both letters are searched from the start, so neither position depends on the other or on a
    // D.
    const unsigned s = FindVersionLetter(info.version, L'S', 0);
    const unsigned e = FindVersionLetter(info.version, L'E', 0);
    std::unique_ptr<Serializer> serializer = SerializerFactory(info.version + s);
    std::unique_ptr<Encoder> encoder = EncoderFactory(info.version + e, keyWord);
    ByteSeq bytes;
    serializer->Serialize(info.content->Content(), &bytes);
    // Stays in a unique_ptr until the encoder is done, so a throwing encoder leaks no buffer.
    auto buffer = std::make_unique<OutputBuffer>();
    encoder->Encode(&bytes, buffer.get());
    *info.output = buffer.release();
    return true;
  } catch (...) {
    *info.output = nullptr;
    return false;
  }
}

bool CreateObject(const EncodeInfo& info) {
  // Repeats the checks of the other overload so that a bad argument is answered before the
  // settings are read.
  if (info.content == nullptr || info.version == nullptr || info.version[0] == 0 || info.output == nullptr) return false;
  return CreateObject(info, ReportKeyWord());
}
