// Deployment settings of skyhost.
//
// They live in section `Skyharbor` of shcfg.ini in the root folder under
// the user data folder; each has an environment override so tests can steer
// it without a file. The environment wins over the file, the file over the
// default. Secrets read here are never logged.
#pragma once

#include <string>

// The folder "<user data>/root" ('/' separators), empty when there is no
// user data folder.
std::wstring GetRootDir();
// Full path of shcfg.ini, empty when there is no user data folder.
std::wstring GetConfigPath();

// `envName` may be null (no override). Empty environment values count as
// absent.
std::wstring GetSettingString(const wchar_t* key, const char* envName, const wchar_t* defaultValue);
int GetSettingInt(const wchar_t* key, const char* envName, int defaultValue);
