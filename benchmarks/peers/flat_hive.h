// A flat hive: every value in one key, Software\Bench\Flat, beside the bench hives' ten values
// a key, for the reads of the peer table. Made as BenchHive makes its hives: the service makes
// the file and the key, the values go straight into its tables in one transaction, stored as
// SetValueData stores them.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::bench::peers {

inline constexpr const char* kFlatKey = "Software\\Bench\\Flat";

// Value i's name in the flat key; its data is that of the bench hives' value i.
std::string flat_name(std::size_t index);
// Makes the hive in `directory` (made, or emptied, first).
void make_flat_hive(const std::string& directory, std::size_t values);

}  // namespace quorvel::bench::peers
