// Where the hives live is decided by who runs: the effective user's own folders, never another
// user's, never files someone else could have planted, and under secure execution nothing the
// caller's environment says.
//
// The users these tests run as are made with useradd (and need root); they are removed again
// by the fixture, whatever the test's outcome.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hive_location.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

extern char** environ;

namespace quorvel::service::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlantedPath = "Software\\QuorvelPlacement";

// Runs a program (no shell) and gives its exit status, or -1.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

bool user_exists(const std::string& name) {
    return getpwnam(name.c_str()) != nullptr;
}

// Users made for one test and removed at its end. useradd and userdel wait for no one: while
// another program holds the password files they fail at once, so each is tried again for a
// while, and judged by the password database rather than by its exit status.
class TestUsers {
  public:
    static constexpr const char* kPrefix = "qvplace";

    TestUsers() { remove_stale(); }
    TestUsers(const TestUsers&) = delete;
    TestUsers& operator=(const TestUsers&) = delete;
    ~TestUsers() { remove_all(); }

    // A user named qvplace<role><pid>, with the given home in the password database; the home
    // is made (owned by the user, 0755) only when make_home.
    bool add(const std::string& role, const std::string& home, bool make_home, TestUser* user) {
        user->name = kPrefix + role + std::to_string(getpid());
        user->home = home;
        names_.push_back(user->name);  // removed at the end whatever happens now
        for (int attempt = 0; attempt < 50 && !user_exists(user->name); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            run_program({"useradd", "-M", "-N", "-d", home, "-s", "/usr/sbin/nologin", user->name});
        }
        const passwd* entry = getpwnam(user->name.c_str());
        if (entry == nullptr) return false;
        user->uid = entry->pw_uid;
        user->gid = entry->pw_gid;
        if (make_home) {
            if (mkdir(home.c_str(), 0755) != 0 || chown(home.c_str(), user->uid, user->gid) != 0) {
                return false;
            }
        }
        return true;
    }

    void remove_all() {
        for (const std::string& name : names_) remove(name);
        names_.clear();
    }

  private:
    static void remove(const std::string& name) {
        for (int attempt = 0; attempt < 50 && user_exists(name); ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            run_program({"userdel", name});
        }
    }

    // Users of these tests left by a run that was killed: their names end in the id of a
    // process that is gone.
    static void remove_stale() {
        if (geteuid() != 0) return;
        std::vector<std::string> stale;
        setpwent();
        while (const passwd* entry = getpwent()) {
            const std::string name = entry->pw_name;
            if (name.rfind(kPrefix, 0) != 0) continue;
            const std::size_t digits = name.find_last_not_of("0123456789") + 1;
            if (digits >= name.size()) continue;
            const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + digits));
            if (kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        endpwent();
        for (const std::string& name : stale) remove(name);
    }

    std::vector<std::string> names_;
};

class PlacementTest : public RegistryTest {
  protected:
    void TearDown() override {
        users_.remove_all();
        RegistryTest::TearDown();
    }
    void require_root() {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    }
    TestUser add_user(const std::string& role, bool make_home = true) {
        TestUser user;
        EXPECT_TRUE(users_.add(role, dir_.file(role), make_home, &user)) << "useradd " << role;
        return user;
    }

    TestUsers users_;
};

// Runs body in a child that has become the user, with the environment given (null unsets).
std::string as_user(const TestUser& user, const std::map<std::string, const char*>& env,
                    const std::function<std::string()>& body) {
    return run_in_child([&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
            return "cannot become " + user.name;
        }
        for (const auto& [name, value] : env) {
            if (value) {
                setenv(name.c_str(), value, 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        return body();
    });
}

std::string expect_status(const std::string& what, LONG got, LONG wanted) {
    if (got == wanted) return {};
    return what + ": " + std::to_string(got) + ", wanted " + std::to_string(wanted) + "; ";
}

// Every name below a folder, with each file's bytes.
std::map<std::string, std::string> tree(const std::string& folder) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().string().substr(folder.size());
        found[name] = it->is_regular_file() && !it->is_symlink() ? read_file(it->path()) : "";
    }
    return found;
}

