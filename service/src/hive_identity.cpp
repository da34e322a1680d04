#include "hive_identity.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "folder_trust.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

struct HiveFileRecord {
    std::mutex mutex;
    FileIdentity file;  // exists == false: none known
};

// Created once and never destroyed: calls may still come in while the process exits.
HiveFileRecord& record_of(HiveKind hive) {
    static HiveFileRecord* const records = new HiveFileRecord[kHiveFileKinds];
    return records[hive_file_slot(hive)];
}

}  // namespace

FileIdentity identity_at(const std::string& path) {
    struct stat info {};
    FileIdentity identity;
    if (system_calls().lstat(path.c_str(), &info) != 0) return identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.exists = true;
    return identity;
}

bool written_by_us_alone(const std::string& hive_path) {
    auto ours_alone = [](const std::string& path, bool may_be_missing) {
        struct stat info {};
        if (system_calls().lstat(path.c_str(), &info) != 0)
            return may_be_missing && errno == ENOENT;
        return S_ISREG(info.st_mode) && info.st_uid == effective_user() &&
               (info.st_mode & 022) == 0;
    };
    return ours_alone(hive_path, false) && ours_alone(hive_path + "-wal", true);
}

HiveFileWatch::HiveFileWatch(std::string path, FileIdentity hive)
    : path_(std::move(path)), wal_path_(path_ + "-wal"), hive_(hive) {
    next_look_ms_ = monotonic_ms() + kHiveIdentityCheckInterval.count();
}

void HiveFileWatch::note_wal() {
    wal_ = identity_at(wal_path_);
    wal_noted_ = wal_.exists;
}

void HiveFileWatch::note_companions() {
    wal_ = identity_at(wal_path_);
    shm_ = identity_at(path_ + "-shm");
    wal_noted_ = true;
    shm_noted_ = true;
}

bool HiveFileWatch::still_at_path() const {
    if (identity_at(path_) != hive_) return false;
    // A WAL that was deleted (or replaced) takes every commit in it along.
    if (wal_noted_ && identity_at(wal_path_) != wal_) return false;
    return !shm_noted_ || identity_at(path_ + "-shm") == shm_;
}

bool HiveFileWatch::still_at_path_lately() {
    const std::int64_t now = monotonic_ms();
    if (now < next_look_ms_) return true;
    next_look_ms_ = now + kHiveIdentityCheckInterval.count();
    return still_at_path();
}

std::uint64_t register_hive_file(HiveKind hive, const FileIdentity& file) {
    HiveFileRecord& record = record_of(hive);
    std::atomic<std::uint64_t>& generation = hive_generation(hive);
    std::lock_guard<std::mutex> lock(record.mutex);
    if (record.file.exists && record.file != file) {
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
    record.file = file;
    return generation.load(std::memory_order_acquire);
}

void forget_hive_file(HiveKind hive, std::uint64_t generation) {
    HiveFileRecord& record = record_of(hive);
    std::atomic<std::uint64_t>& current = hive_generation(hive);
    std::lock_guard<std::mutex> lock(record.mutex);
    // Once: several connections may find the same file gone.
    if (current.load(std::memory_order_acquire) != generation) return;
    current.fetch_add(1, std::memory_order_acq_rel);
    // A new file at the path may get the old one's inode number once nothing holds it open.
    record.file = FileIdentity{};
}

}  // namespace quorvel::service
