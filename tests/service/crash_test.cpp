// Kills at every write and sync point in turn, as SQLite's own crash tests do: a child process
// stops itself at the Nth point of a stream of writes, of a checkpoint, of hive creation or of
// taking a hive of layout 3 or 4 up, telling its parent each value the service acknowledged; a new
// process then finds every acknowledged value, and the service refuses no hive that SQLite's
// quick_check accepts. The power-loss runs also drop, at the kill, every write not yet synced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "durability_support.h"
#include "fault_points.h"
#include "hive_listing_dump.h"
#include "hive_schema.h"
#include "platform/native/registry_key.h"
#include "service_control.h"
#include "service_test_support.h"
#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

// Reports each acknowledged value to the parent, one "name=value" line each.
class Reporter {
  public:
    explicit Reporter(int fd) : fd_(fd) {}
    // "?name=value" before the write, "name=value" once it is acknowledged.
    bool store(const std::string& name, const std::string& value) {
        Acknowledged ignored;
        if (!say("?" + name + "=" + value)) return false;
        if (testing::store(&ignored, name, value) != ERROR_SUCCESS) return false;
        return say(name + "=" + value);
    }

  private:
    bool say(const std::string& text) {
        const std::string line = text + "\n";
        return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    int fd_;
};

struct CrashScenario {
    const char* name;
    // Runs unfaulted in a process of its own, leaving the state each kill starts from.
    std::function<void(Reporter&)> setup;
    // Runs with the kill armed.
    std::function<void(Reporter&)> run;
    // Where the file system has no nameless files: hive creation under a temporary name.
    bool without_nameless_files = false;
    // What else a kill must leave (given the registry folder and a scratch folder), checked
    // before a new process uses the hive; empty when all is well.
    std::function<std::string(const std::string&, const std::string&)> left_whole = nullptr;
};

// QUORVEL_CRASH_SCALE=N makes the fixtures N times as large (scripts/run-crash-soak.sh).
int scale() {
    const char* value = std::getenv("QUORVEL_CRASH_SCALE");
    const int parsed = value != nullptr ? std::atoi(value) : 1;
    return parsed > 0 ? parsed : 1;
}

enum class Ending { kKilled, kFinished, kOther };

// Forks a child that runs body with the plan armed and collects what it reported.
Ending run_child(const FaultPlan& plan, bool without_nameless_files,
                 const std::function<void(Reporter&)>& body, Acknowledged* acknowledged,
                 InFlight* in_flight = nullptr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        close(pipe_fds[0]);
        reset_service();
        arm_faults(plan);
        if (without_nameless_files) {
            system_calls().open = [](const char* path, int flags, mode_t mode) {
                if ((flags & O_TMPFILE) == O_TMPFILE) {
                    errno = EOPNOTSUPP;
                    return -1;
                }
                return ::open(path, flags, mode);
            };
        }
        Reporter reporter(pipe_fds[1]);
        body(reporter);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string said;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::size_t start = 0;
    for (std::size_t end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = said.substr(start, end - start);
        const std::size_t equals = line.find('=');
        if (line[0] == '?') {
            if (in_flight != nullptr)
                *in_flight = {line.substr(1, equals - 1), line.substr(equals + 1)};
        } else {
            (*acknowledged)[line.substr(0, equals)] = line.substr(equals + 1);
            if (in_flight != nullptr) *in_flight = {};
        }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == kKilledSignal) return Ending::kKilled;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ending::kFinished;
    return Ending::kOther;
}

struct Tally {
    int kill_points = 0;
    int acknowledged = 0;
    int lost = 0;
};

// After a kill: what a new process finds. Empty when all is well.
std::string check_after_kill(const std::string& directory, const std::string& scratch,
                             const Acknowledged& acknowledged, const InFlight& in_flight,
                             bool without_nameless_files, int* lost) {
    std::string why;
    const std::string hive = directory + "/user.hive";
    const bool hive_exists = std::filesystem::exists(hive);
    std::string verdict = hive_exists ? sqlite_quick_check(hive, scratch) : "ok";
    if (verdict != "ok") why += "SQLite finds the hive damaged: " + verdict + "; ";
    // Nameless files leave nothing at any point; named ones are removed by the next maker.
    if (!without_nameless_files && !temporary_files(directory).empty()) {
        why += "temporary files left: " + temporary_files(directory)[0] + "; ";
    }
    ScopedEnv env("QUORVEL_REGISTRY_DIR", directory.c_str());
    const std::string found = run_in_child([&] {
        reset_service();
        std::string missing;
        const std::vector<std::string> gone = lost_values(acknowledged, in_flight);
        for (const std::string& value : gone) missing += "lost " + value + "; ";
        Acknowledged after;
        if (store(&after, "after", "a write after the kill") != ERROR_SUCCESS) {
            missing += "no write works after the kill; ";
        }
        return missing;
    });
    why += found;
    for (std::size_t at = found.find("lost "); at != std::string::npos;
         at = found.find("lost ", at + 1)) {
        ++*lost;
    }
    if (!temporary_files(directory).empty()) {
        why += "temporary files left after the next use: " + temporary_files(directory)[0];
    }
    return why;
}

void kill_at_every_point(const CrashScenario& scenario, bool power_loss, Tally* tally) {
    const int kMaxPoints = 2000 * scale();
    TempDir base;
    Acknowledged before;
    {
        ScopedEnv env("QUORVEL_REGISTRY_DIR", base.path().c_str());
        ASSERT_EQ(run_child(FaultPlan{}, false, scenario.setup, &before), Ending::kFinished);
    }
    for (int point = 1; point <= kMaxPoints; ++point) {
        SCOPED_TRACE(std::string(scenario.name) + (power_loss ? ", power lost" : ", killed") +
                     " at point " + std::to_string(point));
        TempDir run;
        copy_folder(base.path(), run.path());
        Acknowledged acknowledged = before;
        InFlight in_flight;
        Ending ending;
        {
            ScopedEnv env("QUORVEL_REGISTRY_DIR", run.path().c_str());
            ending = run_child(FaultPlan{0, 0, point, power_loss}, scenario.without_nameless_files,
                               scenario.run, &acknowledged, &in_flight);
        }
        ASSERT_NE(ending, Ending::kOther) << "the child neither finished nor was killed";
        if (ending == Ending::kKilled) ++tally->kill_points;
        tally->acknowledged += static_cast<int>(acknowledged.size());
        int lost = 0;
        if (scenario.left_whole) {
            EXPECT_EQ(scenario.left_whole(run.path(), run.file("scratch")), "");
        }
        EXPECT_EQ(check_after_kill(run.path(), run.file("scratch"), acknowledged, in_flight,
                                   scenario.without_nameless_files, &lost),
                  "");
        tally->lost += lost;
        if (ending == Ending::kFinished) return;
    }
    ADD_FAILURE() << scenario.name << " has more than " << kMaxPoints << " points";
}

void write_stream(Reporter& reporter, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        // Half new values, half stored again with new text.
        const std::string name = prefix + std::to_string(i % (count / 2 + 1));
        reporter.store(name, "text " + std::to_string(i) + std::string(10, 'w'));
    }
}

