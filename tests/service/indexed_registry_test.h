// A registry test whose hives keep a read index: in a folder of the test's own, trusted for
// the current layout, with the service started afresh around each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "hive_schema.h"
#include "read_index.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {

class IndexedRegistryTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        index_dir_ = dir_.file("index");
        ASSERT_EQ(mkdir(index_dir_.c_str(), 0700), 0);
        index_env_ = std::make_unique<ScopedEnv>("QUORVEL_READ_INDEX_DIR", index_dir_.c_str());
        set_read_index_first_layout(kHiveSchemaVersion);
        reset_service();
    }
    void TearDown() override {
        set_read_index_first_layout(kReadIndexFirstLayout);
        reset_service();
        index_env_.reset();
        RegistryTest::TearDown();
    }
    std::string index_file() const { return read_index_path(user_hive(), false); }

    std::string index_dir_;
    std::unique_ptr<ScopedEnv> index_env_;
};

}  // namespace quorvel::service::testing
