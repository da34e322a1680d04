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
    return look_at_hive_files(hive_path).written_by_us_alone;
}

HiveFilesNow look_at_hive_files(const std::string& hive_path) {
    auto ours_alone = [](const struct stat& info) {
        return S_ISREG(info.st_mode) && info.st_uid == effective_user() &&
               (info.st_mode & 022) == 0;
    };
    auto ns = [](const timespec& time) {
        return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(time.tv_nsec);
    };
    HiveFilesNow now;
    struct stat hive {};
    if (system_calls().lstat(hive_path.c_str(), &hive) != 0) return now;
    now.hive.device = hive.st_dev;
    now.hive.inode = hive.st_ino;
    now.hive.exists = true;
    now.stamp.hive_size = static_cast<std::uint64_t>(hive.st_size);
    now.stamp.hive_changed_ns = ns(hive.st_ctim);
    struct stat wal {};
    const std::string wal_path = hive_path + "-wal";
    if (system_calls().lstat(wal_path.c_str(), &wal) != 0) {
        now.written_by_us_alone = errno == ENOENT && ours_alone(hive);
        return now;
    }
    now.written_by_us_alone = ours_alone(hive) && ours_alone(wal);
    now.stamp.wal_inode = static_cast<std::uint64_t>(wal.st_ino);
    now.stamp.wal_size = static_cast<std::uint64_t>(wal.st_size);
    now.stamp.wal_modified_ns = ns(wal.st_mtim);
    return now;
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
