#include "edit_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_options.h"
#include "exit_status.h"
#include "failure_report.h"
#include "json_output.h"
#include "key_arguments.h"
#include "key_trees.h"
#include "output_file.h"
#include "progress_line.h"
#include "reg_file.h"
#include "reg_text.h"
#include "root_names.h"
#include "standard_streams.h"
#include "status_text.h"
#include "system_code_page.h"
#include "value_listing.h"

namespace quorvel::tool {
namespace {

// "-" names standard input or output, as Unix tools have it.
bool is_standard_stream(const char* name) {
    return std::strcmp(name, "-") == 0;
}

const char* file_label(const char* name) {
    return is_standard_stream(name) ? "standard input" : name;
}

ExitStatus exit_status_for_errno(int error) {
    if (error == ENOENT || error == ENOTDIR) return kExitNotFound;
    if (error == EACCES || error == EPERM || error == EROFS) return kExitAccessDenied;
    return kExitOtherFailure;
}

// The whole file, or nullopt after saying why not. Larger files than a .reg file can hold
// are refused before they are read.
std::optional<std::string> read_file(const char* name, ExitStatus* failure) {
    std::FILE* file = stdin;
    if (is_standard_stream(name)) {
        use_binary_mode(stdin);
    } else if ((file = std::fopen(name, "rb")) == nullptr) {
        const int error = errno;
        std::fprintf(stderr, "quorvel: %s: cannot open: %s\n", name, std::strerror(error));
        *failure = exit_status_for_errno(error);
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
    if (file != stdin) std::fclose(file);
    if (failed) {
        std::fprintf(stderr, "quorvel: %s: cannot read\n", file_label(name));
        *failure = kExitOtherFailure;
        return std::nullopt;
    }
    return bytes;
}

int write_file(const char* name, const std::string& bytes) {
    if (is_standard_stream(name)) {
        use_binary_mode(stdout);
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "quorvel: cannot write to standard output\n");
            return kExitOtherFailure;
        }
        return kExitSuccess;
    }
    return replace_file(name, bytes) ? kExitSuccess : kExitOtherFailure;
}

std::size_t item_count(const RegDocument& document) {
    std::size_t count = 0;
    for (const RegKey& key : document.keys) count += 1 + key.values.size();
    return count;
}

// The tree as read_tree reads it, a subtree of the top key at a time, so that a long export
// can show how far it got.
RegistryStatus read_tree_with_progress(Root root, const std::string& path, RegDocument* tree) {
    KeyContents top;
    RegistryStatus status = read_key(root, path, &top);
    if (status != 0) return status;
    RegKey key;
    key.path = join_rooted_path(root, path);
    key.values = std::move(top.values);
    std::size_t done = 1 + key.values.size();
    tree->keys.push_back(std::move(key));
    ProgressLine progress("exported", ProgressLine::kUnknownTotal);
    for (const std::string& subkey : top.subkeys) {
        const std::size_t before = tree->keys.size();
        status = read_tree(root, path.empty() ? subkey : path + "\\" + subkey, tree);
        if (status != 0) return status;
        for (std::size_t i = before; i < tree->keys.size(); ++i) {
            done += 1 + tree->keys[i].values.size();
        }
        progress.update(done);
    }
    return 0;
}

std::vector<std::string> arguments_of(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void print_key_lines(const std::vector<std::string>& subkeys, const std::vector<RegValue>& values) {
    for (const std::string& subkey : subkeys) {
        std::printf("%s\n", listing_line_for_subkey(subkey).c_str());
    }
    for (const RegValue& value : values) {
        std::printf("%s\n", listing_line_for_value(value).c_str());
    }
}

// The subkeys each key of a tree read by read_tree has: those of the keys that follow it,
// one level down.
std::vector<std::string> subkeys_in_tree(const RegDocument& tree, std::size_t at) {
    std::vector<std::string> names;
    const std::string prefix = tree.keys[at].path + "\\";
    for (std::size_t i = at + 1; i < tree.keys.size(); ++i) {
        const std::string& path = tree.keys[i].path;
        if (path.compare(0, prefix.size(), prefix) != 0) break;
        const std::string rest = path.substr(prefix.size());
        if (rest.find('\\') == std::string::npos) names.push_back(rest);
    }
    return names;
}

// What list printed reached standard output: a full disk or a closed pipe is a failure.
int listed_to_stdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "quorvel: cannot write to standard output\n");
        return kExitOtherFailure;
    }
    return kExitSuccess;
}

}  // namespace

bool editing_available() {
    return true;
}

