// The registry values the login report reads live in a small ini file: one section per
// key, named with its hive ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), one line
// per value. $SKYHARBOR_REGISTRY_FILE, else "registry.ini" in the user data
// folder. Names match without regard to case, as registry names do.
#include "regvalues.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "skyhaven/writelog.h"

namespace {

std::wstring RegistryFile() {
  const char* env = std::getenv("SKYHARBOR_REGISTRY_FILE");
  if (env != nullptr && env[0] != 0) return Utf8ToWide(env);
  const std::wstring dir = GetUserDataDir();
  return dir.empty() ? std::wstring() : dir + L"/registry.ini";
}

bool SectionExists(const std::string& bytes, const wchar_t* key) {
  const std::string wanted = WideToUtf8(key);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + pos, end - pos);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
        EqualsNoCaseAscii(line.substr(1, line.size() - 2), wanted))
      return true;
    pos = end + 1;
  }
  return false;
}

// Fills the buffer with the value when the key exists and the value fits
// with its terminator; answers false when the key cannot be opened.
bool ReadValue(const wchar_t* key, const wchar_t* name, wchar_t* buffer, size_t size) {
  const std::wstring path = RegistryFile();
  std::string bytes;
  if (path.empty() || !ReadFileBytes(path, &bytes) || !SectionExists(bytes, key)) return false;
  const std::wstring value = GetPrivateProfileStringW(key, name, L"", path);
  if (buffer != nullptr && !value.empty() && value.size() < size) {
    value.copy(buffer, value.size());
    buffer[value.size()] = 0;
  }
  return true;
}

}  // namespace

int ReadDistSrc(wchar_t* buffer, size_t size) {
  if (!ReadValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwell\\Office\\6.0\\Common", L"DistSrc", buffer, size))
    WriteLog(5, "twstorage", __LINE__, L"%s",
             L"ERROR_CHECK_BOOL:key.Open(HKEY_LOCAL_MACHINE, L\"SOFTWARE\\\\Tarnwell\\\\Office\\\\6.0\\\\Common\") == ERROR_SUCCESS");
  return 0;
}

int ReadInfoGuid(wchar_t* buffer, size_t size) {
  if (!ReadValue(L"HKEY_CURRENT_USER\\Software\\Tarnwell\\Office\\6.0\\common", L"infoGUID", buffer, size))
    WriteLog(5, "twstorage", __LINE__, L"%s",
             L"ERROR_CHECK_BOOL:key.Open(HKEY_CURRENT_USER, L\"Software\\\\Tarnwell\\\\Office\\\\6.0\\\\common\") == ERROR_SUCCESS");
  return 0;
}
