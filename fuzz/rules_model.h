// What the four exports must answer, worked out from the registry's rules alone, in memory:
// the fuzzers compare every call against it. The exports fuzzer's backend (model_backend.h)
// keeps its registry in one too, a separate one, which the calls change as they reach it.
//
// The rules: key paths split on backslashes, a leading one is an error and empty names are
// skipped; names compare upper-cased as the service folds them; a key name has at most 255
// characters (code points when the name is UTF-8, else bytes), a tree 512 levels, one write
// creates at most 32 of them and none directly below HKEY_LOCAL_MACHINE; HKEY_CLASSES_ROOT
// merges HKCU\Software\Classes over HKLM\Software\Classes (a key is the user's where the user
// has it; new keys go to the machine's unless below a key only the user has), and an empty path
// below a predefined key gives that key back; HKEY_USERS holds the user's id, which is
// HKEY_CURRENT_USER;
// a value name has at most 16,383 characters (a longer one fails the write after its key was
// made); text is stored with its zero byte and read back up to the first zero byte.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fuzz {

class RulesModel {
  public:
    // Where a handle points: a key of a hive (its folded names from the hive's root), or the
    // users' root, which holds no values.
    struct Place {
        // kClasses: a key of HKEY_CLASSES_ROOT's view, by its names below either classes key.
        enum class Hive { kUser, kMachine, kUsers, kClasses } hive = Hive::kUser;
        std::vector<std::string> names;
    };

    explicit RulesModel(std::string user_id);

    static std::uint32_t reserved_key(std::int32_t selector);
    // Whether GetSubKey gives the parent itself back: a predefined key with an empty path.
    static bool gives_back_itself(std::uint32_t parent, const char* path);

    // The place a parent handle value stands for; nothing for a value that is no open handle.
    std::optional<Place> resolve(std::uint32_t parent) const;
    void opened(std::uint32_t handle, const Place& place);
    void closed(std::uint32_t handle) { handles_.erase(handle); }
    bool is_open(std::uint32_t handle) const { return handles_.count(handle) != 0; }

    // What GetSubKey opens: nothing when it must give 0.
    std::optional<Place> open(std::uint32_t parent, const char* path) const;
    std::string get_value(std::uint32_t parent, const char* path, const char* name) const;
    // Applies SetValueData and gives what it must return. value_refused: the platform refused
    // to store the value, so only the keys were made.
    int set_value(std::uint32_t parent, const char* path, const char* name, const char* data,
                  bool value_refused = false);
    // The parts of a write, as a platform's RegCreateKeyExA and RegSetValueExA take them:
    // the key made (with the keys on its way) and where it is, nothing when it cannot be made;
    // and a value's bytes stored exactly at a place, false when the name is too long or the
    // key is gone.
    std::optional<Place> create(std::uint32_t parent, const char* path);
    bool put(const Place& place, const std::string& name, std::string bytes);
    // The bytes of a value of an open key (or a predefined one), or of a place; null when
    // there is none.
    const std::string* value_of(std::uint32_t key, const char* name) const;
    const std::string* value_in(const Place& place, const char* name) const;
    // The service's RegDeleteKeyA and, through a key opened for writing, RegDeleteValueA:
    // whether they succeed, and what they remove. Only a key without sub-keys goes; a hive's
    // root, the keys directly below HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT's key stay; a
    // handle open on a removed key reaches nothing, even once a key of its path is made again.
    bool delete_key(std::uint32_t parent, const char* sub_key);
    bool delete_value(std::uint32_t parent, const char* path, const char* name);

    // For the fuzzer's reports.
    static std::string describe(const Place& place);

  private:
    struct Key {
        std::map<std::string, std::unique_ptr<Key>> children;
        std::map<std::string, std::string> values;
        // Which key this is: one made again in the place of a removed one is another key.
        std::uint64_t serial = 0;
    };
    struct Opened {
        Place place;
        std::uint64_t serial = 0;
    };
    std::unique_ptr<Key> make_key() {
        auto key = std::make_unique<Key>();
        key->serial = next_serial_++;
        return key;
    }

    // A path below a place, taken apart, with HKEY_USERS\<id> turned into the user's root.
    struct Target {
        Place start;
        std::vector<std::string> names;  // folded
    };
    std::optional<Target> target(std::uint32_t parent, const char* path) const;
    Key* root(Place::Hive hive);
    const Key* find(const Place& place) const;
    // The user's or the machine's key a place of the classes view stands for (the machine's
    // place when neither has it); any other place as it is.
    Place concrete(const Place& place) const;

    // Names taken apart as every call parses them; nothing when the path is refused.
    static std::optional<std::vector<std::string>> parse(const char* path);

    std::string user_id_;
    std::uint64_t next_serial_ = 1;
    Key user_;
    Key machine_;
    std::map<std::uint32_t, Opened> handles_;
};

// Names and paths are taken apart once and kept; this forgets them, so that an input ends
// with the memory it started with (libFuzzer's leak check runs after any input that ends with
// more blocks than it started with).
void forget_names();
// The name as the service folds it (key_path.h).
std::string fold(const std::string& name);
// Characters as the registry counts them: code points of well-formed UTF-8, else bytes.
std::size_t characters(const std::string& name);

}  // namespace quorvel::fuzz