// A hive made by the service in a folder of its own, with the planted value in its machine and
// user hives.
void make_planted_hives(const std::string& folder) {
    ScopedEnv registry("QUORVEL_REGISTRY_DIR", folder.c_str());
    reset_service();
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, kPlantedPath, "planted", "forged"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kPlantedPath, "planted", "forged"), ERROR_SUCCESS);
    reset_service();
}

std::string password_home_of(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return entry ? entry->pw_dir : "";
}

// --- Root run with another user's environment ---------------------------------------------

TEST_F(PlacementTest, RootWithAnotherUsersHomeKeepsToItsOwn) {
    require_root();
    const TestUser victim = add_user("victim");
    const TestUser runner = add_user("runner");
    ASSERT_FALSE(HasFailure());
    const std::string victim_share = victim.home + "/.local/share";
    const std::string victim_data = victim.home + "/data";
    struct Case {
        const char* label;
        const char* home;
        const char* data_home;
    };
    const std::vector<Case> cases = {
        {"HOME", victim.home.c_str(), nullptr},
        {"HOME and XDG_DATA_HOME", victim.home.c_str(), victim_share.c_str()},
        {"XDG_DATA_HOME still to be made", nullptr, victim_data.c_str()},
    };
    const std::string root_hive = password_home_of(0) + "/.local/share/quorvel/user.hive";
    const bool root_hive_there = file_exists(root_hive);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = tree(victim.home);
        {
            // Root itself only looks: its own hive is a real one.
            ScopedEnv registry("QUORVEL_REGISTRY_DIR", nullptr);
            ScopedEnv home("HOME", c.home);
            ScopedEnv data("XDG_DATA_HOME", c.data_home);
            reset_service();
            HiveLocation location;
            EXPECT_EQ(locate_hive(HiveKind::kUser, &location), ERROR_SUCCESS);
            EXPECT_EQ(location.file, root_hive);
            HKEY key = 0;
            EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kPlantedPath, 0, KEY_READ, &key),
                      ERROR_FILE_NOT_FOUND);
            reset_service();
        }
        EXPECT_EQ(file_exists(root_hive), root_hive_there) << "a read made root's hive";
        // Another user with the victim's environment writes, into their own home.
        EXPECT_EQ(as_user(runner,
                          {{"QUORVEL_REGISTRY_DIR", nullptr},
                           {"HOME", c.home},
                           {"XDG_DATA_HOME", c.data_home}},
                          []() -> std::string {
                              return expect_status(
                                  "write",
                                  put_string(HKEY_CURRENT_USER, kPlantedPath, "v", "runner"),
                                  ERROR_SUCCESS);
                          }),
                  "");
        EXPECT_TRUE(file_exists(runner.home + "/.local/share/quorvel/user.hive"));
        EXPECT_TRUE(tree(victim.home) == before) << "something changed in the victim's home";
    }
}

// --- Files planted in a folder someone else may write --------------------------------------

struct PlantCase {
    const char* label;
    bool needs_root;
    // Changes the registry folder (holding a genuine user hive) as an attacker could.
    std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
};

