// A host that unloads the library while threads that read through it are still running,
// and only then lets them end; with "reload" it loads the library again and the same
// threads read once more; with "ended" only threads that have ended read, and the host goes
// on for a while after the unload. Run by the behaviour suite as a process of its own: a
// library that leaves thread-exit work, or a thread of its own, pointing into its unmapped
// code crashes this process.
//
// usage: behaviour_unload_host exit|reload|ended KEYPATH VALUENAME EXPECTED
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crash_exit.h"
#include "tools/host/quorvel_library.h"

namespace {

enum Exit {
    kFine = 0,
    kUsage = 2,
    kCannotLoad = 3,
    kWrongTextBeforeUnload = 4,
    kWrongTextAfterReload = 5
};

constexpr std::int32_t kCurrentUser = 1;
// Half of the readers end while the library is loaded, half after it was unloaded.
constexpr int kReaders = 4;

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int readers_done = 0;
    bool unloaded = false;
    quorvel::host::Library* library = nullptr;  // the reloaded one, once unloaded is set
    bool wrong_before = false;
    bool wrong_after = false;
};

bool reads_expected(quorvel::host::Library& library, const char* path, const char* name,
                    const char* expected) {
    const char* text = library.GetValueData(library.GetReservedKey(kCurrentUser), path, name);
    return std::strcmp(text, expected) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::behaviour::end_at_once_on_crash();
    if (argc != 5) return kUsage;
    const std::string mode = argv[1];
    if (mode != "exit" && mode != "reload" && mode != "ended") return kUsage;
    const char* path = argv[2];
    const char* name = argv[3];
    const char* expected = argv[4];

    auto library = std::make_unique<quorvel::host::Library>();
    if (!library->loaded()) return kCannotLoad;
    if (mode == "ended") {
        // A few rounds: the library's own threads may be at any point when it goes.
        for (int round = 0; round < 5; ++round) {
            if (round > 0) library = std::make_unique<quorvel::host::Library>();
            if (!library->loaded()) return kCannotLoad;
            bool fine = false;
            std::thread([&] {
                // Twice, the second time past what the library may have kept from the first.
                fine = reads_expected(*library, path, name, expected) &&
                       reads_expected(*library, path, "no such value", "");
            }).join();
            if (!fine) return kWrongTextBeforeUnload;
            library->unload();
            // Longer than any pause of a thread the library may have started.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return kFine;
    }
    // The main thread holds a text of its own through the unload as well.
    if (!reads_expected(*library, path, name, expected)) return kWrongTextBeforeUnload;

    Shared shared;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        const bool outlives_library = i % 2 == 1;
        readers.emplace_back([&, outlives_library] {
            const bool fine = reads_expected(*library, path, name, expected);
            std::unique_lock<std::mutex> lock(shared.mutex);
            if (!fine) shared.wrong_before = true;
            ++shared.readers_done;
            shared.changed.notify_all();
            if (!outlives_library) return;
            shared.changed.wait(lock, [&] { return shared.unloaded; });
            if (shared.library != nullptr &&
                !reads_expected(*shared.library, path, name, expected)) {
                shared.wrong_after = true;
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.changed.wait(lock, [&] { return shared.readers_done == kReaders; });
    }
    // Those that end while the library is loaded do so before it goes.
    for (int i = 0; i < kReaders; i += 2) readers[i].join();

    library->unload();
    std::unique_ptr<quorvel::host::Library> reloaded;
    if (mode == "reload") reloaded = std::make_unique<quorvel::host::Library>();
    const bool reload_failed = reloaded != nullptr && !reloaded->loaded();
    if (reload_failed) reloaded.reset();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.unloaded = true;
        shared.library = reloaded.get();
    }
    shared.changed.notify_all();
    for (int i = 1; i < kReaders; i += 2) readers[i].join();
    if (reload_failed) return kCannotLoad;
    if (reloaded != nullptr && !reads_expected(*reloaded, path, name, expected)) {
        return kWrongTextAfterReload;
    }
    reloaded.reset();

    if (shared.wrong_before) return kWrongTextBeforeUnload;
    if (shared.wrong_after) return kWrongTextAfterReload;
    return kFine;
}
