// A real full disk: a small tmpfs, mounted by the test, filled until the service's writes
// fail, then given room again. Needs root (to mount); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>

#include "durability_support.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

class FullDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        char name[] = "/tmp/quorvel-full-disk-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        mount_point_ = name;
        if (mount("tmpfs", name, "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755") != 0) {
            const int error = errno;
            rmdir(name);
            mount_point_.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(error);
        }
        env_ = std::make_unique<ScopedEnv>("QUORVEL_REGISTRY_DIR", registry().c_str());
        reset_service();
    }
    void TearDown() override {
        reset_service();
        env_.reset();
        if (!mount_point_.empty()) {
            umount2(mount_point_.c_str(), MNT_DETACH);
            rmdir(mount_point_.c_str());
        }
    }
    std::string registry() const { return mount_point_ + "/registry"; }
    std::string filler() const { return mount_point_ + "/filler"; }

    // Writes the filler file until the file system has no room left.
    void fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    std::string mount_point_;
    std::unique_ptr<ScopedEnv> env_;
};

TEST_F(FullDiskTest, AcknowledgedValuesSurviveAFullDiskAndWritesWorkOnceThereIsRoom) {
    Acknowledged acknowledged;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(store(&acknowledged, "before" + std::to_string(i), std::string(500, 'b')),
                  ERROR_SUCCESS);
    }
    fill();
    // Values of a page and more each, until the WAL can grow no further.
    int refused = 0;
    for (int i = 0; i < 400 && refused < 5; ++i) {
        if (store(&acknowledged, "full" + std::to_string(i), std::string(5000, 'x')) !=
            ERROR_SUCCESS) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "the disk never filled";
    EXPECT_EQ(lost_values(acknowledged), std::vector<std::string>{});
    // A checkpoint on the full disk, as the last connection closes.
    reset_service();
    EXPECT_EQ(lost_values(acknowledged), std::vector<std::string>{});

    std::filesystem::remove(filler());
    EXPECT_EQ(store(&acknowledged, "after", "room again"), ERROR_SUCCESS);
    reset_service();
    EXPECT_EQ(run_in_child([&] {
                  reset_service();
                  std::string why;
                  for (const std::string& lost : lost_values(acknowledged)) why += lost + "; ";
                  Acknowledged again = acknowledged;
                  if (store(&again, "fresh", "new process") != ERROR_SUCCESS) why += "no write";
                  return why;
              }),
              "");
}

}  // namespace
}  // namespace quorvel::service::testing