TEST_F(PlacementTest, PlantedFilesAreRefusedAndReceiveNothing) {
    const std::vector<PlantCase> cases = {
        {"a -wal open to all in a folder open to all", false,
         [](const std::string& f, const std::string&) {
             write_file(f + "/user.hive-wal", "", 0666);
             chmod(f.c_str(), 0777);
         }},
        {"a -shm open to all in a sticky folder open to all", false,
         [](const std::string& f, const std::string&) {
             write_file(f + "/user.hive-shm", std::string(32768, '\0'), 0666);
             chmod(f.c_str(), 01777);
         }},
        {"the attacker's own hive in a folder the group may write", false,
         [](const std::string& f, const std::string& elsewhere) {
             make_planted_hives(elsewhere);
             fs::remove(f + "/user.hive-wal");
             fs::remove(f + "/user.hive-shm");
             fs::copy_file(elsewhere + "/user.hive", f + "/user.hive",
                           fs::copy_options::overwrite_existing);
             chmod((f + "/user.hive").c_str(), 0666);
             chmod(f.c_str(), 0770);
         }},
        {"a -wal that grants more than the hive", false,
         [](const std::string& f, const std::string&) {
             chmod((f + "/user.hive-wal").c_str(), 0666);
         }},
        {"a -shm that grants more than the hive", false,
         [](const std::string& f, const std::string&) {
             chmod((f + "/user.hive-shm").c_str(), 0640);
         }},
        {"a -wal that is a link", false,
         [](const std::string& f, const std::string& elsewhere) {
             write_file(elsewhere + "/wal", "", 0600);
             fs::remove(f + "/user.hive-wal");
             fs::create_symlink(elsewhere + "/wal", f + "/user.hive-wal");
         }},
        {"a -shm that is a link", false,
         [](const std::string& f, const std::string& elsewhere) {
             write_file(elsewhere + "/shm", "", 0600);
             fs::remove(f + "/user.hive-shm");
             fs::create_symlink(elsewhere + "/shm", f + "/user.hive-shm");
         }},
        {"a -wal of another user's", true,
         [](const std::string& f, const std::string&) {
             chown((f + "/user.hive-wal").c_str(), 65534, 65534);
         }},
        {"a folder of another user's", true,
         [](const std::string& f, const std::string&) { chown(f.c_str(), 65534, 65534); }},
    };
    for (const PlantCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && geteuid() != 0) continue;
        TempDir scratch;
        const std::string folder = scratch.file("registry");
        const std::string elsewhere = scratch.file("elsewhere");
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        {
            ScopedEnv registry("QUORVEL_REGISTRY_DIR", folder.c_str());
            reset_service();
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Victim", "v", "before"),
                      ERROR_SUCCESS);
            reset_service();
        }
        ASSERT_TRUE(file_exists(folder + "/user.hive-wal"));
        ASSERT_TRUE(file_exists(folder + "/user.hive-shm"));
        c.plant(folder, elsewhere);
        const auto before = tree(folder);
        const auto elsewhere_before = tree(elsewhere);

        ScopedEnv registry("QUORVEL_REGISTRY_DIR", folder.c_str());
        reset_service();
        HKEY key = 0;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Victim", "secret", "stored"),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPlantedPath, "planted"), "<status 5>");
        reset_service();
        EXPECT_TRUE(tree(folder) == before) << "the registry folder changed";
        EXPECT_TRUE(tree(elsewhere) == elsewhere_before) << "a link's target changed";
        chmod(folder.c_str(), 0755);
        chown(folder.c_str(), geteuid(), getegid());
    }
}

// --- Links on the way to a hive -------------------------------------------------------------

