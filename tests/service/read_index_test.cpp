// The read index: what it answers is what SQLite would answer, in this process and in others,
// after every kind of change, after a writer died inside its span, and whatever file lies at
// the index's name.
#include "read_index.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hive_identity.h"
#include "hive_listing_dump.h"
#include "hive_schema.h"
#include "indexed_registry_test.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"
#include "sqlite_handles.h"

namespace quorvel::service::testing {
namespace {

constexpr const char* kKey = "Software\\QIndex";

// The value as QuorvelRegQueryValueAt gives it ("<status N>" for a failure) and whether the
// index gave it.
struct Read {
    std::string text;
    bool from_index = false;
};

Read read_at(HKEY root, const char* path, const char* name) {
    BYTE data[4096];
    DWORD size = sizeof data;
    DWORD type = 0;
    LONG status = 0;
    Read read;
    read.from_index = answer_from_read_index(root, path, name, &type, data, &size, &status);
    size = sizeof data;
    status = QuorvelRegQueryValueAt(root, path, name, &type, data, &size);
    if (status != ERROR_SUCCESS) {
        read.text = "<status " + std::to_string(status) + ">";
    } else {
        read.text.assign(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);
    }
    return read;
}

// The value read through a handle, which never consults the index.
std::string read_through_sqlite(HKEY root, const char* path, const char* name) {
    return get_string(root, path, name);
}

// Maps the file at index for the hive file at hive_file, and looks at the hive's files as a
// process's reader does.
bool map_as_a_reader(ReadIndexReader& reader, const std::string& index, const FileIdentity& hive,
                     const std::string& hive_file) {
    if (!reader.map(index, hive)) return false;
    const std::uint64_t sequence = reader.sequence();
    reader.look_at_files(sequence, look_at_hive_files(hive_file).stamp);
    return true;
}

// What a reader that maps the file at index finds for a folded path and name: the value's
// bytes, or "<not mapped>" or "<miss>".
std::string find_in(const std::string& index, const FileIdentity& hive,
                    const std::string& hive_file, std::string_view path, std::string_view name) {
    ReadIndexReader reader;
    if (!map_as_a_reader(reader, index, hive, hive_file)) return "<not mapped>";
    BYTE data[kMaxIndexedValueBytes];
    DWORD type = 0;
    std::uint32_t size = 0;
    if (reader.find(path, name, &type, data, &size) != ReadIndexReader::Found::kValue) {
        return "<miss>";
    }
    return std::string(reinterpret_cast<const char*>(data), size);
}

class ReadIndexTest : public IndexedRegistryTest {
  protected:
    void expect_exact(const char* path, const char* name, const std::string& label) {
        const Read read = read_at(HKEY_CURRENT_USER, path, name);
        EXPECT_EQ(read.text, read_through_sqlite(HKEY_CURRENT_USER, path, name))
            << label << ": " << path << " / " << name
            << (read.from_index ? " (from the index)" : "");
    }
};

TEST_F(ReadIndexTest, CommittedValuesAreAnsweredFromTheIndex) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "Name", "first"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "Other", "second"), ERROR_SUCCESS);
    ASSERT_FALSE(index_file().empty());
    EXPECT_TRUE(file_exists(index_file()));
    // A new process's state: no connection, no mapping.
    reset_service();
    const Read read = read_at(HKEY_CURRENT_USER, "software\\QINDEX", "name");
    EXPECT_EQ(read.text, "first");
    EXPECT_TRUE(read.from_index);
    EXPECT_FALSE(read_at(HKEY_CURRENT_USER, kKey, "Missing").from_index)
        << "a miss is SQLite's to answer";
    EXPECT_FALSE(read_at(HKEY_CLASSES_ROOT, "x", "").from_index);
    EXPECT_FALSE(read_at(HKEY_USERS, ".DEFAULT", "").from_index);
}

TEST_F(ReadIndexTest, NoIndexWithoutATrustedFolderOrForAnEarlierLayout) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "Name", "v"), ERROR_SUCCESS);
    reset_service();
    ASSERT_TRUE(read_at(HKEY_CURRENT_USER, kKey, "Name").from_index);

    // A hive of a layout whose writers may not keep the index: it is not trusted.
    set_read_index_first_layout(kHiveSchemaVersion + 1);
    reset_service();
    EXPECT_FALSE(read_at(HKEY_CURRENT_USER, kKey, "Name").from_index);
    set_read_index_first_layout(kHiveSchemaVersion);

    // A folder others may write is no place for it.
    ASSERT_EQ(chmod(index_dir_.c_str(), 0777), 0);
    reset_service();
    EXPECT_TRUE(index_file().empty());
    EXPECT_FALSE(read_at(HKEY_CURRENT_USER, kKey, "Name").from_index);
    ASSERT_EQ(chmod(index_dir_.c_str(), 0700), 0);
}

