#include "result_texts.h"

#include <atomic>
#include <new>

#include "platform/thread_storage.h"
#include "registry/memory.h"

namespace quorvel::module {
namespace {

// Every thread's text is linked into one list, so that unloading can release texts of
// threads that are still running.
struct ThreadText {
    registry::Text text{registry::system_memory()};
    ThreadText* previous = nullptr;
    ThreadText* next = nullptr;
};

// Held only while a thread joins or leaves the list, never during a registry call. A spin
// lock needs nothing of the platform and cannot fail to be created.
std::atomic_flag list_lock = ATOMIC_FLAG_INIT;
ThreadText* list_head = nullptr;
bool storage_ready = false;

class ListGuard {
  public:
    ListGuard() {
        while (list_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~ListGuard() { list_lock.clear(std::memory_order_release); }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;
};

void unlink(ThreadText* entry) {
    if (entry->previous != nullptr) entry->previous->next = entry->next;
    if (entry->next != nullptr) entry->next->previous = entry->previous;
    if (list_head == entry) list_head = entry->next;
}

void release_thread_text(void* value) {
    auto* entry = static_cast<ThreadText*>(value);
    {
        ListGuard guard;
        unlink(entry);
    }
    delete entry;
}

ThreadText* current_thread_text() {
    if (!storage_ready) return nullptr;
    if (auto* entry = static_cast<ThreadText*>(platform::thread_storage_get())) return entry;
    auto* entry = new (std::nothrow) ThreadText;
    if (entry == nullptr) return nullptr;
    if (!platform::thread_storage_set(entry)) {
        delete entry;
        return nullptr;
    }
    ListGuard guard;
    entry->next = list_head;
    if (list_head != nullptr) list_head->previous = entry;
    list_head = entry;
    return entry;
}

}  // namespace

void result_texts_open() {
    storage_ready = platform::thread_storage_open(release_thread_text);
}

void result_texts_close() {
    if (!storage_ready) return;
    storage_ready = false;
    platform::thread_storage_close();
    ListGuard guard;
    while (list_head != nullptr) {
        ThreadText* entry = list_head;
        list_head = entry->next;
        delete entry;
    }
}

registry::Text* thread_result_text() {
    ThreadText* entry = current_thread_text();
    return entry != nullptr ? &entry->text : nullptr;
}

}  // namespace quorvel::module
