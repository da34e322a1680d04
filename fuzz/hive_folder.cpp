#include "hive_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "quorvel_registry.h"
#include "service_control.h"

namespace quorvel::fuzz {
namespace {

[[noreturn]] void give_up(const char* what, long status) {
    std::fprintf(stderr, "quorvel fuzzer: %s (%ld)\n", what, status);
    std::abort();
}

std::string make_top() {
    struct stat info {};
    const bool memory =
        stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0;
    std::string pattern = std::string(memory ? "/dev/shm" : "/tmp") + "/quorvel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) give_up("mkdtemp", errno);
    return pattern;
}

void remove_top() {
    std::error_code ignored;
    std::filesystem::remove_all(HiveFolder::get().top(), ignored);
}

}  // namespace

HiveFolder::HiveFolder()
    : top_(make_top()),
      directory_(top_ + "/hives"),
      pristine_user_(top_ + "/pristine-user.hive"),
      pristine_machine_(top_ + "/pristine-machine.hive") {
    if (mkdir(directory_.c_str(), 0700) != 0) give_up("mkdir", errno);
    setenv("QUORVEL_REGISTRY_DIR", directory_.c_str(), 1);
    // With a folder for the hives' read index, reads by path are answered from it wherever
    // it can answer, and the model judges those answers as it judges SQLite's.
    const std::string index = top_ + "/index";
    if (mkdir(index.c_str(), 0700) != 0) give_up("mkdir", errno);
    setenv("QUORVEL_READ_INDEX_DIR", index.c_str(), 1);
}

HiveFolder& HiveFolder::get() {
    static HiveFolder* const folder = [] {
        auto* made = new HiveFolder();
        std::atexit(remove_top);
        return made;
    }();
    return *folder;
}

void HiveFolder::remove_files(bool user_file) const {
    service::reset_service();
    for (const char* hive : {"user.hive", "machine.hive", "machine.hive.published"}) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string path = directory_ + "/" + hive + suffix;
            if (!user_file && path == user_hive()) continue;
            unlink(path.c_str());
        }
    }
}

void HiveFolder::fresh() const {
    remove_files(true);
}

void HiveFolder::fresh_but_user_file() const {
    remove_files(false);
}

void HiveFolder::make_pristine_images() {
    fresh();
    // Deleting a value that is not there makes the hive and changes nothing in it; what the
    // deletion answers is the fuzzers' to judge, not this.
    for (const auto& [root, file] : {std::pair{HKEY_CURRENT_USER, "/user.hive"},
                                     std::pair{HKEY_LOCAL_MACHINE, "/machine.hive"}}) {
        RegDeleteValueA(root, "quorvel fuzz: no such value");
        struct stat made {};
        if (stat((directory_ + file).c_str(), &made) != 0) give_up("making a hive", errno);
    }
    if (const LONG saved = QuorvelRegBackupHive(HKEY_CURRENT_USER, pristine_user_.c_str()))
        give_up("saving the new user hive", saved);
    if (const LONG saved = QuorvelRegBackupHive(HKEY_LOCAL_MACHINE, pristine_machine_.c_str()))
        give_up("saving the new machine hive", saved);
    images_made_ = true;
}

bool HiveFolder::FilesState::operator==(const FilesState& other) const {
    return sizes[0] == other.sizes[0] && sizes[1] == other.sizes[1] && times[0] == other.times[0] &&
           times[1] == other.times[1];
}

HiveFolder::FilesState HiveFolder::files_state(const char* hive) const {
    FilesState state;
    const std::string base = directory_ + "/" + hive;
    const std::string paths[2] = {base, base + "-wal"};
    for (int i = 0; i < 2; ++i) {
        struct stat info {};
        if (stat(paths[i].c_str(), &info) != 0) continue;
        state.sizes[i] = static_cast<long long>(info.st_size);
        state.times[i] = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                         static_cast<long long>(info.st_mtim.tv_nsec);
    }
    return state;
}

void HiveFolder::restore_pristine() {
    if (!images_made_) make_pristine_images();
    const struct {
        HKEY root;
        const char* hive;
        const std::string& image;
        FilesState& restored;
    } hives[] = {{HKEY_CURRENT_USER, "user.hive", pristine_user_, restored_user_},
                 {HKEY_LOCAL_MACHINE, "machine.hive", pristine_machine_, restored_machine_}};
    for (const auto& hive : hives) {
        if (files_state(hive.hive) == hive.restored) continue;
        if (const LONG restored = QuorvelRegRestoreHive(hive.root, hive.image.c_str()))
            give_up("restoring a hive", restored);
        hive.restored = files_state(hive.hive);
    }
}

}  // namespace quorvel::fuzz