// Every kind of change, each followed by reads of what it touched: never a value SQLite would
// not give.
TEST_F(ReadIndexTest, EveryKindOfChangeLeavesTheIndexExact) {
    const std::string sub = std::string(kKey) + "\\Sub";
    const std::string large(3000, 'L');
    const std::string backup = dir_.file("backup.hive");
    const struct {
        const char* label;
        std::function<void()> change;
    } steps[] = {
        {"a value stored", [&] { put_string(HKEY_CURRENT_USER, kKey, "A", "one"); }},
        {"stored again, changed", [&] { put_string(HKEY_CURRENT_USER, kKey, "A", "two"); }},
        {"stored again, unchanged", [&] { put_string(HKEY_CURRENT_USER, kKey, "A", "two"); }},
        {"grown past what is indexed", [&] { put_string(HKEY_CURRENT_USER, kKey, "A", large); }},
        {"small again", [&] { put_string(HKEY_CURRENT_USER, kKey, "A", "three"); }},
        {"a subkey and its value", [&] { put_string(HKEY_CURRENT_USER, sub.c_str(), "S", "s1"); }},
        {"a value removed",
         [&] {
             HKEY key = 0;
             RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key);
             RegDeleteValueA(key, "A");
             RegCloseKey(key);
         }},
        {"a key removed with its values", [&] { RegDeleteKeyA(HKEY_CURRENT_USER, sub.c_str()); }},
        {"the key made again, another value",
         [&] { put_string(HKEY_CURRENT_USER, sub.c_str(), "S", "s2"); }},
        {"a backup taken, then changed",
         [&] {
             QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str());
             put_string(HKEY_CURRENT_USER, kKey, "A", "after backup");
             put_string(HKEY_CURRENT_USER, sub.c_str(), "S", "after backup");
         }},
        {"the backup restored", [&] { QuorvelRegRestoreHive(HKEY_CURRENT_USER, backup.c_str()); }},
        {"a batch kept",
         [&] {
             QuorvelRegBeginBatch(HKEY_CURRENT_USER);
             put_string(HKEY_CURRENT_USER, kKey, "A", "batch");
             put_string(HKEY_CURRENT_USER, sub.c_str(), "S", "batch");
             QuorvelRegEndBatch(HKEY_CURRENT_USER, 1);
         }},
        {"a batch discarded",
         [&] {
             QuorvelRegBeginBatch(HKEY_CURRENT_USER);
             put_string(HKEY_CURRENT_USER, kKey, "A", "discarded");
             RegDeleteKeyA(HKEY_CURRENT_USER, sub.c_str());
             QuorvelRegEndBatch(HKEY_CURRENT_USER, 0);
         }},
        {"through the classes view",
         [&] {
             put_string(HKEY_CURRENT_USER, "Software\\Classes\\.qi", "", "user class");
             put_string(HKEY_CLASSES_ROOT, ".qi", "", "changed through HKCR");
         }},
    };
    const std::vector<std::pair<std::string, const char*>> probes = {
        {kKey, "A"}, {sub, "S"}, {"Software\\Classes\\.qi", ""}};
    for (const auto& step : steps) {
        step.change();
        for (const auto& probe : probes)
            expect_exact(probe.first.c_str(), probe.second, step.label);
        // And as a new process would read it.
        reset_service();
        for (const auto& probe : probes)
            expect_exact(probe.first.c_str(), probe.second, step.label);
    }
    EXPECT_TRUE(read_at(HKEY_CURRENT_USER, kKey, "A").from_index) << "the index is in use";
}

