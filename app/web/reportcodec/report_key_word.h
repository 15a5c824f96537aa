// The key word of the report texts, read from the deployment settings
// (`ReportKeyWord` in shcfg.ini, environment SKYHARBOR_REPORT_KEY_WORD),
// with the built-in word of codec_constants.h as default. An empty setting
// counts as absent. The word is never logged.
#pragma once

#include <string>

// UTF-8 bytes of the key word. Never throws.
std::string ReportKeyWord();
