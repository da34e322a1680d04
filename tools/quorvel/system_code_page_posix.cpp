#include "system_code_page.h"

namespace quorvel::tool {

const CodePage& system_code_page() {
    return utf8();
}

}  // namespace quorvel::tool