TEST_F(PlacementTest, HomeReachedThroughLinksWorks) {
    // A home reached through a link (as /home -> var/home), and a dotfile manager's link for
    // ~/.local/share.
    const std::string real = dir_.file("var");
    const std::string linked_home = dir_.file("home/user");
    const std::string dotfiles_home = dir_.file("var/dot");
    fs::create_directories(real + "/home/user");
    fs::create_directories(dotfiles_home + "/.local");
    fs::create_directories(dotfiles_home + "/dotfiles/share");
    fs::create_symlink("var/home", dir_.file("home"));
    fs::create_symlink("../dotfiles/share", dotfiles_home + "/.local/share");
    ASSERT_EQ(mkdir(dir_.file("reg-real").c_str(), 0700), 0);
    fs::create_symlink(dir_.file("reg-real"), dir_.file("reg-link"));
    struct Case {
        const char* label;
        std::string registry_dir;
        std::string home;
        std::string hive;
    };
    const std::vector<Case> cases = {
        {"linked ancestor of the home", "", linked_home,
         real + "/home/user/.local/share/quorvel/user.hive"},
        {"linked ~/.local/share", "", dotfiles_home,
         dotfiles_home + "/dotfiles/share/quorvel/user.hive"},
        {"linked registry folder", dir_.file("reg-link"), linked_home,
         dir_.file("reg-real/user.hive")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", c.registry_dir.c_str());
        ScopedEnv home("HOME", c.home.c_str());
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        reset_service();
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Linked", "v", c.label), ERROR_SUCCESS);
        reset_service();
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Linked", "v"), c.label);
        EXPECT_TRUE(file_exists(c.hive));
    }
}

TEST_F(PlacementTest, FoldersOnTheWayAreJudged) {
    const std::string d = dir_.path();
    fs::create_directories(d + "/a");
    ASSERT_EQ(mkdir((d + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((d + "/open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((d + "/sticky").c_str(), 0777), 0);
    ASSERT_EQ(chmod((d + "/sticky").c_str(), 01777), 0);
    fs::create_symlink("loop-b", d + "/loop-a");
    fs::create_symlink("loop-a", d + "/loop-b");
    fs::create_symlink(d + "/not-yet", d + "/dangling");
    fs::create_symlink(d + "/a", d + "/sticky/theirs");
    const bool root = geteuid() == 0;
    // In a sticky folder anyone may write, a link of another user's could point anywhere.
    if (root) {
        ASSERT_EQ(lchown((d + "/sticky/theirs").c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* label;
        std::string registry_dir;
        LONG status;
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"dot-dot after a folder", d + "/a/../reg", ERROR_SUCCESS, d + "/reg"},
        {"dot-dot after a folder still to be made", d + "/new/../a/reg", ERROR_SUCCESS,
         d + "/a/reg"},
        {"a loop of links", d + "/loop-a/reg", ERROR_PATH_NOT_FOUND, ""},
        {"a link to a folder still to be made", d + "/dangling/reg", ERROR_SUCCESS,
         d + "/not-yet/reg"},
        {"a folder anyone may write on the way", d + "/open/reg", ERROR_ACCESS_DENIED, ""},
        {"a sticky folder anyone may write on the way", d + "/sticky/reg", ERROR_SUCCESS,
         d + "/sticky/reg"},
        {"another user's link in a sticky folder", d + "/sticky/theirs/reg",
         root ? ERROR_ACCESS_DENIED : ERROR_SUCCESS, root ? "" : d + "/a/reg"},
    };
    for (const Case& c : cases) {
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", c.registry_dir.c_str());
        HiveLocation location;
        EXPECT_EQ(locate_hive(HiveKind::kMachine, &location), c.status) << c.label;
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(location.directory, c.directory) << c.label;
        }
    }
    // Nothing is made below a folder anyone may write, and the sticky one itself holds no hive.
    for (const char* folder : {"/open", "/sticky"}) {
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", (d + folder).c_str());
        reset_service();
        EXPECT_EQ(put_string(HKEY_LOCAL_MACHINE, kPlantedPath, "v", "x"), ERROR_ACCESS_DENIED)
            << folder;
        ScopedEnv below("QUORVEL_REGISTRY_DIR", (d + folder + "/reg").c_str());
        reset_service();
        EXPECT_EQ(put_string(HKEY_LOCAL_MACHINE, kPlantedPath, "v", "x"),
                  folder == std::string("/open") ? ERROR_ACCESS_DENIED : ERROR_SUCCESS)
            << folder;
    }
    reset_service();
    EXPECT_FALSE(file_exists(d + "/open/reg"));
    EXPECT_FALSE(file_exists(d + "/open/machine.hive"));
    EXPECT_FALSE(file_exists(d + "/sticky/machine.hive"));
}

TEST_F(PlacementTest, LinkInAFolderOfAnotherUsersIsNotFollowed) {
    require_root();
    const TestUser other = add_user("other");
    ASSERT_FALSE(HasFailure());
    fs::create_directories(dir_.file("mine"));
    // The other user could point the link anywhere at any moment.
    fs::create_symlink(dir_.file("mine"), other.home + "/registry");
    ScopedEnv registry("QUORVEL_REGISTRY_DIR", (other.home + "/registry").c_str());
    reset_service();
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Linked", "v", "x"), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(fs::is_empty(dir_.file("mine")));
}

// --- A setuid-root host run by an unprivileged user ----------------------------------------

// A setuid-root copy of the placement host in a folder of its own, removed with it.
class SetuidHost {
  public:
    SetuidHost() = default;
    SetuidHost(const SetuidHost&) = delete;
    SetuidHost& operator=(const SetuidHost&) = delete;
    ~SetuidHost() {
        if (folder_.empty()) return;
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Tries a folder below each place; true once a copy runs as root for `user`. Why none did
    // otherwise, in *why.
    bool install(const std::vector<std::string>& places, const TestUser& user, std::string* why) {
        for (const std::string& place : places) {
            struct statvfs info {};
            if (statvfs(place.c_str(), &info) != 0) continue;
            if (info.f_flag & ST_NOSUID) {
                *why += place + " is mounted nosuid; ";
                continue;
            }
            std::string folder = place + "/quorvel-setuid-XXXXXX";
            if (mkdtemp(folder.data()) == nullptr) continue;
            folder_ = folder;
            chmod(folder_.c_str(), 0755);
            std::error_code error;
            fs::copy_file(QUORVEL_PLACEMENT_HOST, plain(), error);
            fs::copy_file(QUORVEL_PLACEMENT_HOST, privileged(), error);
            if (!error && chown(privileged().c_str(), 0, 0) == 0 &&
                chmod(privileged().c_str(), 04755) == 0 && chmod(plain().c_str(), 0755) == 0 &&
                run(privileged(), user, {"--who"}, {}).rfind("euid 0\n", 0) == 0) {
                return true;
            }
            *why += "a setuid copy below " + place + " does not run as root; ";
            fs::remove_all(folder_, error);
            folder_.clear();
        }
        return false;
    }

    // The copy keeps its privilege no longer than the run that needs it.
    void drop_privilege() const { chmod(privileged().c_str(), 0755); }

    std::string plain() const { return folder_ + "/host"; }
    std::string privileged() const { return folder_ + "/setuid-host"; }

    // Runs a copy as the user with exactly the environment given; what it printed.
    static std::string run(const std::string& program, const TestUser& user,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
        int out[2];
        if (pipe(out) != 0) return "<no pipe>";
        const pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            dup2(out[1], STDOUT_FILENO);
            if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
                _exit(111);
            }
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(112);
        }
        close(out[1]);
        std::string said;
        char buffer[512];
        for (;;) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return said;
    }

  private:
    std::string folder_;
};

TEST_F(PlacementTest, SetuidHostIgnoresTheCallersEnvironment) {
    require_root();
    const TestUser attacker = add_user("attacker");
    ASSERT_FALSE(HasFailure());
    // The attacker's own registry, with a value no real hive has.
    // (Made in root's folder: root makes nothing in another user's.)
    const std::string forged = attacker.home + "/registry";
    make_planted_hives(dir_.file("forged"));
    fs::rename(dir_.file("forged"), forged);
    for (const auto& entry : fs::recursive_directory_iterator(attacker.home)) {
        lchown(entry.path().c_str(), attacker.uid, attacker.gid);
    }
    SetuidHost host;
    std::string why;
    const std::string build_folder = fs::path(QUORVEL_PLACEMENT_HOST).parent_path().string();
    if (!host.install({"/tmp", "/var/tmp", build_folder}, attacker, &why)) {
        GTEST_SKIP() << "no place for a setuid program: " << why;
    }
    const std::vector<std::string> env = {
        "QUORVEL_REGISTRY_DIR=" + forged,
        "XDG_DATA_HOME=" + attacker.home + "/data",
        "HOME=" + attacker.home,
    };
    // The same program without the setuid bit takes the attacker's registry: the forged hive
    // is one the service reads.
    EXPECT_EQ(SetuidHost::run(host.plain(), attacker, {}, env),
              "euid " + std::to_string(attacker.uid) + "\nmachine " + forged +
                  "/machine.hive\nuser " + forged + "/user.hive\nvalue forged\n");

    const bool machine_hive_there = file_exists("/var/lib/quorvel/machine.hive");
    const bool machine_folder_there = file_exists("/var/lib/quorvel");
    const std::string root_hive = password_home_of(0) + "/.local/share/quorvel/user.hive";
    const bool root_hive_there = file_exists(root_hive);
    const std::string said = SetuidHost::run(host.privileged(), attacker, {}, env);
    host.drop_privilege();
    EXPECT_EQ(said.substr(0, said.find("value ")),
              "euid 0\nmachine /var/lib/quorvel/machine.hive\nuser " + root_hive + "\n");
    EXPECT_EQ(said.find("forged"), std::string::npos) << said;
    EXPECT_NE(said.find("\nvalue "), std::string::npos) << said;
    // Only read: nothing of the system's made by it.
    EXPECT_EQ(file_exists("/var/lib/quorvel/machine.hive"), machine_hive_there);
    EXPECT_EQ(file_exists("/var/lib/quorvel"), machine_folder_there);
    EXPECT_EQ(file_exists(root_hive), root_hive_there);
}

// --- Places that do not exist yet -----------------------------------------------------------

TEST_F(PlacementTest, MachineHiveNobodyWroteReadsAsEmpty) {
    require_root();
    const TestUser user = add_user("reader");
    ASSERT_FALSE(HasFailure());
    // A user who may not make the machine hive (its folder is root's) reads the empty hive.
    EXPECT_EQ(
        as_user(user, {},
                []() -> std::string {
                    std::string errors;
                    HKEY key = 0;
                    errors += expect_status(
                        "open a key",
                        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPlantedPath, 0, KEY_READ, &key),
                        ERROR_FILE_NOT_FOUND);
                    DWORD size = 0;
                    errors += expect_status(
                        "read a value",
                        RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size),
                        ERROR_FILE_NOT_FOUND);
                    char name[64];
                    DWORD length = sizeof name;
                    errors += expect_status("list the root's values",
                                            RegEnumValueA(HKEY_LOCAL_MACHINE, 0, name, &length,
                                                          nullptr, nullptr, nullptr, nullptr),
                                            ERROR_NO_MORE_ITEMS);
                    errors += expect_status("write",
                                            put_string(HKEY_LOCAL_MACHINE, kPlantedPath, "v", "x"),
                                            ERROR_ACCESS_DENIED);
                    return errors;
                }),
        "");
    EXPECT_FALSE(file_exists(machine_hive()));

    // Root, who could make it, does not by reading; and sees what another process writes.
    reset_service();
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, kPlantedPath, "v"), "<status 2>");
    EXPECT_FALSE(file_exists(machine_hive()));
    EXPECT_EQ(run_in_child([]() -> std::string {
                  return expect_status("write",
                                       put_string(HKEY_LOCAL_MACHINE, kPlantedPath, "v", "first"),
                                       ERROR_SUCCESS);
              }),
              "");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, kPlantedPath, "v"), "first");
}

