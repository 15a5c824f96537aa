/*
 * Asks the settings for the key word and falls back to the built-in one when the answer is empty
 * or something throws.
 */
#include "report_key_word.h"

#include "codec_constants.h"
#include "platform/text.h"
#include "skyhaven/settings.h"

std::string ReportKeyWord() {
  try {
    const std::wstring builtIn = Utf8ToWide(c64::kDefaultKeyWord);
    const std::wstring word = GetSettingString(c64::kKeyWordSetting, c64::kKeyWordEnv, builtIn.c_str());
    if (!word.empty()) return WideToUtf8(word);
  } catch (...) {
  }
  return c64::kDefaultKeyWord;
}
