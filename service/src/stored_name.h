// How a value row stores its name as given beside its fold (hive_schema.h). Most names differ
// from their fold only in ASCII letters written in lower case: such a name is stored as an
// integer whose bit i says that byte i of the fold is such a letter lowered, a byte or two in
// place of the whole name again. Any other name is stored as it is, a blob.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "quorvel_registry.h"

namespace quorvel::service {

// Binds the stored form of name, whose fold is fold, to the statement's parameter.
int bind_stored_name(sqlite3_stmt* statement, int index, std::string_view fold,
                     std::string_view name);

// The name as given, from the stored form in column of the statement's row and the fold.
// ERROR_BADDB when an integer names bytes of the fold that are no upper-case ASCII letters:
// the hive is not as this service writes it.
[[nodiscard]] LONG given_name(sqlite3_stmt* statement, int column, std::string_view fold, std::string* name);

// For statements that copy value rows: quorvel_stored_name(fold, name), the stored form of a
// name as given (rows of the third layout hold every name so); quorvel_given_name(fold,
// stored), the name as given from either form, NULL where given_name finds the hive damaged.
int register_stored_name_functions(sqlite3* db);

}  // namespace quorvel::service
