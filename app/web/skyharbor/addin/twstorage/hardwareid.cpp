// The hardware identity from sysfs: the first ATA drive's IDENTIFY data
// (/sys/class/ata_device/*/id) and the permanent addresses of the network
// adapters that sit on a device (/sys/class/net/*), under
// $SKYHARBOR_SYSFS_ROOT (default "/sys"). Never starts a child process.
#include "hardwareid.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/md5.h"

namespace {

namespace fs = std::filesystem;

fs::path SysfsRoot() {
  const char* root = std::getenv("SKYHARBOR_SYSFS_ROOT");
  return (root != nullptr && root[0] != 0) ? fs::path(root) : fs::path("/sys");
}

std::string ReadSmallFile(const fs::path& path) {
  std::string bytes;
  if (!ReadFileBytes(path.wstring(), &bytes) || bytes.size() > 64 * 1024) return std::string();
  return bytes;
}

std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// Entries of a sysfs class folder in the kernel's numbering order
// ("dev2.0" before "dev10.0"): digit runs compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      const unsigned long long va = std::strtoull(na.c_str(), nullptr, 10), vb = std::strtoull(nb.c_str(), nullptr, 10);
      if (va != vb) return va < vb;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

std::vector<fs::path> ClassEntries(const char* cls) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(SysfsRoot() / "class" / cls, ec)) out.push_back(entry.path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return NaturalLess(a.filename(), b.filename()); });
  return out;
}

// The 512 IDENTIFY bytes as the drive sends them (each 16-bit word low
// byte first) from sysfs's text of 256 four-digit hex words.
bool ParseIdentifyWords(const std::string& text, unsigned char out[512]) {
  size_t words = 0, pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    size_t end = pos;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end - pos != 4 || (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))) return false;
    if (words == 256) return false;
    const unsigned long word = std::strtoul(text.substr(pos, 4).c_str(), nullptr, 16);
    out[2 * words] = static_cast<unsigned char>(word & 0xFF);
    out[2 * words + 1] = static_cast<unsigned char>(word >> 8);
    ++words;
    pos = end;
  }
  return words == 256;
}

// `count` characters of a field at `offset`, its words' bytes swapped; a
// zero byte ends it early.
std::string IdentifyField(const unsigned char* data, size_t offset, size_t fieldLength, size_t count) {
  std::vector<unsigned char> field(data + offset, data + offset + fieldLength);
  SwapIdentifyString(field.data(), field.size());
  std::string out;
  for (size_t i = 0; i < count && i < field.size() && field[i] != 0; ++i) out += static_cast<char>(field[i]);
  return out;
}

}  // namespace

std::string GetHardwareId() {
  const std::string text = GetDiskSerial() + GetMacAddresses();
  CMD5 md5;
  md5.Update(text.data(), text.size());
  return WideToUtf8(md5.FinalHex());
}

std::string GetDiskSerial() {
  std::string text;
  return GetPhysicalDriveSerial(&text) ? text : std::string();
}

bool GetPhysicalDriveSerial(std::string* text) {
  for (const fs::path& device : ClassEntries("ata_device")) {
    unsigned char identify[512];
    // Port multipliers and empty links answer an empty id: not a drive.
    if (!ParseIdentifyWords(ReadSmallFile(device / "id"), identify)) continue;
    *text = IdentifyField(identify, 54, 40, 4) + IdentifyField(identify, 46, 8, 4) + IdentifyField(identify, 20, 20, 20);
    return true;
  }
  return false;
}

void SwapIdentifyString(unsigned char* bytes, size_t length) {
  // (length + 1) / 2 words; an odd last byte has no partner to swap with.
  for (size_t i = 0; i + 1 < length; i += 2) std::swap(bytes[i], bytes[i + 1]);
}

std::string GetMacAddresses() {
  std::vector<std::pair<long, std::string>> adapters;  // (ifindex, text)
  for (const fs::path& adapter : ClassEntries("net")) {
    std::error_code ec;
    // Only adapters on a device (no loopback, bridges, tunnels or other
    // virtual links) with their permanent address, not a random one.
    if (!fs::exists(adapter / "device", ec)) continue;
    if (Trim(ReadSmallFile(adapter / "addr_assign_type")) != "0") continue;
    const std::string address = Trim(ReadSmallFile(adapter / "address"));
    std::string text;
    int bytes = 0;
    for (size_t i = 0; i < address.size() && bytes < 6; i += 3) {
      if (i + 2 > address.size() || !std::isxdigit(static_cast<unsigned char>(address[i])) ||
          !std::isxdigit(static_cast<unsigned char>(address[i + 1])))
        break;
      if (!text.empty()) text += '-';
      text += static_cast<char>(std::toupper(static_cast<unsigned char>(address[i])));
      text += static_cast<char>(std::toupper(static_cast<unsigned char>(address[i + 1])));
      ++bytes;
    }
    if (bytes != 6) continue;
    const long index = std::strtol(Trim(ReadSmallFile(adapter / "ifindex")).c_str(), nullptr, 10);
    adapters.emplace_back(index, text);
  }
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& adapter : adapters) out += (out.empty() ? "" : "+") + adapter.second;
  return out;
}

size_t FindMacText(const std::string& text, size_t start) {
  auto alnum = [&](size_t i) { return std::isalnum(static_cast<unsigned char>(text[i])) != 0; };
  for (size_t p = std::max<size_t>(start, 2); p < text.size(); ++p) {
    if (text[p] != '-' || text.size() - p < 15) continue;
    if (text[p + 3] != '-' || text[p + 6] != '-' || text[p + 9] != '-' || text[p + 12] != '-') continue;
    const size_t digits[] = {p - 2, p - 1, p + 1, p + 2, p + 4, p + 5, p + 7, p + 8, p + 10, p + 11, p + 13, p + 14};
    if (std::all_of(std::begin(digits), std::end(digits), alnum)) return p - 2;
  }
  return std::string::npos;
}

std::string ParseHexString(const std::wstring& text) {
  std::string out;
  int high = -1;
  for (wchar_t c : text) {
    int v = -1;
    if (c >= L'0' && c <= L'9') v = c - L'0';
    else if (c >= L'a' && c <= L'f') v = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F') v = c - L'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  return out;
}
