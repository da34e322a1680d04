#include "folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "system_calls.h"

namespace quorvel::service {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

bool others_may_write(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A folder on a hive's way: anyone who may rename its entries may swap a folder below it for
// one of their own between the checks and SQLite's opening of the WAL. The sticky bit keeps
// others from renaming what is not theirs. A folder that only its group may write is allowed:
// a user whose umask is 002 has such folders in their own home.
bool folder_trusted(const struct stat& info, uid_t user) {
    if (info.st_uid != user && info.st_uid != 0) return false;
    return (info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// A link in a folder that others may write may have been put there by any of them; the
// kernel's own rule for links in shared folders says the same.
bool link_trusted(const struct stat& link, const struct stat& holder, uid_t user) {
    if (!others_may_write(holder)) return true;
    return link.st_uid == user || link.st_uid == holder.st_uid;
}

std::deque<std::string> split_path(const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) names.emplace_back(path, start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return names;
}

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder) {
    const std::size_t slash = folder.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

LONG read_link(const std::string& path, std::string* target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = system_calls().readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) return status_from_errno(errno);
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target->assign(buffer.data(), static_cast<std::size_t>(length));
            return ERROR_SUCCESS;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// A companion of an existing hive (its -wal or -shm): missing, or as private as the hive.
LONG check_companion(const std::string& path, const struct stat& hive) {
    struct stat info {};
    if (system_calls().lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? ERROR_SUCCESS : status_from_errno(errno);
    }
    if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
    if (info.st_uid != hive.st_uid) return ERROR_ACCESS_DENIED;
    if ((info.st_mode & 07777 & ~(hive.st_mode & 07777)) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

uid_t effective_user() {
    return geteuid();
}

LONG status_from_errno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

LONG resolve_folder(const std::string& absolute, ResolvedFolder* folder) {
    if (absolute.empty() || absolute[0] != '/') return ERROR_PATH_NOT_FOUND;
    const uid_t user = effective_user();
    std::deque<std::string> pending = split_path(absolute);
    std::string resolved = "/";
    struct stat current {};
    if (system_calls().lstat("/", &current) != 0) return status_from_errno(errno);
    if (!folder_trusted(current, user)) return ERROR_ACCESS_DENIED;
    int links = 0;
    // Names below the deepest existing folder; ".." among them undoes the name before it.
    std::vector<std::string> missing;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (!missing.empty()) {
            if (name == "..") {
                missing.pop_back();
            } else {
                missing.push_back(name);
            }
            continue;
        }
        if (name == "..") {
            resolved = parent_of(resolved);
            if (system_calls().lstat(resolved.c_str(), &current) != 0)
                return status_from_errno(errno);
            continue;
        }
        const std::string candidate = join(resolved, name);
        struct stat info {};
        if (system_calls().lstat(candidate.c_str(), &info) != 0) {
            if (errno != ENOENT) return status_from_errno(errno);
            missing.push_back(name);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!link_trusted(info, current, user)) return ERROR_ACCESS_DENIED;
            if (++links > kMaxLinks) return ERROR_PATH_NOT_FOUND;
            std::string target;
            const LONG read = read_link(candidate, &target);
            if (read != ERROR_SUCCESS) return read;
            std::deque<std::string> names = split_path(target);
            pending.insert(pending.begin(), names.begin(), names.end());
            if (!target.empty() && target[0] == '/') {
                resolved = "/";
                if (system_calls().lstat("/", &current) != 0) return status_from_errno(errno);
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
        if (!folder_trusted(info, user)) return ERROR_ACCESS_DENIED;
        resolved = candidate;
        current = info;
    }
    folder->path = resolved;
    folder->existing_length = resolved.size();
    folder->deepest_owner = current.st_uid;
    for (const std::string& name : missing) folder->path = join(folder->path, name);
    return ERROR_SUCCESS;
}

LONG check_registry_folder(const std::string& directory, bool root_may_own) {
    struct stat info {};
    if (system_calls().lstat(directory.c_str(), &info) != 0) return status_from_errno(errno);
    if (!S_ISDIR(info.st_mode)) return ERROR_PATH_NOT_FOUND;
    const bool owner_fits = info.st_uid == effective_user() || (root_may_own && info.st_uid == 0);
    if (!owner_fits || others_may_write(info)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

LONG make_missing_folders(const ResolvedFolder& folder, mode_t mode) {
    const uid_t user = effective_user();
    std::size_t end = folder.existing_length;
    while (end < folder.path.size()) {
        end = folder.path.find('/', end + 1);
        if (end == std::string::npos) end = folder.path.size();
        const std::string step = folder.path.substr(0, end);
        if (system_calls().mkdir(step.c_str(), mode) == 0) {
            // mkdir honours the umask; the mode is part of the hive's promise, so set it outright.
            if (system_calls().chmod(step.c_str(), mode) != 0) return status_from_errno(errno);
            continue;
        }
        if (errno != EEXIST) return status_from_errno(errno);
        // Made by another process meanwhile, or planted: only a folder resolve_folder would
        // have passed, and never through a link.
        struct stat info {};
        if (system_calls().lstat(step.c_str(), &info) != 0) return status_from_errno(errno);
        if (!S_ISDIR(info.st_mode) || !folder_trusted(info, user)) return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG check_hive_files(const std::string& hive) {
    struct stat info {};
    if (system_calls().lstat(hive.c_str(), &info) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : status_from_errno(errno);
    }
    // A symbolic link or anything but a regular file is not a hive this service made.
    if (!S_ISREG(info.st_mode)) return ERROR_BADDB;
    for (const char* suffix : {"-wal", "-shm"}) {
        const LONG status = check_companion(hive + suffix, info);
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

bool path_present(const std::string& path) {
    struct stat info {};
    return system_calls().lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace quorvel::service
