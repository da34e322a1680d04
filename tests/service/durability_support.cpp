#include "durability_support.h"

#include <sqlite3.h>

#include <filesystem>

#include "service_test_support.h"

namespace quorvel::service::testing {

LONG store(Acknowledged* acknowledged, const std::string& name, const std::string& value) {
    const LONG status = put_string(HKEY_CURRENT_USER, kDurableKey, name.c_str(), value);
    if (status == ERROR_SUCCESS) (*acknowledged)[name] = value;
    return status;
}

std::vector<std::string> lost_values(const Acknowledged& acknowledged, const InFlight& in_flight) {
    std::vector<std::string> lost;
    for (const auto& [name, value] : acknowledged) {
        const std::string read = get_string(HKEY_CURRENT_USER, kDurableKey, name.c_str());
        if (name == in_flight.name && read == in_flight.value) continue;
        if (read != value)
            lost.push_back(name + ": read \"" + read + "\", acknowledged \"" + value + "\"");
    }
    return lost;
}

std::vector<std::string> temporary_files(const std::string& directory) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".new-") != std::string::npos) found.push_back(name);
    }
    return found;
}

void copy_folder(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        std::filesystem::copy(entry.path(), to + "/" + entry.path().filename().string(),
                              std::filesystem::copy_options::overwrite_existing);
    }
}

std::string sqlite_quick_check(const std::string& hive, const std::string& scratch) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const std::string name = std::filesystem::path(hive).filename().string();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string from = hive + suffix;
        if (std::filesystem::exists(from)) {
            std::filesystem::copy_file(from, scratch + "/" + name + suffix);
        }
    }
    sqlite3* db = nullptr;
    const std::string copy = scratch + "/" + name;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    std::string verdict;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &statement, nullptr) != SQLITE_OK) {
        verdict = sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            verdict += text != nullptr ? reinterpret_cast<const char*>(text) : "?";
        }
        if (verdict.empty()) verdict = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return verdict;
}

}  // namespace quorvel::service::testing
