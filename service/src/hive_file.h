// Telling our hive files from any other file, and making new ones.
#pragma once

#include <sqlite3.h>

#include <string>

#include "hive_location.h"
#include "quorvel_registry.h"

namespace quorvel::service {

// Judges a file that SQLite has opened but not yet read beyond its header: before any
// statement runs, which could roll back another program's journal or recover a WAL and so
// change a file that is not ours. ERROR_BADDB when the file is not one of our hives, is of a
// later layout, or is shorter than its header says with no WAL beside it (path-wal) that
// could hold the rest. Damage beyond that is for SQLite to find, once it reads.
[[nodiscard]] LONG check_hive_header(sqlite3_file* file, const std::string& path);

// Creates the hive complete and synced as a nameless file (O_TMPFILE) and links it into place,
// then syncs the folder, so that no other process ever sees a half-made hive and a process
// killed meanwhile leaves nothing behind. Where the file system has no nameless files, under a
// temporary name that carries the maker's process id, removing the caller's own such files
// that no running process is making. A file that appears at the hive's name meanwhile is kept
// (ERROR_SUCCESS: the hive now exists, whoever made it). Makes the folders that hold it
// first, and puts nothing in a folder check_registry_folder refuses.
[[nodiscard]] LONG create_hive_file(const HiveLocation& location, HiveKind hive);

// Moves a complete file to its name unless a file is there (-1 with errno EEXIST then).
int move_without_replacing(const char* from, const char* to);

// Makes a new name in the folder durable.
[[nodiscard]] LONG sync_directory(const std::string& directory);

// Fills an empty database (an in-memory one: the hive of a process that reads a hive nobody
// has written yet) with what a new hive holds.
[[nodiscard]] LONG fill_new_hive(sqlite3* db, HiveKind hive);

}  // namespace quorvel::service
