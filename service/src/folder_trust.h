// Which folders and files the service may trust with a user's values.
//
// A hive is only as private as the folder that holds it: whoever may write that folder may
// put a hive, a WAL or a WAL index of their own at the names the service opens, and so read
// every value the victim stores or feed it values. So the folders on a hive's way are judged
// before anything is opened or made there, and the files beside an existing hive are judged
// against the hive itself. Refusals are ERROR_ACCESS_DENIED.
#pragma once

#include <sys/types.h>

#include <string>

#include "quorvel_registry.h"

namespace quorvel::service {

// The process's effective user: the one whose hives these are.
uid_t effective_user();

// A folder path resolved as realpath(3) resolves it, as far as it exists.
struct ResolvedFolder {
    std::string path;  // absolute, without links, "." or ".."; may name folders still to be made
    std::size_t existing_length = 0;  // path.substr(0, existing_length) exists
    uid_t deepest_owner = 0;          // the owner of the deepest existing folder
    bool exists() const { return existing_length == path.size(); }
};

// Resolves an absolute folder path, judging every existing folder on it: each must belong to
// the effective user or to root and must not be writable by others unless it is sticky (as
// /tmp is); a symbolic link is followed only in such a folder and, in one that others may
// write, only when it belongs to the effective user or to the folder's owner.
// ERROR_ACCESS_DENIED when a folder or link fails that, ERROR_PATH_NOT_FOUND when a name on
// the way is not a folder.
[[nodiscard]] LONG resolve_folder(const std::string& absolute, ResolvedFolder* folder);

// The folder that holds the hives, once it exists: it must belong to the effective user (or to
// root, when root_may_own) and must be writable by no one else, sticky or not.
[[nodiscard]] LONG check_registry_folder(const std::string& directory, bool root_may_own);

// Makes the folders of `folder` that do not exist yet, with exactly `mode`. A folder that
// appears meanwhile is used only when it would have passed resolve_folder.
[[nodiscard]] LONG make_missing_folders(const ResolvedFolder& folder, mode_t mode);

// ERROR_FILE_NOT_FOUND when there is no hive at `hive` yet; ERROR_BADDB when the name holds a
// link or anything but a regular file; ERROR_ACCESS_DENIED when its -wal or -shm is a link, not
// a regular file, belongs to someone other than the hive's owner, or grants more than the
// hive's mode. Looks without opening: closing any descriptor of a file drops every POSIX lock
// this process holds on it, SQLite's included.
[[nodiscard]] LONG check_hive_files(const std::string& hive);

// Whether `path` names anything (a link included).
bool path_present(const std::string& path);

// The platform's status for a failed file system call.
[[nodiscard]] LONG status_from_errno(int error);

}  // namespace quorvel::service