// A value is found by its key's path and its name together: pairs whose path and name would
// join to the same text are each their own value, and so are the hive roots' values, of the
// user's hive and the machine's; as kept up by each write and as built anew from the hive.
TEST_F(ReadIndexTest, EachValueIsFoundByItsKeysPathAndItsName) {
    // Only root reads the machine hive live, and so from its index.
    const bool machine = geteuid() == 0;
    const struct {
        HKEY root;
        const char* path;
        const char* name;
        const char* text;
    } kValues[] = {
        {HKEY_CURRENT_USER, "Software\\QIndex\\A", "B\\C", "key a, value b\\c"},
        {HKEY_CURRENT_USER, "Software\\QIndex\\A\\B", "C", "key a\\b, value c"},
        {HKEY_CURRENT_USER, "Software\\QIndex", "A\\B\\C", "key QIndex, value a\\b\\c"},
        {HKEY_CURRENT_USER, "Software\\QIndex\\A\\B\\C", "", "key a\\b\\c, default value"},
        {HKEY_CURRENT_USER, "", "QRoot", "the user hive's root"},
        {HKEY_CURRENT_USER, "", "", "the user hive root's default value"},
        {HKEY_LOCAL_MACHINE, "", "QRoot", "the machine hive's root"},
        {HKEY_LOCAL_MACHINE, "Software\\QIndex\\A", "B\\C", "the machine's key a, value b\\c"},
    };
    for (const auto& value : kValues) {
        if (value.root == HKEY_LOCAL_MACHINE && !machine) continue;
        ASSERT_EQ(put_string(value.root, value.path, value.name, value.text), ERROR_SUCCESS)
            << value.path << " / " << value.name;
    }
    for (const char* how : {"as written", "built anew"}) {
        if (std::string(how) == "built anew") {
            for (const std::string& index : {index_file(), read_index_path(machine_hive(), true)}) {
                ASSERT_EQ(unlink(index.c_str()) == 0 || !machine, true) << index;
            }
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "Build", "1"), ERROR_SUCCESS);
            if (machine) {
                ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, kKey, "Build", "1"), ERROR_SUCCESS);
            }
        }
        reset_service();
        for (const auto& value : kValues) {
            if (value.root == HKEY_LOCAL_MACHINE && !machine) continue;
            const Read read = read_at(value.root, value.path, value.name);
            EXPECT_EQ(read.text, value.text) << how << ": " << value.path << " / " << value.name;
            EXPECT_TRUE(read.from_index) << how << ": " << value.path << " / " << value.name;
        }
        EXPECT_FALSE(read_at(HKEY_CURRENT_USER, "Software\\QIndex\\A\\B\\C", "D").from_index);
        EXPECT_FALSE(read_at(HKEY_CURRENT_USER, "Software\\QIndex\\A\\B", "C\\").from_index);
    }
}

// A key removed takes its values out of the index, which is changed in place: none of them is
// answered from it afterwards, nor once a key is made again at that path with other values.
TEST_F(ReadIndexTest, ARemovedKeysValuesAreNeverAnsweredFromTheIndex) {
    const std::string gone = std::string(kKey) + "\\Gone";
    const std::string classes_key = "Software\\Classes\\.qgone";
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "Kept", "kept"), ERROR_SUCCESS);
    for (const char* name : {"X", "Y", ""}) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, gone.c_str(), name, std::string("old ") + name),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, classes_key.c_str(), "", "a class"), ERROR_SUCCESS);
    reset_service();
    ASSERT_TRUE(read_at(HKEY_CURRENT_USER, gone.c_str(), "X").from_index);
    ASSERT_TRUE(read_at(HKEY_CURRENT_USER, classes_key.c_str(), "").from_index);
    const FileIdentity index = identity_at(index_file());

    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, gone.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ".qgone"), ERROR_SUCCESS);
    const std::string removed = "<status " + std::to_string(ERROR_FILE_NOT_FOUND) + ">";
    const struct {
        const char* step;
        std::string path;
        const char* name;
        std::string text;  // empty: not there
    } kReads[] = {
        {"removed", gone, "X", ""},
        {"removed", gone, "Y", ""},
        {"removed", gone, "", ""},
        {"removed through the classes view", classes_key, "", ""},
        {"removed", kKey, "Kept", "kept"},
        {"made again", gone, "X", ""},
        {"made again", gone, "Y", "new y"},
        {"made again", gone, "Z", "new z"},
        {"made again", gone, "", ""},
        {"made again", kKey, "Kept", "kept"},
    };
    std::string step;
    for (const auto& read : kReads) {
        if (step != read.step && std::string(read.step) == "made again") {
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, gone.c_str(), "Z", "new z"), ERROR_SUCCESS);
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, gone.c_str(), "Y", "new y"), ERROR_SUCCESS);
        }
        step = read.step;
        // In this process, and as a new process reads it.
        for (const bool fresh : {false, true}) {
            if (fresh) reset_service();
            const Read got = read_at(HKEY_CURRENT_USER, read.path.c_str(), read.name);
            EXPECT_EQ(got.text, read.text.empty() ? removed : read.text)
                << read.step << ": " << read.path << " / " << read.name;
            EXPECT_EQ(got.from_index, !read.text.empty())
                << read.step << ": " << read.path << " / " << read.name;
        }
    }
    EXPECT_EQ(identity_at(index_file()), index) << "the index was built anew, not changed";
}

// An operation that cannot say all it changed asks for the index to be built anew before the
// commit marks the index: the commit then builds it from the hive, whatever its list says.
TEST_F(ReadIndexTest, ARebuildAskedForBeforeTheCommitBuildsTheIndexAnew) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "stored"), ERROR_SUCCESS);
    const std::string index = index_file();
    const FileIdentity before = identity_at(index);
    const FileIdentity hive = identity_at(user_hive());
    ReadIndexWriter writer;
    writer.stamp_files_of(user_hive());
    writer.forget_changes();
    writer.describe();
    writer.rebuild_needed();
    ASSERT_EQ(writer.begin(index, hive, kHiveSchemaVersion), ERROR_SUCCESS);
    ReadIndexWriter::Contents contents;
    contents.scan = [](const auto& value) {
        value("SOFTWARE\\QINDEX", "A", REG_SZ, std::string_view("built", 6));
        return true;
    };
    writer.finish(true, contents);
    EXPECT_NE(identity_at(index), before);
    EXPECT_EQ(find_in(index, hive, user_hive(), "SOFTWARE\\QINDEX", "A"), std::string("built", 6));
}

