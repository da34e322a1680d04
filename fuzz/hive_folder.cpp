#include "hive_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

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
}

HiveFolder& HiveFolder::get() {
    static HiveFolder* const folder = [] {
        auto* made = new HiveFolder();
        std::atexit(remove_top);
        return made;
    }();
    return *folder;
}

void HiveFolder::fresh() const {
    service::reset_service();
    for (const char* hive : {"user.hive", "machine.hive", "machine.hive.published"}) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            unlink((directory_ + "/" + hive + suffix).c_str());
        }
    }
}

void HiveFolder::make_pristine_images() {
    fresh();
    // Deleting a value that is not there makes the hive and changes nothing in it.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const LONG made = RegDeleteValueA(root, "quorvel fuzz: no such value");
        if (made != ERROR_FILE_NOT_FOUND) give_up("making a hive", made);
    }
    if (const LONG saved = QuorvelRegBackupHive(HKEY_CURRENT_USER, pristine_user_.c_str()))
        give_up("saving the new user hive", saved);
    if (const LONG saved = QuorvelRegBackupHive(HKEY_LOCAL_MACHINE, pristine_machine_.c_str()))
        give_up("saving the new machine hive", saved);
    images_made_ = true;
}

void HiveFolder::restore_pristine() {
    if (!images_made_) make_pristine_images();
    if (const LONG restored = QuorvelRegRestoreHive(HKEY_CURRENT_USER, pristine_user_.c_str()))
        give_up("restoring the user hive", restored);
    if (const LONG restored = QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, pristine_machine_.c_str()))
        give_up("restoring the machine hive", restored);
}

}  // namespace quorvel::fuzz
