// The read index's folder out of room (the runtime folder is a small tmpfs): the index's pages
// are written through a shared mapping, and a page that finds no room there must fail the
// index's change, never kill the writer with SIGBUS. Its commit is kept, and readers go to
// SQLite until a writer finds room to build the index anew. Needs root (to mount).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "durability_support.h"
#include "hive_identity.h"
#include "hive_schema.h"
#include "read_index.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// A value by path, as GetValueData reads it: from the index where it answers.
std::string read_by_path(const std::string& name) {
    BYTE data[1024];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG status =
        QuorvelRegQueryValueAt(HKEY_CURRENT_USER, kDurableKey, name.c_str(), &type, data, &size);
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    return std::string(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);
}

class ReadIndexFullDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        index_dir_ = dir_.file("index");
        ASSERT_EQ(mkdir(index_dir_.c_str(), 0700), 0);
        if (mount("tmpfs", index_dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  "size=1m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
        registry_ = std::make_unique<ScopedEnv>("QUORVEL_REGISTRY_DIR", dir_.path().c_str());
        index_ = std::make_unique<ScopedEnv>("QUORVEL_READ_INDEX_DIR", index_dir_.c_str());
        set_read_index_first_layout(kHiveSchemaVersion);
        reset_service();
    }
    void TearDown() override {
        reset_service();
        set_read_index_first_layout(kReadIndexFirstLayout);
        index_.reset();
        registry_.reset();
        if (mounted_ && umount(index_dir_.c_str()) != 0) umount2(index_dir_.c_str(), MNT_DETACH);
    }

    // Takes what room the folder has left, but for keep bytes.
    std::string fill(std::size_t keep) const {
        const std::string filler = index_dir_ + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return "cannot make the filler";
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        if (full && keep > 0) {
            struct stat info {};
            ::fstat(fd, &info);
            if (::ftruncate(fd, info.st_size > static_cast<off_t>(keep)
                                    ? info.st_size - static_cast<off_t>(keep)
                                    : 0) != 0) {
                ::close(fd);
                return "cannot make room";
            }
        }
        ::close(fd);
        return full ? "" : "the filler did not fill the folder";
    }

    TempDir dir_;
    std::string index_dir_;
    bool mounted_ = false;
    std::unique_ptr<ScopedEnv> registry_;
    std::unique_ptr<ScopedEnv> index_;
};

// Run in a child, which SIGBUS would kill: each write is acknowledged and reads back exactly,
// through the index or SQLite.
TEST_F(ReadIndexFullDiskTest, AnIndexFolderWithoutRoomNeverKillsAWriter) {
    const struct {
        const char* label;
        std::size_t keep;  // room left for the index, in bytes
        int values;        // written once the folder is full
    } kCases[] = {
        // No room at all: the index cannot even be made.
        {"no room for a new index", 0, 1},
        // A small index built, then more values than its pages have room for.
        {"no room for the index to grow", 64 * 1024, 600},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string outcome = run_in_child([&]() -> std::string {
            reset_service();
            Acknowledged acknowledged;
            if (c.keep > 0 && store(&acknowledged, "first", "indexed") != ERROR_SUCCESS) {
                return "the first write failed";
            }
            const std::string filled = fill(c.keep);
            if (!filled.empty()) return filled;
            for (int i = 0; i < c.values; ++i) {
                const std::string name = "V" + std::to_string(i);
                if (store(&acknowledged, name,
                          "value " + std::to_string(i) + " " + std::string(200, 'v')) !=
                    ERROR_SUCCESS) {
                    return "write " + name + " failed";
                }
            }
            std::string why;
            for (const bool fresh : {false, true}) {
                if (fresh) reset_service();
                for (const std::string& lost : lost_values(acknowledged)) why += lost + "; ";
                for (const auto& [name, value] : acknowledged) {
                    const std::string read = read_by_path(name);
                    if (read != value) why += name + " read by path as \"" + read + "\"; ";
                }
            }
            // Room again: the next write builds the index, which answers.
            std::filesystem::remove(index_dir_ + "/filler");
            if (store(&acknowledged, "after", "room again") != ERROR_SUCCESS) {
                return why + "no write once there is room";
            }
            reset_service();
            BYTE data[64];
            DWORD size = sizeof data;
            DWORD type = 0;
            LONG status = 0;
            if (!answer_from_read_index(HKEY_CURRENT_USER, kDurableKey, "after", &type, data, &size,
                                        &status)) {
                why += "the index does not answer once there is room";
            }
            return why;
        });
        EXPECT_EQ(outcome, "");
        reset_service();
        for (const auto& entry : std::filesystem::directory_iterator(index_dir_)) {
            std::filesystem::remove(entry.path());
        }
        for (const char* suffix : {"", "-wal", "-shm"}) {
            unlink((dir_.file("user.hive") + suffix).c_str());
        }
    }
}

}  // namespace
}  // namespace quorvel::service::testing
