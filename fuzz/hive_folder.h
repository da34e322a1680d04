// The hive folder of one fuzzing process: made once, on a memory file system where there is
// one (a durable commit's sync costs nothing there), with QUORVEL_REGISTRY_DIR pointed at it
// and QUORVEL_READ_INDEX_DIR at a folder beside it, so that reads go through the read index.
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
    // The same, but the user hive's file stays, to be written over.
    void fresh_but_user_file() const;

    // Both hives back to what a new hive holds, through QuorvelRegRestoreHive from images
    // taken of new hives on first use. No handle may be open: a handle of the input before
    // would reach a key that is gone (ERROR_KEY_DELETED), not one the model knows. A hive
    // whose file and WAL are as the last restore left them (size and change time: nothing
    // was committed, or begun and undone, since) holds its pristine content still and is
    // passed over.
    void restore_pristine();

  private:
    HiveFolder();
    void make_pristine_images();
    // The size and change time of a hive's file and its WAL.
    struct FilesState {
        long long sizes[2] = {-1, -1};
        long long times[2] = {-1, -1};
        bool operator==(const FilesState& other) const;
    };
    FilesState files_state(const char* hive) const;
    void remove_files(bool user_file) const;

    std::string top_;        // removed at exit
    std::string directory_;  // the hives
    std::string pristine_user_;
    std::string pristine_machine_;
    bool images_made_ = false;
    FilesState restored_user_;
    FilesState restored_machine_;
};

}  // namespace quorvel::fuzz