// An index of the format before this one, left at the index's name by a process of an earlier
// release (or by this one before an update): never believed, and replaced by the first writer,
// which marks it retired for the readers of that release that still map it.
TEST_F(ReadIndexTest, AnIndexOfAnEarlierFormatIsNeverBelievedAndIsReplaced) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "stored"), ERROR_SUCCESS);
    const std::string index = index_file();
    const FileIdentity hive = identity_at(user_hive());
    const std::string sound = read_file(index);
    std::string earlier = sound;
    const std::uint32_t earlier_format = 2;
    std::memcpy(&earlier[8], &earlier_format, sizeof earlier_format);
    seal_read_index_header(reinterpret_cast<unsigned char*>(&earlier[0]));
    write_file(index, earlier, 0600);
    const std::string kept = dir_.file("earlier.index");
    ASSERT_EQ(link(index.c_str(), kept.c_str()), 0);
    EXPECT_EQ(find_in(index, hive, user_hive(), "SOFTWARE\\QINDEX", "A"), "<not mapped>");
    reset_service();
    Read read = read_at(HKEY_CURRENT_USER, kKey, "A");
    EXPECT_EQ(read.text, "stored");
    EXPECT_FALSE(read.from_index);

    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "written"), ERROR_SUCCESS);
    EXPECT_NE(identity_at(index), identity_at(kept)) << "the earlier file is still in place";
    EXPECT_EQ(read_file(index).substr(0, 12), sound.substr(0, 12)) << "the current format";
    std::uint32_t retired = 0;
    std::memcpy(&retired, &read_file(kept)[72], sizeof retired);
    EXPECT_EQ(retired, 1u);
    // A reader that found no index looks again after the interval.
    usleep(2 * 1000 * kHiveIdentityCheckInterval.count());
    read = read_at(HKEY_CURRENT_USER, kKey, "A");
    EXPECT_EQ(read.text, "written");
    EXPECT_TRUE(read.from_index);
}

// Random stores, removals of values and of keys, over a few keys nested in one another (and the
// hive's root) and names that share their text with paths, each spelled in any case: after every
// change, what a read by path gives is what SQLite holds, and the index answers most reads.
TEST_F(ReadIndexTest, RandomChangesLeaveEveryAnswerExact) {
    const std::vector<std::string> keys = {kKey,
                                           std::string(kKey) + "\\A",
                                           std::string(kKey) + "\\A\\B",
                                           std::string(kKey) + "\\B",
                                           "Software",
                                           ""};
    const std::vector<std::string> names = {"", "A", "B", "A\\B", "B\\", "\\A"};
    std::mt19937 random(20261221);
    auto pick = [&](const std::vector<std::string>& from) {
        std::string text = from[random() % from.size()];
        // The same key or value in another case.
        for (char& c : text) {
            if (random() % 2 == 0)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return text;
    };
    // An index to map from the first read on.
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "first"), ERROR_SUCCESS);
    reset_service();
    int answered = 0;
    for (int step = 0; step < 300; ++step) {
        const std::string key = pick(keys);
        const std::string name = pick(names);
        const std::string label = "step " + std::to_string(step);
        switch (random() % 6) {
            case 0:
                RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());  // refused while it has subkeys
                break;
            case 1: {
                HKEY handle = 0;
                if (RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, &handle) ==
                    ERROR_SUCCESS) {
                    RegDeleteValueA(handle, name.c_str());
                    RegCloseKey(handle);
                }
                break;
            }
            case 2:
                // Too large for the index.
                ASSERT_EQ(put_string(HKEY_CURRENT_USER, key.c_str(), name.c_str(),
                                     std::string(1000, 'L')),
                          ERROR_SUCCESS);
                break;
            default:
                ASSERT_EQ(put_string(HKEY_CURRENT_USER, key.c_str(), name.c_str(),
                                     key + " / " + name + " at " + label),
                          ERROR_SUCCESS);
        }
        for (int probe = 0; probe < 4; ++probe) {
            const std::string read_key = pick(keys);
            const std::string read_name = pick(names);
            expect_exact(read_key.c_str(), read_name.c_str(), label);
            answered += read_at(HKEY_CURRENT_USER, read_key.c_str(), read_name.c_str()).from_index;
        }
    }
    EXPECT_GT(answered, 300) << "the index answered too few of 1,200 reads";
}

