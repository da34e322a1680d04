#include "fault_thread_storage.h"

#include <atomic>

#include "platform/thread_storage.h"

namespace quorvel::platform {
namespace {
std::atomic<bool> open_refused{false};
std::atomic<bool> set_refused{false};
std::atomic<bool> slot_open{false};
ThreadValueDestructor destructor = nullptr;
// A test program is no DLL that can be unloaded before its threads end, so the language's
// own thread storage stands in for the platform's slot.
thread_local void* value = nullptr;
}  // namespace

namespace fault_thread_storage {
void refuse_open(bool refuse) {
    open_refused = refuse;
}
void refuse_set(bool refuse) {
    set_refused = refuse;
}
}  // namespace fault_thread_storage

bool thread_storage_open(ThreadValueDestructor on_thread_exit) {
    destructor = on_thread_exit;
    slot_open = !open_refused;
    return slot_open;
}

void thread_storage_close() {
    slot_open = false;
}

void* thread_storage_get() {
    return slot_open ? value : nullptr;
}

bool thread_storage_set(void* new_value) {
    if (!slot_open || set_refused) return false;
    value = new_value;
    return true;
}

void thread_storage_thread_exit() {
    void* old = thread_storage_get();
    if (old == nullptr) return;
    value = nullptr;
    destructor(old);
}

}  // namespace quorvel::platform