// The layout and the tables of a copy of the hive (with its WAL, as a new process finds it).
std::string layout_and_tables(const std::string& hive, const std::string& scratch) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (std::filesystem::exists(hive + suffix)) {
            std::filesystem::copy_file(hive + suffix, scratch + "/copy" + suffix);
        }
    }
    sqlite3* db = nullptr;
    std::string found = "cannot open";
    if (sqlite3_open_v2((scratch + "/copy").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
        found.clear();
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT (SELECT user_version FROM pragma_user_version) || ':' ||"
                           " group_concat(name, ';') FROM"
                           " (SELECT name FROM sqlite_schema ORDER BY name)",
                           -1, &statement, nullptr);
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0)) {
            found = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    std::filesystem::remove_all(scratch);
    return found;
}

// A kill while a hive of layout 3 or 4 is taken up leaves it of that layout or of the current
// one, its tables those of either, and what it held as that release listed it.
std::string left_one_layout_or_the_other(const std::string& directory, const std::string& scratch,
                                         const std::string& old_tables,
                                         const std::string& old_listing,
                                         const std::string& user_key) {
    const std::string tables = "hive;keys;keys_by_parent;sqlite_autoindex_keys_1;";
    const std::string found = layout_and_tables(directory + "/user.hive", scratch);
    std::string why;
    if (found != old_tables &&
        found != std::to_string(kHiveSchemaVersion) + ":" + tables + "value_heads;value_tails") {
        why = "the hive holds " + found + "; ";
    }
    const std::string subtree = "HKCU\\" + user_key;
    const std::string expected = lines_below(old_listing, subtree);
    ScopedEnv env("QUORVEL_REGISTRY_DIR", directory.c_str());
    return why + run_in_child([&]() -> std::string {
               reset_service();
               native::RegistryKey key;
               if (key.open(HKEY_CURRENT_USER, user_key) != ERROR_SUCCESS) {
                   return "the fixture's key is gone";
               }
               std::string error;
               const std::string listed = listing_dump(key.get(), subtree, &error);
               const std::string differs = first_difference(listed, expected);
               return differs.empty() ? error : "lists otherwise, " + differs + error;
           });
}