TEST_F(ReadIndexTest, ABatchOpenOnTheThreadIsReadFromTheBatch) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "before"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "inside"), ERROR_SUCCESS);
    EXPECT_EQ(read_at(HKEY_CURRENT_USER, kKey, "A").text, "inside");
    // Another process sees the hive as it was.
    EXPECT_EQ(run_in_child([] {
                  reset_service();
                  const Read read = read_at(HKEY_CURRENT_USER, kKey, "A");
                  return read.text == "before" ? "" : "read " + read.text;
              }),
              "");
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    EXPECT_EQ(read_at(HKEY_CURRENT_USER, kKey, "A").text, "inside");
}

// Lock step with a reader in another process: after each acknowledged write, the reader's next
// read gives it.
TEST_F(ReadIndexTest, AReaderInAnotherProcessSeesEveryCommitAtOnce) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "N", "0"), ERROR_SUCCESS);
    Child child = start_child([](int from_parent, int to_parent) -> std::string {
        reset_service();
        int from_index = 0;
        for (;;) {
            const std::string expected = read_line(from_parent);
            if (expected == "done") break;
            const Read read = read_at(HKEY_CURRENT_USER, kKey, "N");
            if (read.text != expected) return "read " + read.text + " after " + expected;
            from_index += read.from_index ? 1 : 0;
            send_line(to_parent, "ok");
        }
        return from_index > 0 ? "" : "the index answered none of the reads";
    });
    for (int i = 1; i <= 40; ++i) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "N", std::to_string(i)), ERROR_SUCCESS);
        send_line(child.to_child, std::to_string(i));
        ASSERT_EQ(read_line(child.from_child), "ok");
    }
    send_line(child.to_child, "done");
    EXPECT_EQ(finish_child(child), "");
}

// Readers in another process while the writer commits: a read that starts after a commit was
// acknowledged gives that commit or a later one, never an earlier one, never a mix.
TEST_F(ReadIndexTest, ReadsDuringCommitsNeverGoBackBehindAnAcknowledgedOne) {
    auto* acknowledged = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>),
                                                             PROT_READ | PROT_WRITE,
                                                             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(acknowledged, MAP_FAILED);
    new (acknowledged) std::atomic<int>(-1);
    constexpr int kCommits = 150;
    // Writer and reader are both children of a process that has not used the service, so that
    // neither is forked from a process with threads of the service's running.
    Child writer = start_child([&](int, int) -> std::string {
        for (int i = 0; i <= kCommits; ++i) {
            if (put_string(HKEY_CURRENT_USER, kKey, "N", std::to_string(i)) != ERROR_SUCCESS) {
                return "write " + std::to_string(i) + " failed";
            }
            acknowledged->store(i, std::memory_order_release);
        }
        return "";
    });
    Child reader = start_child([&](int, int) -> std::string {
        int reads = 0;
        int from_index = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const int before = acknowledged->load(std::memory_order_acquire);
            if (std::chrono::steady_clock::now() > give_up) return "the writer never finished";
            if (before < 0) continue;
            const Read read = read_at(HKEY_CURRENT_USER, kKey, "N");
            const int seen = std::atoi(read.text.c_str());
            if (read.text != std::to_string(seen)) return "read \"" + read.text + "\"";
            if (seen < before) {
                return "read " + read.text + " after " + std::to_string(before) +
                       " was acknowledged";
            }
            ++reads;
            from_index += read.from_index ? 1 : 0;
            if (before == kCommits) break;
        }
        // While a commit syncs, the index is marked as changing and reads go to SQLite; between
        // commits the index answers.
        return from_index > 0 ? "" : "the index answered none of " + std::to_string(reads);
    });
    EXPECT_EQ(finish_child(writer), "");
    EXPECT_EQ(finish_child(reader), "");
    munmap(acknowledged, sizeof(std::atomic<int>));
}

// A writer that died between marking the index and ending its change leaves it untrusted; the
// next writer builds it anew.
TEST_F(ReadIndexTest, AWriterThatDiedInsideItsChangeLeavesTheIndexUntrusted) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "old"), ERROR_SUCCESS);
    reset_service();
    ASSERT_TRUE(read_at(HKEY_CURRENT_USER, kKey, "A").from_index);
    const std::string index = index_file();
    const FileIdentity hive = identity_at(user_hive());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Marked, and then the process is gone before it could end its change.
        ReadIndexWriter writer;
        if (writer.begin(index, hive, kHiveSchemaVersion) != ERROR_SUCCESS) _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(read_at(HKEY_CURRENT_USER, kKey, "A").from_index);
    EXPECT_EQ(read_at(HKEY_CURRENT_USER, kKey, "A").text, "old");

    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "B", "new"), ERROR_SUCCESS);
    for (const char* name : {"A", "B"}) {
        const Read read = read_at(HKEY_CURRENT_USER, kKey, name);
        EXPECT_TRUE(read.from_index) << name;
        EXPECT_EQ(read.text, read_through_sqlite(HKEY_CURRENT_USER, kKey, name));
    }
}

