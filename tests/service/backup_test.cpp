// QuorvelRegBackupHive and QuorvelRegRestoreHive: a backup of a live hive is one snapshot of it, a
// restore is one commit that running processes see at their next read, and a file that is not
// one of our hives is refused before anything is taken from it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using BackupTest = RegistryTest;

// Gives back an empty string on success and the error text otherwise, so the case makers below can
// return its result as their own and a test can compare it with "". A path with no file yet is
// fine: sqlite3_open makes a new database there, which other_database relies on.
std::string sqlite_exec(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) error = "cannot open " + file;
    char* message = nullptr;
    // sqlite3_exec runs every statement of a script in order and stops at the first that fails, so
    // a script of several statements may have been applied in part when an error comes back.
    if (error.empty() && sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : "failed";
    }
    // The text was copied into error above, so it can be freed here; sqlite3_free accepts null.
    // The handle is closed after a failed open as well, since SQLite usually hands one out even
    // then.
    sqlite3_free(message);
    sqlite3_close(db);
    return error;
}

// A status as text, because child and parent talk in lines; using it on both sides makes the two
// spellings match.
std::string number(LONG value) {
    return std::to_string(value);
}

TEST_F(BackupTest, BackupOfALiveHiveIsOneSnapshotWhileAnotherProcessWrites) {
    // Values at both ends of the hive, so that a copy of pages from two moments would show.
    for (int i = 0; i < 400; ++i) {
        // 400 values of 200 bytes under each of two keys come to 160,000 bytes of data, far more
        // than one database page, so that a copy takes many pages.
        const std::string name = "filler" + std::to_string(i);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\A", name.c_str(), std::string(200, 'a')),
                  ERROR_SUCCESS);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Z", name.c_str(), std::string(200, 'z')),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\A", "n", "0"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Z", "n", "0"), ERROR_SUCCESS);
    reset_service();
    // A writes first, then Z: every snapshot has A's count equal to Z's or one ahead.
    Child writer = start_child([](int in, int out) -> std::string {
        send_line(out, "writing");
        // The loop has no end of its own: it leaves on a failed write, or when the answer to
        // "more" is anything but "go on".
        for (int i = 1;; ++i) {
            const std::string n = std::to_string(i);
            if (put_string(HKEY_CURRENT_USER, "Software\\A", "n", n) != ERROR_SUCCESS ||
                put_string(HKEY_CURRENT_USER, "Software\\Z", "n", n) != ERROR_SUCCESS) {
                return "write failed";
            }
            // The writer stops after 20, 40, 60 and so on until it is answered, so it can neither
            // run far ahead of the parent nor finish before the last backup.
            if (i % 20 == 0) {
                send_line(out, "more");
                if (read_line(in) != "go on") return {};
            }
        }
    });
    ASSERT_EQ(read_line(writer.from_child), "writing");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(read_line(writer.from_child), "more");
        // Sent just before the backup, so the next 20 pairs of writes can overlap with it.
        // Swapping the two steps would back up a hive whose writer is standing still and prove
        // nothing.
        send_line(writer.to_child, "go on");
        // A new name each round, since a backup to an existing file is refused.
        const std::string backup = dir_.file("backup" + std::to_string(round) + ".hive");
        ASSERT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str()), ERROR_SUCCESS);
        EXPECT_EQ(file_mode(backup), 0600u);
        // The backup has to be whole in its one file: a -wal beside it would hold part of the
        // data, and a restore refuses a file that has one.
        EXPECT_FALSE(file_exists(backup + "-wal"));
        // The copy is a hive of its own, read as the registry through another directory.
        TempDir other;
        // The name user.hive is what makes the copy the current user's hive in the other
        // directory.
        write_file(other.file("user.hive"), read_file(backup), 0600);
        ScopedEnv env("QUORVEL_REGISTRY_DIR", other.path().c_str());
        reset_service();
        // A failed read comes back as text such as "<status 2>", on which stoi throws, so a
        // missing count fails the test too.
        const int a = std::stoi(get_string(HKEY_CURRENT_USER, "Software\\A", "n"));
        const int z = std::stoi(get_string(HKEY_CURRENT_USER, "Software\\Z", "n"));
        // A backup taken between the two writes of 41 holds A 41 and Z 40, which is fine. A 40
        // with Z 41, or A 43 with Z 41, never existed in the hive and would mean pages from
        // different moments.
        EXPECT_TRUE(a == z || a == z + 1) << "A " << a << ", Z " << z;
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Z", "filler399"), std::string(200, 'z'));
        // Done while the variable still names the other directory and that directory still exists;
        // both go at the end of this scope.
        reset_service();
    }
    // Eight rounds answered the pauses at 20 to 160, so the writer is now at its pause at 180 and
    // must be read once more before it can be told to stop.
    ASSERT_EQ(read_line(writer.from_child), "more");
    send_line(writer.to_child, "stop");
    EXPECT_EQ(finish_child(writer), "");
}

