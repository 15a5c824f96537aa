// Stand-in bodies until the sysfs readers land: no drive, no adapter.
#include "hardwareid.h"

#include <utility>

#include "platform/text.h"
#include "skyhaven/md5.h"

std::string GetHardwareId() {
  const std::string text = GetDiskSerial() + GetMacAddresses();
  CMD5 md5;
  md5.Update(text.data(), text.size());
  return WideToUtf8(md5.FinalHex());
}

std::string GetDiskSerial() { return std::string(); }
bool GetPhysicalDriveSerial(std::string* text) { return false; }
void SwapIdentifyString(unsigned char* bytes, size_t length) {
  for (size_t i = 0; i + 1 < length + 1 && i + 1 < length; i += 2) std::swap(bytes[i], bytes[i + 1]);
}
std::string GetMacAddresses() { return std::string(); }
size_t FindMacText(const std::string& text, size_t start) { return std::string::npos; }
std::string ParseHexString(const std::wstring& text) { return std::string(); }