// A file at the index's name that is not a sound index of this hive, made from a sound one by
// each corruption: mapping and searching it never crashes and never gives a wrong value.
TEST_F(ReadIndexTest, DamagedOrForeignIndexFilesAreNeverBelieved) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, ("V" + std::to_string(i)).c_str(),
                             "value " + std::to_string(i)),
                  ERROR_SUCCESS);
    }
    const std::string index = index_file();
    const std::string sound = read_file(index);
    const FileIdentity hive = identity_at(user_hive());
    ASSERT_GT(sound.size(), 4096u);

    auto search_all = [&](const std::string& label) {
        ReadIndexReader reader;
        if (!map_as_a_reader(reader, index, hive, user_hive())) return;
        for (int i = 0; i < 20; ++i) {
            const std::string name = "V" + std::to_string(i);
            BYTE data[kMaxIndexedValueBytes];
            DWORD type = 0;
            std::uint32_t size = 0;
            const std::string folded_name = "V" + std::to_string(i);
            if (reader.find("SOFTWARE\\QINDEX", folded_name, &type, data, &size) ==
                ReadIndexReader::Found::kValue) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size),
                          std::string("value " + std::to_string(i)) + '\0')
                    << label;
                EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << label;
            }
        }
    };
    // The sound file is found, so that the corruptions below are what makes a miss.
    ASSERT_EQ(find_in(index, hive, user_hive(), "SOFTWARE\\QINDEX", "V3"),
              std::string("value 3", 8));
    auto with_word = [&](std::size_t offset, std::uint64_t word) {
        std::string bytes = sound;
        std::memcpy(&bytes[offset], &word, sizeof word);
        return bytes;
    };
    // The header's check made to match, so that the changed number is what is refused.
    auto sealed = [](std::string bytes) {
        seal_read_index_header(reinterpret_cast<unsigned char*>(&bytes[0]));
        return bytes;
    };
    std::uint32_t format = 0;
    std::memcpy(&format, &sound[8], sizeof format);
    std::uint32_t buckets = 0;
    std::memcpy(&buckets, &sound[12], sizeof buckets);
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut inside the header", sound.substr(0, 100)},
        {"cut inside the buckets", sound.substr(0, 128 + 8 * (buckets / 2))},
        {"cut inside the heap", sound.substr(0, sound.size() / 2 + 1)},
        {"grown", sound + std::string(4096, '\0')},
        {"another magic", with_word(0, 0x0102030405060708ull)},
        {"a bucket count that is no power of two",
         sealed(with_word(8, std::uint64_t{0x301} << 32 | format))},
        {"a heap past the end", sealed(with_word(40, 1ull << 40))},
        {"a length that is not the file's", sealed(with_word(16, sound.size() + 8))},
        {"a header check that does not match", with_word(48, kHiveSchemaVersion + 1)},
        {"odd", with_word(64, 7)},
        {"retired", with_word(72, 1)},
        {"all zero", std::string(sound.size(), '\0')},
        {"all ones", std::string(sound.size(), '\xFF')},
    };
    for (const auto& c : cases) {
        write_file(index, c.bytes, 0600);
        search_all(c.label);
    }
    // Every bucket pointing somewhere it should not: past the end, into the header, into
    // the buckets, at an odd place, at another entry. A bucket keeps its entry's hash bits
    // above the offset (the low 34 bits): they are kept, so that the entry is looked at.
    std::mt19937 random(20261221);
    constexpr std::uint64_t kOffsetBits = (std::uint64_t{1} << 34) - 1;
    for (std::uint64_t target :
         {kOffsetBits & ~std::uint64_t{7}, std::uint64_t{64}, std::uint64_t{136},
          std::uint64_t{128 + 8 * buckets + 3}, std::uint64_t{128 + 8 * buckets}}) {
        std::string bytes = sound;
        for (std::uint32_t b = 0; b < buckets; ++b) {
            std::uint64_t word = 0;
            std::memcpy(&word, &bytes[128 + 8 * b], sizeof word);
            if (word <= 1) continue;
            word = (word & ~kOffsetBits) | target;
            std::memcpy(&bytes[128 + 8 * b], &word, sizeof word);
        }
        write_file(index, bytes, 0600);
        search_all("buckets pointing at " + std::to_string(target));
    }
    // Bytes flipped anywhere, a few at a time.
    for (int round = 0; round < 300; ++round) {
        std::string bytes = sound;
        for (int flip = 0; flip < 4; ++flip) {
            bytes[random() % bytes.size()] ^= static_cast<char>(1u << (random() % 8));
        }
        write_file(index, bytes, 0600);
        search_all("flipped bytes, round " + std::to_string(round));
    }
    // Not ours to trust: another hive's, writable by others, a link.
    write_file(index, sound, 0600);
    {
        ReadIndexReader reader;
        EXPECT_FALSE(reader.map(index, identity_at(dir_.path()))) << "another file's index";
    }
    ASSERT_EQ(chmod(index.c_str(), 0666), 0);
    {
        ReadIndexReader reader;
        EXPECT_FALSE(reader.map(index, hive)) << "a file others may write";
    }
    ASSERT_EQ(chmod(index.c_str(), 0600), 0);
    const std::string elsewhere = dir_.file("elsewhere.index");
    ASSERT_EQ(rename(index.c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), index.c_str()), 0);
    {
        ReadIndexReader reader;
        EXPECT_FALSE(reader.map(index, hive)) << "a link";
    }
    ASSERT_EQ(unlink(index.c_str()), 0);

    // And the service, finding a file it cannot use at the name, answers from SQLite and
    // puts a sound index in its place at the next write.
    write_file(index, std::string(sound.size(), '\xFF'), 0600);
    reset_service();
    EXPECT_EQ(read_at(HKEY_CURRENT_USER, kKey, "V1").text, "value 1");
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V1", "again"), ERROR_SUCCESS);
    // A reader that found no index looks again after the interval.
    usleep(2 * 1000 * kHiveIdentityCheckInterval.count());
    const Read read = read_at(HKEY_CURRENT_USER, kKey, "V1");
    EXPECT_TRUE(read.from_index);
    EXPECT_EQ(read.text, "again");
}

