#include "tools/quorvel/edit_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "tools/quorvel/output_file.h"
#include "tools/quorvel/reg_file.h"
#include "tools/quorvel/reg_text.h"
#include "tools/quorvel/registry_editor.h"
#include "tools/quorvel/registry_roots.h"
#include "tools/quorvel/status_text.h"
#include "tools/quorvel/system_code_page.h"
#include "tools/quorvel/value_listing.h"

namespace quorvel::tool {
namespace {

std::optional<Root> parse_root(const char* name) {
    const std::optional<Root> root = root_from_name(name);
    if (!root) std::fprintf(stderr, "quorvel: '%s' is not a registry root\n", name);
    return root;
}

std::string shown_path(const char* root, const std::string& path) {
    return path.empty() ? std::string(root) : std::string(root) + "\\" + path;
}

// The whole file, or nullopt after saying why not. Larger files than a .reg file can hold
// are refused before they are read.
std::optional<std::string> read_file(const char* name) {
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "quorvel: %s: cannot open: %s\n", name, std::strerror(errno));
        return std::nullopt;
    }
    std::string bytes;
    char chunk[65536];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.append(chunk, count);
        if (bytes.size() > kMaxFileBytes) break;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "quorvel: %s: cannot read\n", name);
        return std::nullopt;
    }
    return bytes;
}

int report(const std::string& what, RegistryStatus status) {
    std::fprintf(stderr, "quorvel: %s: %s\n", what.c_str(), status_text(status).c_str());
    return 1;
}

}  // namespace

bool editing_available() {
    return true;
}

int run_list(int argc, char** argv) {
    const std::optional<Root> root = parse_root(argv[0]);
    if (!root) return 2;
    const std::string path = argc > 1 ? argv[1] : "";
    KeyContents contents;
    const RegistryStatus status = read_key(*root, path, &contents);
    if (status != 0) return report("cannot list " + shown_path(argv[0], path), status);
    for (const std::string& subkey : contents.subkeys) {
        std::printf("%s\n", listing_line_for_subkey(subkey).c_str());
    }
    for (const RegValue& value : contents.values) {
        std::printf("%s\n", listing_line_for_value(value).c_str());
    }
    return 0;
}

int run_delete(int argc, char** argv) {
    const std::optional<Root> root = parse_root(argv[0]);
    if (!root) return 2;
    const std::string path = argv[1];
    if (argc > 2) {
        const RegistryStatus status = delete_value(*root, path, argv[2]);
        if (status != 0) {
            return report("cannot delete value \"" + std::string(argv[2]) + "\" of " +
                              shown_path(argv[0], path),
                          status);
        }
        return 0;
    }
    if (path.empty()) {
        std::fprintf(stderr, "quorvel: refusing to delete the root %s\n", argv[0]);
        return 1;
    }
    const RegistryStatus status = delete_tree(*root, path);
    if (status != 0) return report("cannot delete " + shown_path(argv[0], path), status);
    return 0;
}

int run_export(int, char** argv) {
    const std::optional<Root> root = parse_root(argv[0]);
    if (!root) return 2;
    const std::string path = argv[1];
    RegDocument document;
    const RegistryStatus status = read_tree(*root, path, &document);
    if (status != 0) return report("cannot export " + shown_path(argv[0], path), status);
    if (const RegKey* key = key_that_cannot_be_written(document)) {
        std::fprintf(
            stderr,
            "quorvel: cannot export %s: a .reg file cannot hold the line break in the key name\n",
            quote_reg_string(key->path).c_str());
        return 1;
    }
    return replace_file(argv[2], write_reg_file(document)) ? 0 : 1;
}

int run_import(int, char** argv) {
    const char* name = argv[0];
    const std::optional<std::string> bytes = read_file(name);
    if (!bytes) return 1;
    std::variant<RegDocument, RegFileError> parsed = read_reg_file(*bytes, system_code_page());
    if (const RegFileError* error = std::get_if<RegFileError>(&parsed)) {
        if (error->line == 0) {
            std::fprintf(stderr, "quorvel: %s: %s\n", name, error->reason.c_str());
        } else {
            std::fprintf(stderr, "quorvel: %s:%zu: %s\n", name, error->line, error->reason.c_str());
        }
        return 1;
    }
    const RegDocument& document = std::get<RegDocument>(parsed);
    for (const RegFileError& warning : document.warnings) {
        std::fprintf(stderr, "quorvel: %s:%zu: warning: %s\n", name, warning.line,
                     warning.reason.c_str());
    }
    const std::optional<ApplyFailure> failure = apply_document(document);
    if (failure) {
        std::fprintf(stderr, "quorvel: %s:%zu: %s: %s\n", name, failure->line,
                     failure->action.c_str(), status_text(failure->status).c_str());
        return 1;
    }
    return 0;
}

}  // namespace quorvel::tool
