// Every test program linked with this gets hive files of its own, in a fresh temporary
// folder that is removed with everything in it when the program's tests end, pass or fail,
// so that no run sees what another left and nobody's real registry is touched. Processes
// the tests start inherit the folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quorvel::test_support {
namespace {

class RegistrySandbox : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX");
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make a temporary folder";
        folder_ = pattern;
        ASSERT_EQ(setenv("QUORVEL_REGISTRY_DIR", folder_.c_str(), 1), 0);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        unsetenv("QUORVEL_REGISTRY_DIR");
    }

  private:
    std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new RegistrySandbox);

}  // namespace
}  // namespace quorvel::test_support