TEST_F(ReadIndexTest, AHiveReplacedAtItsPathIsNotReadFromTheOldIndex) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "kept in the backup"), ERROR_SUCCESS);
    const std::string backup = dir_.file("backup.hive");
    ASSERT_EQ(QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "A", "in the live hive"), ERROR_SUCCESS);
    ASSERT_TRUE(read_at(HKEY_CURRENT_USER, kKey, "A").from_index);
    ASSERT_EQ(rename(backup.c_str(), user_hive().c_str()), 0);
    for (const char* suffix : {"-wal", "-shm"}) unlink((user_hive() + suffix).c_str());
    // Within the time any reader takes to notice a replaced hive.
    usleep(2 * 1000 * kHiveIdentityCheckInterval.count());
    EXPECT_EQ(read_at(HKEY_CURRENT_USER, kKey, "A").text, "kept in the backup");
}

// Commits by writers that keep no index of the hive, each made after the value was read from
// the index: every read by path that starts once the readers' next look at the hive is due
// (kHiveIdentityCheckInterval) gives what SQLite holds, and the release before, which took
// the hive for one of its own when it opened it and checks its layout no more, gets an error
// instead of writing or reading.
class UnindexedWriterTest : public ReadIndexTest {
  public:
    void TearDown() override {
        if (old_release_ != nullptr) sqlite3_close_v2(old_release_);
        if (!user_.empty()) {
            const std::string remove = "userdel " + user_ + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(remove.c_str()), 0) << "userdel " << user_;
        }
        ReadIndexTest::TearDown();
    }

    // Before this release first writes the hive: a hive of layout 3 with the value in it, held
    // open by the release before with its statements for the value prepared.
    std::string open_as_the_release_before() {
        install_layout3_fixtures(machine_hive(), user_hive());
        if (sqlite3_open_v2(user_hive().c_str(), &old_release_, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK) {
            return "cannot open the hive";
        }
        sqlite3_busy_timeout(old_release_, 5000);
        if (sqlite3_exec(old_release_,
                         "INSERT INTO keys(id, parent, name, path) VALUES(100, 2,"
                         " CAST('QIndex' AS BLOB), CAST('SOFTWARE\\QINDEX' AS BLOB));"
                         "INSERT INTO value_rows(key, fold, name, type, size, data)"
                         " VALUES(100, CAST('V' AS BLOB), CAST('v' AS BLOB), 1, 4, x'6f6c6400')",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            return sqlite3_errmsg(old_release_);
        }
        const char* const kStatements[] = {
            "UPDATE value_rows SET data = CAST(?1 AS BLOB) || x'00', size = length(?1) + 1"
            " WHERE fold = CAST('V' AS BLOB) AND key ="
            " (SELECT id FROM keys WHERE path = CAST('SOFTWARE\\QINDEX' AS BLOB))",
            "SELECT data FROM value_rows WHERE key = 100 AND fold = CAST('V' AS BLOB)"};
        for (int i = 0; i < 2; ++i) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(old_release_, kStatements[i], -1, &raw, nullptr) != SQLITE_OK) {
                return sqlite3_errmsg(old_release_);
            }
            old_statements_[i].reset(raw);
        }
        return "";
    }
    // What the release before's next write and read of the value gave.
    std::string store_as_the_release_before(const std::string& text) {
        sqlite3_stmt* update = old_statements_[0].get();
        sqlite3_bind_text(update, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        const int wrote = sqlite3_step(update);
        const int changes = sqlite3_changes(old_release_);
        const int read = sqlite3_step(old_statements_[1].get());
        if (wrote == SQLITE_DONE && changes == 1) return "stored";
        return std::string("refused") + (read == SQLITE_ROW ? ", but read" : "");
    }

    // A user of the machine hive's group, who may write it once it is group-writable, and
    // whom no index folder is kept for.
    std::string store_as_another_user(const std::string& text) {
        user_ = "qvgd" + std::to_string(getpid() % 1000000);
        const std::string add =
            "useradd --no-create-home --shell /usr/sbin/nologin " + user_ + " >/dev/null 2>&1";
        const int added = std::system(add.c_str());
        const passwd* entry = getpwnam(user_.c_str());
        if (entry == nullptr) user_.clear();
        if (added != 0 || entry == nullptr) return "useradd failed";
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        for (const std::string& path :
             {dir_.path(), machine_hive(), machine_hive() + "-wal", machine_hive() + "-shm"}) {
            if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
                chmod(path.c_str(), path == dir_.path() ? 0750 : 0660) != 0) {
                return "cannot share " + path;
            }
        }
        const std::string outcome = run_in_child([&] {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                return std::string("cannot become the user");
            }
            reset_service();
            const LONG status = put_string(HKEY_LOCAL_MACHINE, kKey, "v", text);
            return status == ERROR_SUCCESS ? std::string() : "status " + std::to_string(status);
        });
        return outcome.empty() ? "stored" : outcome;
    }

    // The index's folder removed (the runtime folder at logout) while this process maps the
    // index; a writer then finds no folder and keeps none.
    std::string store_after_the_folder_went(const std::string& text) {
        std::filesystem::remove_all(index_dir_);
        const std::string outcome = run_in_child([&] {
            reset_service();
            return put_string(HKEY_CURRENT_USER, kKey, "v", text) == ERROR_SUCCESS
                       ? std::string()
                       : std::string("the write failed");
        });
        return outcome.empty() ? "stored" : outcome;
    }

  protected:
    sqlite3* old_release_ = nullptr;
    Statement old_statements_[2];
    std::string user_;
};

