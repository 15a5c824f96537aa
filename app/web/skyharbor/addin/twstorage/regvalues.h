// The two registry values of the login report, kept in a small key/value
// file in the user data folder ($SKYHARBOR_REGISTRY_FILE).
#pragma once

#include <cstddef>

// Fill `buffer` (size characters) with the value, or leave it as it was.
int ReadDistSrc(wchar_t* buffer, size_t size);
int ReadInfoGuid(wchar_t* buffer, size_t size);
