// Stand-in bodies until the registry file lands: no value.
#include "regvalues.h"

int ReadDistSrc(wchar_t* buffer, size_t size) { return 0; }
int ReadInfoGuid(wchar_t* buffer, size_t size) { return 0; }
