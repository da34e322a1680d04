// Key paths and names as the platform reads them: backslash-separated key names that compare
// without regard to case and keep the case they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel_registry.h"

namespace quorvel::service {

// The platform's documented limits, in characters.
inline constexpr std::size_t kMaxKeyNameChars = 255;
inline constexpr std::size_t kMaxValueNameChars = 16383;
inline constexpr std::uint32_t kMaxKeyDepth = 512;
inline constexpr std::uint32_t kMaxLevelsCreatedPerCall = 32;

inline constexpr char kSeparator = '\\';

// Names compare as the platform compares them: both upper-cased character by character (the
// simple mapping, so "ß" stays "ß"; characters beyond the Basic Multilingual Plane stay as
// they are, since the platform upper-cases UTF-16 code units), then byte by byte. The strings
// are in the system code page, UTF-8 here; a name that is not well-formed UTF-8 has only its
// ASCII letters upper-cased. Hives store names folded so (see hive_schema.h): the mapping
// (upper_case_table.h) changes only with a new hive layout that folds them again.
void append_folded(std::string& out, std::string_view name);
// out replaced by name folded.
void assign_folded(std::string& out, std::string_view name);
std::string folded(std::string_view name);
// append_folded's fold, one byte at a time where it folds ASCII eight at a time: what tests hold
// the quicker one to.
void append_folded_one_by_one(std::string& out, std::string_view name);

// Characters as the platform counts them: code points when the bytes are UTF-8, bytes
// otherwise (a single-byte code page).
std::size_t character_count(std::string_view name);
// The longest start of name of at most chars characters as character_count counts them: whole
// UTF-8 characters, never part of one.
std::string_view first_characters(std::string_view name, std::size_t chars);

struct KeyPath {
    // The folded names joined by single separators; what the store looks keys up by.
    std::string folded;
    // The names as given, in order, for creating keys with the case the caller chose.
    std::vector<std::string_view> names;
};

// Splits a sub-key path. Empty names (doubled or trailing separators) are skipped, as the
// platform skips them; a leading separator is ERROR_BAD_PATHNAME and a name longer than the
// platform allows is ERROR_INVALID_PARAMETER. A null path is the empty path.
[[nodiscard]] LONG parse_key_path(const char* path, KeyPath& out);

// parse_key_path's folded path and its number of names, with its status, for a lookup that needs
// no more: an ASCII path is folded in one pass, with nothing allocated once folded has room.
[[nodiscard]] LONG fold_key_path(const char* path, std::string& folded, std::size_t* depth);

// Joins a key's folded path and a folded relative path.
std::string join_folded(std::string_view base, std::string_view relative);

}  // namespace quorvel::service