// Taking the hives an older release made (install puts them in place, listing is what that
// release listed, old_tables the layout and tables it left) up to the current layout.
CrashScenario taking_up(const char* name,
                        void (*install)(const std::string& machine, const std::string& user),
                        std::string (*listing)(), std::string old_tables, std::string user_key) {
    return {
        name,
        [install](Reporter&) {
            const std::string directory = std::getenv("QUORVEL_REGISTRY_DIR");
            install(directory + "/machine.hive", directory + "/user.hive");
        },
        [](Reporter& r) {
            r.store("first", "the first value after the step");
            reset_service();
        },
        false,
        [listing, old_tables, user_key](const std::string& directory, const std::string& scratch) {
            return left_one_layout_or_the_other(directory, scratch, old_tables, listing(),
                                                user_key);
        }};
}

const CrashScenario kScenarios[] = {
    {"stream of writes", [](Reporter& r) { write_stream(r, "base", 6); },
     [](Reporter& r) {
         write_stream(r, "stream", 16 * scale());
         reset_service();
     }},
    // The setup leaves its WAL un-checkpointed (it ends without closing its connection); the
    // checkpoint that a writer makes when it closes the last connection then extends the main
    // file. (A process that only reads leaves the checkpoint to writers.)
    {"checkpoint",
     [](Reporter& r) {
         for (int i = 0; i < 150 * scale(); ++i) {
             r.store("many" + std::to_string(i), std::string(300, 'c'));
         }
         std::fflush(nullptr);
         _exit(0);
     },
     [](Reporter& r) {
         (void)get_string(HKEY_CURRENT_USER, kDurableKey, "many0");
         r.store("after", "the checkpointing writer's own value");
         reset_service();
     }},
    {"hive creation", [](Reporter&) {},
     [](Reporter& r) {
         r.store("first", "the hive's first value");
         reset_service();
     }},
    {"hive creation under a temporary name", [](Reporter&) {},
     [](Reporter& r) {
         r.store("first", "the hive's first value");
         reset_service();
     },
     true},
    taking_up("taking a hive of layout 3 up", install_layout3_fixtures, layout3_fixture_listing,
              "3:hive;keys;keys_by_parent;sqlite_autoindex_keys_1;value_parts;value_rows",
              "Software\\Fixture3User"),
    taking_up("taking a hive of layout 4 up", install_layout4_fixtures, layout4_fixture_listing,
              "4:hive;keys;keys_by_parent;sqlite_autoindex_keys_1;value_heads;value_tails",
              "Software\\Fixture4User"),
};

class CrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrashTest, EveryKillPointKeepsEveryAcknowledgedValue) {
    const bool power_loss = GetParam();
    for (const CrashScenario& scenario : kScenarios) {
        Tally tally;
        kill_at_every_point(scenario, power_loss, &tally);
        std::printf(
            "[ crash    ] %s, %s: %d kill points, %d acknowledged values checked, %d lost\n",
            scenario.name, power_loss ? "power lost" : "killed", tally.kill_points,
            tally.acknowledged, tally.lost);
        EXPECT_GT(tally.kill_points, 0);
        EXPECT_EQ(tally.lost, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(KillOrPowerLoss, CrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("PowerLoss") : std::string("Kill");
                         });

}  // namespace
}  // namespace quorvel::service::testing