TEST_F(BackupTest, ABackupOfAHiveNobodyHasWrittenResetsAHive) {
    const std::string empty = dir_.file("empty.backup");
    {
        // A registry directory without any hive file, in a scope of its own so that the test's
        // usual directory is back in force for the restore.
        TempDir nothing_yet;
        ScopedEnv env("QUORVEL_REGISTRY_DIR", nothing_yet.path().c_str());
        reset_service();
        ASSERT_EQ(QuorvelRegBackupHive(HKEY_LOCAL_MACHINE, empty.c_str()), ERROR_SUCCESS);
        // Backing up only reads: it must not make the hive it found missing.
        EXPECT_FALSE(file_exists(nothing_yet.file("machine.hive")));
        reset_service();
    }
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Reset", "v", "1"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, empty.c_str()), ERROR_SUCCESS);
    // Status 2 is ERROR_FILE_NOT_FOUND. A restore replaces the whole content and does not merge,
    // so a key the backup lacks is gone.
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Reset", "v"), "<status 2>");
    // Even a hive restored from an empty backup must have what a write through HKEY_CLASSES_ROOT
    // needs.
    EXPECT_EQ(put_string(HKEY_CLASSES_ROOT, ".reset", "", "x"), ERROR_SUCCESS);
}

TEST_F(BackupTest, BackupNeverReplacesAFileAndTakesOnlyWholeHives) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\B", "v", "x"), ERROR_SUCCESS);
    const std::string existing = dir_.file("existing");
    write_file(existing, "keep me");
    EXPECT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, existing.c_str()), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(read_file(existing), "keep me");
    const std::string file = dir_.file("b.hive");
    // Only the current user and local machine roots name a hive here. The others are refused for
    // backup and restore alike, be they predefined keys or plain numbers.
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_USERS, HKEY(0), HKEY(12345)}) {
        EXPECT_EQ(QuorvelRegBackupHive(root, file.c_str()), ERROR_INVALID_PARAMETER) << root;
        // The file given holds "keep me" and is no hive, yet the status is about the root: a wrong
        // root is reported ahead of a wrong file.
        EXPECT_EQ(QuorvelRegRestoreHive(root, existing.c_str()), ERROR_INVALID_PARAMETER) << root;
    }
    EXPECT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, dir_.file("no/such/dir/b").c_str()),
              ERROR_PATH_NOT_FOUND);
    // None of the refused calls may leave a file behind, not even an empty one.
    EXPECT_FALSE(file_exists(file));
}

TEST_F(BackupTest, RestoreIsSeenByARunningProcessAtItsNextRead) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\R", "v", "backed up"), ERROR_SUCCESS);
    // Gone is in the backup and deleted afterwards, while Later and .later are made only after it.
    // The restore thus has to bring one key back and take two away.
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\R\\Gone", "g", "1"), ERROR_SUCCESS);
    const std::string backup = dir_.file("machine.backup");
    ASSERT_EQ(QuorvelRegBackupHive(HKEY_LOCAL_MACHINE, backup.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\R\\Gone"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\R", "v", "later"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Later", "w", "later"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".later", "", "later"), ERROR_SUCCESS);
    reset_service();
    // Kept to show further down that the restore wrote into the same file.
    struct stat before {};
    ASSERT_EQ(stat(machine_hive().c_str(), &before), 0);

    Child running = start_child([](int in, int out) -> std::string {
        // A handle to a key that the backup does not have, open across the restore.
        HKEY held = 0;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Later", 0, KEY_READ, &held) !=
                ERROR_SUCCESS ||
            get_string(HKEY_LOCAL_MACHINE, "Software\\R", "v") != "later") {
            return "cannot read before";
        }
        send_line(out, "ready");
        // Holds the child until the parent has restored; what the line says does not matter.
        read_line(in);
        char buffer[64] = {};
        DWORD size = sizeof buffer;
        send_line(out, number(RegQueryValueExA(held, "w", nullptr, nullptr,
                                               reinterpret_cast<BYTE*>(buffer), &size)));
        RegCloseKey(held);
        // The child does not call reset_service between the restore and these reads: it has to
        // notice the new content by itself.
        send_line(out, get_string(HKEY_LOCAL_MACHINE, "Software\\R", "v"));
        send_line(out, get_string(HKEY_LOCAL_MACHINE, "Software\\R\\Gone", "g"));
        send_line(out, get_string(HKEY_LOCAL_MACHINE, "Software\\Later", "w"));
        send_line(out, get_string(HKEY_CLASSES_ROOT, ".later", ""));
        return {};
    });
    ASSERT_EQ(read_line(running.from_child), "ready");
    ASSERT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, backup.c_str()), ERROR_SUCCESS);
    send_line(running.to_child, "read");
    // These replies must be read in the order the child sends them, the held handle first.
    EXPECT_EQ(read_line(running.from_child), number(ERROR_KEY_DELETED)) << "held handle";
    EXPECT_EQ(read_line(running.from_child), "backed up");
    EXPECT_EQ(read_line(running.from_child), "1");
    EXPECT_EQ(read_line(running.from_child), "<status 2>");
    EXPECT_EQ(read_line(running.from_child), "<status 2>");
    EXPECT_EQ(finish_child(running), "");

    struct stat after {};
    ASSERT_EQ(stat(machine_hive().c_str(), &after), 0);
    // The same inode means the hive was changed in place. Had a new file been renamed over it,
    // processes with the old one open would go on reading the old content.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The restored hive is written as any other; its classes root is still there.
    EXPECT_EQ(put_string(HKEY_CLASSES_ROOT, ".again", "", "yes"), ERROR_SUCCESS);
    EXPECT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\R\\Gone", "g", "2"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\R\\Gone", "g"), "2");
}

