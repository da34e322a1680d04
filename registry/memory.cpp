#include "memory.h"

#include <cstdlib>

namespace quorvel::registry {
namespace {
void* allocate(std::size_t bytes) {
    return std::malloc(bytes);
}
void release(void* block) {
    std::free(block);
}
constexpr Memory kHeap{allocate, release};
}  // namespace

const Memory& system_memory() {
    return kHeap;
}

}  // namespace quorvel::registry
