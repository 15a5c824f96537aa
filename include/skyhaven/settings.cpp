/*
 * Looks up one setting per call, keeping no copy: the ini path is rebuilt from the user data
 * folder each time, and a missing folder travels through as an empty path that makes both getters
 * answer the default.
 */
#include "skyhaven/settings.h"

#include <cstdlib>

#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/text.h"

std::wstring GetRootDir() {
  std::wstring user = GetUserDataDir();
  return user.empty() ? std::wstring() : user + L"/root";
}

std::wstring GetConfigPath() {
  std::wstring root = GetRootDir();
  return root.empty() ? std::wstring() : root + L"/shcfg.ini";
}

std::wstring GetSettingString(const wchar_t* key, const char* envName, const wchar_t* defaultValue) {
  if (envName) {
    const char* env = std::getenv(envName);
    if (env && *env) return Utf8ToWide(env);
  }
  std::wstring path = GetConfigPath();
  if (path.empty()) return defaultValue ? defaultValue : L"";
  return GetPrivateProfileStringW(L"Skyharbor", key, defaultValue ? defaultValue : L"", path);
}

int GetSettingInt(const wchar_t* key, const char* envName, int defaultValue) {
  if (envName) {
    const char* env = std::getenv(envName);
    // Text that is not a number gives 0, not the default: "abc" yields 0 and "12x" yields 12.
    if (env && *env) return std::atoi(env);
  }
  std::wstring path = GetConfigPath();
  if (path.empty()) return defaultValue;
  return GetPrivateProfileIntW(L"Skyharbor", key, defaultValue, path);
}
