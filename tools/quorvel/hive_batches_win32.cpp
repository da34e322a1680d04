#include "hive_batches.h"

namespace quorvel::tool {

Batches::~Batches() = default;

LONG Batches::begin(Root) {
    return ERROR_SUCCESS;
}

LONG Batches::store() {
    return ERROR_SUCCESS;
}

}  // namespace quorvel::tool
