#include <algorithm>

#include "hive_batches.h"

namespace quorvel::tool {
namespace {

// The hive a root stands in, for batches: one batch a hive.
HKEY hive_root(Root root) {
    return root == Root::kCurrentUser || root == Root::kUsers ? HKEY_CURRENT_USER
                                                              : HKEY_LOCAL_MACHINE;
}

}  // namespace

Batches::~Batches() {
    for (const HKEY hive : open_) QuorvelRegEndBatch(hive, 0);
}

LONG Batches::begin(Root root) {
    const HKEY hive = hive_root(root);
    if (std::find(open_.begin(), open_.end(), hive) != open_.end()) return ERROR_SUCCESS;
    const LONG status = QuorvelRegBeginBatch(hive);
    if (status == ERROR_SUCCESS) open_.push_back(hive);
    return status;
}

LONG Batches::store() {
    while (!open_.empty()) {
        const HKEY hive = open_.front();
        open_.erase(open_.begin());
        const LONG status = QuorvelRegEndBatch(hive, 1);
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

}  // namespace quorvel::tool