TEST_F(UnindexedWriterTest, ACommitByAWriterThatKeepsNoIndexIsNeverHiddenByIt) {
    using Test = UnindexedWriterTest;
    const struct {
        const char* writer;
        HKEY root;
        bool needs_root;
        std::string (Test::*before)();
        std::string (Test::*store)(const std::string& text);
        const char* outcome;
    } kWriters[] = {
        {"the release before, holding the hive open across the step to this layout",
         HKEY_CURRENT_USER, false, &Test::open_as_the_release_before,
         &Test::store_as_the_release_before, "refused"},
        {"another user, the machine hive writable by its group", HKEY_LOCAL_MACHINE, true, nullptr,
         &Test::store_as_another_user, "stored"},
        {"a process of this release, the index's folder gone", HKEY_CURRENT_USER, false, nullptr,
         &Test::store_after_the_folder_went, "stored"},
    };
    for (const auto& writer : kWriters) {
        SCOPED_TRACE(writer.writer);
        if (writer.needs_root && geteuid() != 0) continue;
        if (writer.before != nullptr) {
            ASSERT_EQ((this->*writer.before)(), "");
        }
        ASSERT_EQ(put_string(writer.root, kKey, "v", "indexed"), ERROR_SUCCESS);
        ASSERT_TRUE(read_at(writer.root, kKey, "v").from_index);
        ASSERT_EQ((this->*writer.store)("stored elsewhere"), writer.outcome);
        std::this_thread::sleep_for(kHiveIdentityCheckInterval + std::chrono::milliseconds(20));
        const std::string stored =
            std::string(writer.outcome) == "stored" ? "stored elsewhere" : "indexed";
        EXPECT_EQ(read_through_sqlite(writer.root, kKey, "v"), stored);
        EXPECT_EQ(read_at(writer.root, kKey, "v").text, stored);
        // The next row starts from no hive, no index and no other user.
        reset_service();
        std::filesystem::remove_all(dir_.path() + "/index");
        ASSERT_EQ(mkdir(index_dir_.c_str(), 0700), 0);
        for (const std::string& hive : {user_hive(), machine_hive()}) {
            for (const char* suffix : {"", "-wal", "-shm"}) unlink((hive + suffix).c_str());
        }
        chmod(dir_.path().c_str(), 0700);
    }
}

}  // namespace
}  // namespace quorvel::service::testing
