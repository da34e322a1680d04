// Every key and value below a root as the service lists them, one line each, in the form that
// fixtures/make-layout3-hives.py writes to layout3-hives.txt: what a hive holds, to set beside
// what the release that made a fixture listed.
#pragma once

#include <string>

#include "quorvel_registry.h"

namespace quorvel::service::testing {

// "key ROOT\path|class in hex|write time" and "value ROOT\path|name in hex|type|data in hex"
// ("-" for nothing), keys depth first in listing order, a key's values before its subkeys.
// Empty after the first call that fails, with the failure in *error.
std::string listing_dump(HKEY root, const std::string& root_name, std::string* error);

// "" when the listings are the same, else the first line where they part (each cut short).
std::string first_difference(const std::string& listed, const std::string& expected);

// The lines of a listing that are of keys and values below path ("HKLM\\Software").
std::string lines_below(const std::string& listing, const std::string& path);

// The layout-3 fixtures installed as the registry's machine and user hives, as their maker
// left them (checkpointed, no WAL), and the listing their maker saw.
void install_layout3_fixtures(const std::string& machine_hive, const std::string& user_hive);
std::string layout3_fixture_listing();
// Likewise the layout-4 fixtures.
void install_layout4_fixtures(const std::string& machine_hive, const std::string& user_hive);
std::string layout4_fixture_listing();

}  // namespace quorvel::service::testing
