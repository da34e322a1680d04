// The code page of this platform's registry "A" functions.
#pragma once

#include "code_page.h"

namespace quorvel::tool {

// Windows: the ANSI code page, as the system converts it. POSIX: UTF-8, which the registry
// service stores as it is given.
const CodePage& system_code_page();

}  // namespace quorvel::tool
