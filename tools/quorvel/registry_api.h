// The registry functions under their platform names: advapi32 on Windows, our registry
// service on POSIX systems, whose header declares the same names with 32-bit types.
#pragma once

#include "native_registry.h"

// Status codes that the service's header may not name yet; the values are the platform's.
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018
#endif
