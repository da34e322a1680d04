// A writer of the read index killed at every write and sync point of its commits in turn
// (before its mark, inside SQLite's commit, between the commit and the index's change, while
// it builds a new index, in the checkpoint as it closes, before the index's stamp after it),
// storing values and removing a key with its values: a reader in a new
// process is never answered from the index with anything but what SQLite holds, every acknowledged
// value reads back, and the next write brings the index back into use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "durability_support.h"
#include "fault_points.h"
#include "hive_identity.h"
#include "hive_schema.h"
#include "quorvel_registry.h"
#include "read_index.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

constexpr int kNames = 3;
// A key with values of its own, removed in the last round.
constexpr const char* kLeafKey = "Software\\Durable\\Leaf";
constexpr const char* kLeafNames[] = {"L", ""};

std::string name_of(int i) {
    return "N" + std::to_string(i);
}

// The text QuorvelRegQueryValueAt gives, and whether the index gave it.
std::string read_at(const std::string& name, bool* from_index, const char* key = kDurableKey) {
    BYTE data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    LONG status = 0;
    *from_index =
        answer_from_read_index(HKEY_CURRENT_USER, key, name.c_str(), &type, data, &size, &status);
    size = sizeof data;
    status = QuorvelRegQueryValueAt(HKEY_CURRENT_USER, key, name.c_str(), &type, data, &size);
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    return std::string(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);
}

// In a new process: every name read by path as through a handle; then, after a write, the
// index answers again. Empty when all is well.
std::string check_readers(const Acknowledged& acknowledged, const InFlight& in_flight) {
    return run_in_child([&] {
        reset_service();
        std::string why;
        for (int i = 0; i < kNames; ++i) {
            bool from_index = false;
            const std::string by_path = read_at(name_of(i), &from_index);
            const std::string through_handle =
                get_string(HKEY_CURRENT_USER, kDurableKey, name_of(i).c_str());
            if (by_path != through_handle) {
                why += name_of(i) + " read by path as \"" + by_path + "\"" +
                       (from_index ? " from the index" : "") + ", through a handle as \"" +
                       through_handle + "\"; ";
            }
        }
        // The removed key's values: there, or gone, but alike both ways.
        for (const char* name : kLeafNames) {
            bool from_index = false;
            const std::string by_path = read_at(name, &from_index, kLeafKey);
            const std::string through_handle = get_string(HKEY_CURRENT_USER, kLeafKey, name);
            if (by_path != through_handle) {
                why += std::string(kLeafKey) + " / " + name + " read by path as \"" + by_path +
                       "\"" + (from_index ? " from the index" : "") + ", through a handle as \"" +
                       through_handle + "\"; ";
            }
        }
        for (const std::string& lost : lost_values(acknowledged, in_flight)) {
            why += "lost " + lost + "; ";
        }
        Acknowledged after;
        if (store(&after, name_of(0), "after the kill") != ERROR_SUCCESS) {
            return why + "no write works after the kill";
        }
        // A reader that found no index looks again after the interval.
        usleep(2 * 1000 * kHiveIdentityCheckInterval.count());
        bool from_index = false;
        if (read_at(name_of(0), &from_index) != "after the kill" || !from_index) {
            why += "the write after the kill is not read from the index; ";
        }
        // A build the kill cut short leaves nothing once the index has been built again.
        const std::string index =
            read_index_path(std::string(std::getenv("QUORVEL_REGISTRY_DIR")) + "/user.hive", false);
        const std::string folder = index.substr(0, index.find_last_of('/'));
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".new-") != std::string::npos) why += "left behind: " + name + "; ";
        }
        return why;
    });
}

TEST(ReadIndexCrashTest, AWriterKilledAtAnyPointLeavesReadersCorrect) {
    set_read_index_first_layout(kHiveSchemaVersion);
    int kills = 0;
    for (int point = 1; point <= 400; ++point) {
        SCOPED_TRACE("killed at point " + std::to_string(point));
        TempDir dir;
        const std::string index_dir = dir.file("index");
        ASSERT_EQ(mkdir(index_dir.c_str(), 0700), 0);
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", dir.path().c_str());
        ScopedEnv index("QUORVEL_READ_INDEX_DIR", index_dir.c_str());
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(report[0]);
            reset_service();
            Acknowledged ignored;
            for (int i = 0; i < kNames; ++i) store(&ignored, name_of(i), "first");
            for (const char* name : kLeafNames)
                put_string(HKEY_CURRENT_USER, kLeafKey, name, "leaf");
            arm_faults(FaultPlan{0, 0, point, false});
            // Changes in place, then one a change list cannot describe (a removed index), then
            // in place again, the leaf key's removal last.
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < kNames; ++i) {
                    const std::string value = "round " + std::to_string(round);
                    const std::string line = name_of(i) + "=" + value + "\n";
                    if (write(report[1], ("?" + line).data(), line.size() + 1) < 0) _exit(3);
                    if (store(&ignored, name_of(i), value) != ERROR_SUCCESS) _exit(2);
                    if (write(report[1], line.data(), line.size()) < 0) _exit(3);
                }
                if (round == 1) unlink(read_index_path(dir.file("user.hive"), false).c_str());
            }
            if (RegDeleteKeyA(HKEY_CURRENT_USER, kLeafKey) != ERROR_SUCCESS) _exit(2);
            // As the process ends: the checkpoint as its connection closes, and the index's
            // stamp after it.
            reset_service();
            _exit(0);
        }
        close(report[1]);
        std::string said;
        char buffer[1024];
        ssize_t got;
        while ((got = read(report[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
            if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
        }
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        Acknowledged acknowledged;
        for (int i = 0; i < kNames; ++i) acknowledged[name_of(i)] = "first";
        InFlight in_flight;
        std::size_t start = 0;
        for (std::size_t end; (end = said.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string line = said.substr(start, end - start);
            const std::size_t equals = line.find('=');
            if (line[0] == '?') {
                in_flight = {line.substr(1, equals - 1), line.substr(equals + 1)};
            } else {
                acknowledged[line.substr(0, equals)] = line.substr(equals + 1);
                in_flight = {};
            }
        }
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == kKilledSignal;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "the writer neither finished nor was killed";
        EXPECT_EQ(check_readers(acknowledged, in_flight), "");
        if (!killed) break;
        ++kills;
    }
    set_read_index_first_layout(kReadIndexFirstLayout);
    EXPECT_GT(kills, 10) << "the writes passed too few points to test anything";
}

}  // namespace
}  // namespace quorvel::service::testing