// One file that a restore must refuse: how to make it, and the status expected. The maker returns
// an empty string when it worked, so that a case that was never set up is not taken for a refusal.
struct NotAHive {
    const char* label;
    // Makes the file at path from a good backup at backup.
    std::string (*make)(const std::string& path, const std::string& backup);
    LONG status;
};

std::string garbage(const std::string& path, const std::string&) {
    write_file(path, std::string(8192, '\x5a'));
    return {};
}
// SQLite itself opens a file of no bytes as a valid empty database, so an open that succeeds is
// not enough to accept it.
std::string empty(const std::string& path, const std::string&) {
    write_file(path, "");
    return {};
}
// A sound SQLite database whose table shares its name with one in a hive: finding a keys table
// must not be enough.
std::string other_database(const std::string& path, const std::string&) {
    return sqlite_exec(path,
                       "PRAGMA journal_mode=WAL; CREATE TABLE keys(id INTEGER PRIMARY KEY,"
                       " parent, name, path, class, written); INSERT INTO keys VALUES(1, NULL,"
                       " x'', x'', NULL, NULL);");
}
// The start of the file, with its SQLite header, stays intact and only the end is missing. The
// backup must be longer than 4096 bytes, or the unsigned subtraction wraps and the whole file is
// written.
std::string truncated(const std::string& path, const std::string& backup) {
    const std::string bytes = read_file(backup);
    write_file(path, bytes.substr(0, bytes.size() - 4096));
    return {};
}
// Pages and rows stay sound, so only the layout number in user_version can give the file away.
std::string later_layout(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    return sqlite_exec(path, "PRAGMA user_version = 99;");
}
std::string without_root(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    return sqlite_exec(path, "DELETE FROM keys WHERE id = 1;");
}
// Removes SOFTWARE but leaves SOFTWARE\OTHER, whose parent row is then missing. The cast is needed
// because SQLite never finds text equal to a blob: without it no row would match and the file
// would stay a good hive.
std::string orphaned_keys(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    return sqlite_exec(path, "DELETE FROM keys WHERE path = CAST('SOFTWARE' AS BLOB);");
}
// Copied file by file from a live hive: what its WAL holds would be passed over.
std::string with_a_wal(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    // Not a real WAL, only bytes under that name: a file there is enough for the refusal.
    write_file(path + "-wal", std::string(4096, '\x01'));
    return {};
}
// Paths are stored in upper case; one in mixed case would not be found by a lookup with the folded
// path.
std::string unfolded_path(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    return sqlite_exec(path,
                       "UPDATE keys SET path = CAST('Software\\Other' AS BLOB)"
                       " WHERE path = CAST('SOFTWARE\\OTHER' AS BLOB);");
}
// 1000 has 1001 as its parent and the other way round. Each parent exists, so a search for missing
// parents finds nothing, but neither key leads up to the root and a walk upwards would never end.
std::string looping_parents(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    return sqlite_exec(path,
                       "INSERT INTO keys(id, parent, name, path) VALUES"
                       " (1000, 1001, CAST('A' AS BLOB), CAST('A' AS BLOB)),"
                       " (1001, 1000, CAST('B' AS BLOB), CAST('B' AS BLOB));");
}
// Code in the file: a view in place of a table the restore reads.
std::string values_as_a_view(const std::string& path, const std::string& backup) {
    write_file(path, read_file(backup));
    return sqlite_exec(
        path,
        "CREATE TABLE value_store AS SELECT * FROM value_heads; DROP TABLE value_heads;"
        " CREATE VIEW value_heads AS SELECT * FROM value_store;");
}
std::string directory(const std::string& path, const std::string&) {
    return mkdir(path.c_str(), 0755) == 0 ? "" : "mkdir";
}
// Succeeds without making anything, so the path stays free and the restore has to report a missing
// file, not a bad one.
std::string missing(const std::string&, const std::string&) {
    return {};
}

