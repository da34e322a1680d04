// A registry backend (platform/registry_backend.h) that keeps the registry in memory, by the
// rules model's rules: what the library's core and exports run over in the exports fuzzer, at
// memory speed, wrapped in the fault injector. Handles count up from 0x100 for every new
// backend, so an input gets the same handles whenever it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry_backend.h"
#include "rules_model.h"

namespace quorvel::fuzz {

class ModelBackend {
  public:
    explicit ModelBackend(std::string user_id);
    ModelBackend(const ModelBackend&) = delete;
    ModelBackend& operator=(const ModelBackend&) = delete;

    const platform::RegistryBackend& backend() const { return backend_; }
    // What the backend holds; the host changes it directly, as another program would.
    RulesModel& model() { return model_; }

    // The host's own RegCloseKey, past the library.
    bool host_close(std::uint32_t key);
    bool is_open(std::uint32_t key) const { return open_.count(key) != 0; }
    // Keys open that are not among keep, which stay open.
    std::vector<std::uint32_t> open_except(const std::set<std::uint32_t>& keep) const;
    // Closes that reached the backend for a handle it had not given out, or had closed.
    int stray_closes() const { return stray_closes_; }
    // Reads of data (not of a size only) that reached the backend.
    int data_reads() const { return data_reads_; }
    // Where the last query was, and for which name: nothing when its key was gone.
    struct Queried {
        RulesModel::Place place;
        std::string name;
    };
    const std::optional<Queried>& last_queried() const { return last_queried_; }

  private:
    using Key = platform::Key;
    using Status = platform::Status;
    static Status open_key(void* context, Key parent, const char* path, std::uint32_t access,
                           Key* key);
    static Status query_value(void* context, Key key, const char* name, std::uint8_t* data,
                              std::uint32_t* size);
    static Status create_key(void* context, Key parent, const char* path, std::uint32_t access,
                             Key* key);
    static Status set_value(void* context, Key key, const char* name, std::uint32_t type,
                            const std::uint8_t* data, std::uint32_t size);
    static Status close_key(void* context, Key key);
    static Status query_value_at(void* context, Key parent, const char* path, const char* name,
                                 std::uint8_t* data, std::uint32_t* size);
    Status answer_query(const RulesModel::Place& place, const char* name, std::uint8_t* data,
                        std::uint32_t* size);

    Status hand_out(Key parent, const char* path, const std::optional<RulesModel::Place>& place,
                    Status refusal, Key* key);

    RulesModel model_;
    platform::RegistryBackend backend_;
    std::set<std::uint32_t> open_;
    std::uint32_t next_handle_ = 0x100;
    int stray_closes_ = 0;
    int data_reads_ = 0;
    std::optional<Queried> last_queried_;
};

}  // namespace quorvel::fuzz
