// File names as SQLite URIs, for the files opened with URI parameters.
#pragma once

#include <string>

namespace quorvel::service {

// file: and the path, percent-encoded, read only and immutable: SQLite takes no lock on the
// file, opens no journal, WAL or WAL index beside it, and never writes it. For files that
// cannot change while open (a published copy, a backup, a file on read-only media).
std::string immutable_uri(const std::string& path);

}  // namespace quorvel::service