int run_list(int argc, char** argv) {
    const std::vector<std::string> arguments = arguments_of(argc, argv);
    const std::optional<KeyArgument> key = key_argument_or_report(arguments);
    if (!key) return kExitUsage;
    if (key->consumed != arguments.size()) return report_wrong_arguments("list");
    const CommandOptions& options = command_options();

    if (!options.recursive) {
        KeyContents contents;
        const RegistryStatus status = read_key(key->root, key->path, &contents);
        if (status != 0) return report_failure("cannot list " + key->shown, status, key->root);
        if (options.json) {
            std::printf("[%s]\n", json_key(join_rooted_path(key->root, key->path), contents.subkeys,
                                           contents.values)
                                      .c_str());
        } else {
            print_key_lines(contents.subkeys, contents.values);
        }
        return listed_to_stdout();
    }

    // The whole tree, each key with its full path before its values, parents first.
    RegDocument tree;
    const RegistryStatus status = read_tree(key->root, key->path, &tree);
    if (status != 0) return report_failure("cannot list " + key->shown, status, key->root);
    if (options.json) std::printf("[");
    for (std::size_t i = 0; i < tree.keys.size(); ++i) {
        const RegKey& entry = tree.keys[i];
        if (options.json) {
            std::printf("%s%s", i > 0 ? ",\n " : "",
                        json_key(entry.path, subkeys_in_tree(tree, i), entry.values).c_str());
        } else {
            std::printf("%s[%s]\n", i > 0 ? "\n" : "", entry.path.c_str());
            print_key_lines({}, entry.values);
        }
    }
    if (options.json) std::printf("]\n");
    return listed_to_stdout();
}

int run_delete(int argc, char** argv) {
    const std::vector<std::string> arguments = arguments_of(argc, argv);
    const std::optional<KeyArgument> key = key_argument_or_report(arguments);
    if (!key) return kExitUsage;
    if (arguments.size() > key->consumed + 1) return report_wrong_arguments("delete");
    if (arguments.size() == key->consumed + 1) {
        const std::string& name = arguments.back();
        const RegistryStatus status = delete_value(key->root, key->path, name);
        if (status != 0) {
            const std::string label =
                name.empty() ? std::string("the default value") : "value \"" + name + "\"";
            return report_failure("cannot delete " + label + " of " + key->shown, status,
                                  key->root);
        }
        return kExitSuccess;
    }
    if (key->path.empty()) {
        std::fprintf(stderr, "quorvel: refusing to delete the root %s\n", key->shown.c_str());
        return kExitUsage;
    }
    const RegistryStatus status = delete_tree(key->root, key->path);
    if (status != 0) return report_failure("cannot delete " + key->shown, status, key->root);
    return kExitSuccess;
}

int run_export(int argc, char** argv) {
    const std::vector<std::string> arguments = arguments_of(argc, argv);
    const std::optional<KeyArgument> key = key_argument_or_report(arguments);
    if (!key) return kExitUsage;
    if (arguments.size() != key->consumed + 1) return report_wrong_arguments("export");
    RegDocument document;
    const RegistryStatus status = read_tree_with_progress(key->root, key->path, &document);
    if (status != 0) return report_failure("cannot export " + key->shown, status, key->root);
    if (const RegKey* unwritable = key_that_cannot_be_written(document)) {
        std::fprintf(
            stderr,
            "quorvel: cannot export %s: a .reg file cannot hold the line break in the key name\n",
            quote_reg_string(unwritable->path).c_str());
        return kExitOtherFailure;
    }
    return write_file(argv[argc - 1], write_reg_file(document));
}

int run_import(int, char** argv) {
    const char* name = file_label(argv[0]);
    ExitStatus read_failure = kExitOtherFailure;
    const std::optional<std::string> bytes = read_file(argv[0], &read_failure);
    if (!bytes) return read_failure;
    std::variant<RegDocument, RegFileError> parsed = read_reg_file(*bytes, system_code_page());
    if (const RegFileError* error = std::get_if<RegFileError>(&parsed)) {
        if (error->line == 0) {
            std::fprintf(stderr, "quorvel: %s: %s\n", name, error->reason.c_str());
        } else {
            std::fprintf(stderr, "quorvel: %s:%zu: %s\n", name, error->line, error->reason.c_str());
        }
        return kExitOtherFailure;
    }
    const RegDocument& document = std::get<RegDocument>(parsed);
    for (const RegFileError& warning : document.warnings) {
        std::fprintf(stderr, "quorvel: %s:%zu: warning: %s\n", name, warning.line,
                     warning.reason.c_str());
    }
    // Storing is one step, all or nothing: the line can only say that it goes on.
    WorkingLine progress("importing", "imported", item_count(document));
    const std::optional<ApplyFailure> failure = apply_document(document);
    progress.finish(!failure);
    if (failure) {
        std::fprintf(stderr, "quorvel: %s:%zu: %s: %s\n", name, failure->line,
                     failure->action.c_str(), status_text(failure->status).c_str());
        // A parameter the registry refuses (a name over its limits) came from the file.
        const ExitStatus status = exit_status_for(failure->status);
        return failure->status == 0 || status == kExitUsage ? kExitOtherFailure : status;
    }
    return kExitSuccess;
}

}  // namespace quorvel::tool