TEST_F(PlacementTest, UserWithoutAHomeIsToldThePathIsMissing) {
    require_root();
    const TestUser user = add_user("homeless", false);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(
        as_user(user,
                {{"QUORVEL_REGISTRY_DIR", nullptr},
                 {"HOME", user.home.c_str()},
                 {"XDG_DATA_HOME", nullptr}},
                []() -> std::string {
                    std::string errors;
                    HKEY key = 0;
                    errors += expect_status(
                        "open a key",
                        RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key),
                        ERROR_PATH_NOT_FOUND);
                    errors += expect_status("write",
                                            put_string(HKEY_CURRENT_USER, "Software\\Q", "v", "x"),
                                            ERROR_PATH_NOT_FOUND);
                    // The classes root is the machine's classes alone for such a user.
                    errors += expect_status(
                        "open a class",
                        RegOpenKeyExA(HKEY_CLASSES_ROOT, "quorvel.nowhere", 0, KEY_READ, &key),
                        ERROR_FILE_NOT_FOUND);
                    char name[256];
                    DWORD length = sizeof name;
                    const LONG listed = RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &length, nullptr,
                                                      nullptr, nullptr, nullptr);
                    if (listed != ERROR_SUCCESS && listed != ERROR_NO_MORE_ITEMS) {
                        errors += "list the classes root: status " + std::to_string(listed) + "\n";
                    }
                    return errors;
                }),
        "");
    EXPECT_FALSE(file_exists(user.home));
}

}  // namespace
}  // namespace quorvel::service::testing
