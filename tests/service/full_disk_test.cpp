// A real full disk: a small tmpfs, or a small ext4 on a loop device, mounted by the test,
// filled until the service's writes fail, then given room again. Needs root (to mount);
// skipped otherwise, or where nothing can be mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "durability_support.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// ext4 of 1 KiB blocks: SQLite allocates the WAL index it maps one byte a 4 KiB page, so on a
// full disk of smaller blocks the rest of a page finds no room when it is written through the
// mapping. The service then fails the call (rather than the process dying of SIGBUS): a
// connection opened while such a disk is full may be unable to read.
enum class SmallDisk { kTmpfs, kExt4, kExt4SmallBlocks };

// Mounts a small file system of the kind asked for on a fresh folder; unmounts it at the end.
class FullDiskTest : public ::testing::TestWithParam<SmallDisk> {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        char name[] = "/tmp/quorvel-full-disk-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        base_ = name;
        mount_point_ = base_ + "/mnt";
        ASSERT_EQ(mkdir(mount_point_.c_str(), 0755), 0);
        std::string why;
        if (GetParam() == SmallDisk::kTmpfs) {
            if (mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      "size=2m,mode=0755") == 0) {
                mounted_ = true;
            } else {
                why = std::strerror(errno);
            }
        } else {
            // No blocks kept back for root: the test runs as root and must fill the disk.
            const std::string image = base_ + "/disk.img";
            const char* block = GetParam() == SmallDisk::kExt4 ? "4096" : "1024";
            const std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -m 0 -b " +
                                     block + " '" + image + "' >/dev/null 2>&1 && mount -o loop '" +
                                     image + "' '" + mount_point_ + "' 2>/dev/null";
            if (std::system(make.c_str()) == 0) {
                mounted_ = true;
            } else {
                why = "mkfs.ext4 or a loop mount failed";
            }
        }
        if (!mounted_) GTEST_SKIP() << "cannot mount a small file system here: " << why;
        env_ = std::make_unique<ScopedEnv>("QUORVEL_REGISTRY_DIR", registry().c_str());
        reset_service();
    }
    void TearDown() override {
        reset_service();
        env_.reset();
        if (mounted_) {
            if (umount(mount_point_.c_str()) != 0) umount2(mount_point_.c_str(), MNT_DETACH);
        }
        if (!base_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(base_, ignored);
        }
    }
    std::string registry() const { return mount_point_ + "/registry"; }
    std::string filler() const { return mount_point_ + "/filler"; }

    // Writes the filler file until the file system has no room left.
    bool fill() const {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

    std::string base_;
    std::string mount_point_;
    bool mounted_ = false;
    std::unique_ptr<ScopedEnv> env_;
};

std::string joined(const std::vector<std::string>& lost) {
    std::string text;
    for (const std::string& one : lost) text += one.substr(0, 80) + "; ";
    return text;
}

// In a child of its own, so that whatever becomes of it the disk is unmounted.
TEST_P(FullDiskTest, AcknowledgedValuesSurviveAFullDiskAndWritesWorkOnceThereIsRoom) {
    const bool small_blocks = GetParam() == SmallDisk::kExt4SmallBlocks;
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  reset_service();
                  Acknowledged acknowledged;
                  for (int i = 0; i < 50; ++i) {
                      if (store(&acknowledged, "before" + std::to_string(i),
                                std::string(500, 'b')) != ERROR_SUCCESS) {
                          return "a write failed before the disk was full";
                      }
                  }
                  if (!fill()) return "the filler did not fill the disk";
                  // Values of a page and more each, until the WAL can grow no further.
                  int refused = 0;
                  for (int i = 0; i < 400 && refused < 5; ++i) {
                      if (store(&acknowledged, "full" + std::to_string(i),
                                std::string(5000, 'x')) != ERROR_SUCCESS) {
                          ++refused;
                      }
                  }
                  if (refused == 0) return "the disk never refused a write";
                  std::vector<std::string> lost = lost_values(acknowledged);
                  if (!lost.empty()) return "read while the disk is full: " + joined(lost);
                  // A checkpoint on the full disk, as the last connection closes; a new
                  // connection reads every value, or (small blocks) fails reads with a status.
                  reset_service();
                  for (const std::string& one : lost_values(acknowledged)) {
                      if (!small_blocks || one.find("<status 1016>") == std::string::npos) {
                          return "read by a new connection while the disk is full: " + one;
                      }
                  }

                  std::filesystem::remove(filler());
                  if (store(&acknowledged, "after", "room again") != ERROR_SUCCESS) {
                      return std::string("no write once there is room");
                  }
                  reset_service();
                  return run_in_child([&] {
                      reset_service();
                      std::string why = joined(lost_values(acknowledged));
                      Acknowledged again = acknowledged;
                      if (store(&again, "fresh", "new process") != ERROR_SUCCESS) {
                          why += "no write from a new process";
                      }
                      return why;
                  });
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(SmallDisks, FullDiskTest,
                         ::testing::Values(SmallDisk::kTmpfs, SmallDisk::kExt4,
                                           SmallDisk::kExt4SmallBlocks),
                         [](const ::testing::TestParamInfo<SmallDisk>& info) {
                             switch (info.param) {
                                 case SmallDisk::kTmpfs:
                                     return std::string("Tmpfs");
                                 case SmallDisk::kExt4:
                                     return std::string("Ext4");
                                 case SmallDisk::kExt4SmallBlocks:
                                     break;
                             }
                             return std::string("Ext4SmallBlocks");
                         });

}  // namespace
}  // namespace quorvel::service::testing
