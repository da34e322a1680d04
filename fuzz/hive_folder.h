// The hive folder of one fuzzing process: made once, on a memory file system where there is
// one (a durable commit's sync costs nothing there), with QUORVEL_REGISTRY_DIR pointed at it.
// Each input starts from hives that hold what new hives hold, as its model does: either new
// files (fresh), or the hives the process keeps open with their pristine content restored
// into them (restore_pristine), which spares every input the making of a hive, the opening of
// its connection and the preparing of its statements.
#pragma once

#include <string>

namespace quorvel::fuzz {

class HiveFolder {
  public:
    // Made on first use; removed when the process exits.
    static HiveFolder& get();

    const std::string& top() const { return top_; }
    const std::string& directory() const { return directory_; }
    std::string user_hive() const { return directory_ + "/user.hive"; }

    // Closes every connection, forgets every handle, and removes both hives with their WAL
    // files.
    void fresh() const;

    // Both hives back to what a new hive holds, through QuorvelRegRestoreHive from images
    // taken of new hives on first use. No handle may be open: a handle of the input before
    // would reach a key that is gone (ERROR_KEY_DELETED), not one the model knows.
    void restore_pristine();

  private:
    HiveFolder();
    void make_pristine_images();

    std::string top_;        // removed at exit
    std::string directory_;  // the hives
    std::string pristine_user_;
    std::string pristine_machine_;
    bool images_made_ = false;
};

}  // namespace quorvel::fuzz
