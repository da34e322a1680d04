// What the fault and crash tests share: a record of the values the service acknowledged, and
// ways to see what is left on disk.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quorvel_registry.h"

namespace quorvel::service::testing {

// Where the durability tests keep their values: HKEY_CURRENT_USER\<kDurableKey>.
inline constexpr const char* kDurableKey = "Software\\Durable";

// Value name to the text last acknowledged for it.
using Acknowledged = std::map<std::string, std::string>;

// Stores name=value under the durable key; records it when the service says it stored it.
LONG store(Acknowledged* acknowledged, const std::string& name, const std::string& value);
// A write under way when the process died: it may have landed or not.
struct InFlight {
    std::string name;
    std::string value;
};
// The acknowledged values that do not read back as acknowledged (or as the write in flight,
// which may have landed without being acknowledged), each as "name: what was read".
std::vector<std::string> lost_values(const Acknowledged& acknowledged,
                                     const InFlight& in_flight = {});

// Names in a folder that look like temporary files of hive creation.
std::vector<std::string> temporary_files(const std::string& directory);

// SQLite's own verdict on a hive, on a copy made in scratch (so that SQLite's recovery changes
// nothing of the original): "ok" or what quick_check reported.
std::string sqlite_quick_check(const std::string& hive, const std::string& scratch);

// Copies every file of a folder into another.
void copy_folder(const std::string& from, const std::string& to);

}  // namespace quorvel::service::testing