TEST_F(BackupTest, RestoreRefusesAFileThatIsNotAHiveAndChangesNothing) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Other", "v", "from the backup"),
              ERROR_SUCCESS);
    const std::string backup = dir_.file("good.backup");
    ASSERT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str()), ERROR_SUCCESS);
    // The hive and the backup now differ in this value, so reading it tells whose content is in
    // force.
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Other", "v", "current"), ERROR_SUCCESS);
    const std::vector<NotAHive> cases = {
        {"garbage", garbage, ERROR_BADDB},
        {"empty file", empty, ERROR_BADDB},
        {"another program's database", other_database, ERROR_BADDB},
        {"truncated backup", truncated, ERROR_BADDB},
        {"a later layout", later_layout, ERROR_BADDB},
        {"no root key", without_root, ERROR_BADDB},
        {"keys below a missing key", orphaned_keys, ERROR_BADDB},
        {"a hive with a WAL beside it", with_a_wal, ERROR_BADDB},
        {"a path not folded", unfolded_path, ERROR_BADDB},
        {"keys whose parents loop", looping_parents, ERROR_BADDB},
        {"values read through a view", values_as_a_view, ERROR_BADDB},
        {"a directory", directory, ERROR_BADDB},
        {"no such file", missing, ERROR_FILE_NOT_FOUND},
    };
    int index = 0;
    for (const NotAHive& c : cases) {
        const std::string path = dir_.file("case" + std::to_string(index++));
        ASSERT_EQ(c.make(path, backup), "") << c.label;
        // Taken after the maker has run, so that the comparison below covers only what the restore
        // did.
        const std::string bytes = read_file(path);
        EXPECT_EQ(QuorvelRegRestoreHive(HKEY_CURRENT_USER, path.c_str()), c.status) << c.label;
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Other", "v"), "current") << c.label;
        // Compared as a bool, so a failure does not print whole binary files.
        EXPECT_TRUE(read_file(path) == bytes) << c.label << ": the file was changed";
        // SQLite makes a -shm file when it opens a WAL database in the usual way; a refused file
        // must not get one.
        EXPECT_FALSE(file_exists(path + "-shm")) << c.label;
    }
    // The hive's own file is not a backup of it.
    EXPECT_EQ(QuorvelRegRestoreHive(HKEY_CURRENT_USER, user_hive().c_str()),
              ERROR_INVALID_PARAMETER);
    // The good backup is still accepted after all the refusals, which shows that the cases failed
    // for their own faults.
    EXPECT_EQ(QuorvelRegRestoreHive(HKEY_CURRENT_USER, backup.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Other", "v"), "from the backup");
}

// Row ids near the top of what SQLite holds: a restore either refuses such a file or leaves the
// hive able to make keys as before.
TEST_F(BackupTest, RestoreOfIdsNearTheLimitLeavesTheHiveWritable) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Other", "v", "from the backup"),
              ERROR_SUCCESS);
    const std::string backup = dir_.file("good.backup");
    ASSERT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str()), ERROR_SUCCESS);
    struct Case {
        const char* label;
        const char* sql;
    };
    // The largest 64-bit row id is 9223372036854775807: the first case is 807 below it and the
    // second 7 below, while 1e30 does not fit an integer at all. The second case changes
    // value_heads too, so that the value stays with its key.
    const std::vector<Case> cases = {
        {"highest removed id near the limit", "UPDATE hive SET top_removed = 9223372036854775000;"},
        {"a key id near the limit",
         "UPDATE keys SET id = 9223372036854775800 WHERE path = CAST('SOFTWARE\\OTHER' AS BLOB);"
         "UPDATE value_heads SET key = 9223372036854775800 WHERE fold = CAST('V' AS BLOB);"},
        {"highest removed id past the limit", "UPDATE hive SET top_removed = 1e30;"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir_.file("near" + std::to_string(index++));
        write_file(path, read_file(backup));
        ASSERT_EQ(sqlite_exec(path, c.sql), "");
        const LONG restored = QuorvelRegRestoreHive(HKEY_CURRENT_USER, path.c_str());
        EXPECT_TRUE(restored == ERROR_SUCCESS || restored == ERROR_BADDB) << restored;
        // index has already been raised, so the keys are Made1, Made2 and Made3. A new key each
        // time makes the hive give out a new id, which is where a number near the limit would do
        // harm.
        const std::string key = "Software\\Made" + std::to_string(index);
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, key.c_str(), "w", "after"), ERROR_SUCCESS);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, key.c_str(), "w"), "after");
        // Holds for both outcomes, because the hive and the backup have had the same value since
        // the start.
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Other", "v"), "from the backup");
    }
}

}  // namespace
}  // namespace quorvel::service::testing
