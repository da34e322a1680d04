#include "value_commands.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_options.h"
#include "exit_status.h"
#include "failure_report.h"
#include "json_output.h"
#include "key_arguments.h"
#include "standard_streams.h"
#include "tools/host/quorvel_library.h"
#include "value_access.h"
#include "value_types.h"

namespace quorvel::tool {
namespace {

std::string value_label(const std::string& name) {
    return name.empty() ? std::string("the default value") : "value \"" + name + "\"";
}

bool write_stdout(const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
           std::fflush(stdout) == 0;
}

// set without a type, or with REG_SZ, goes through the library's SetValueData, as any host's
// write does; only when that fails does the tool ask the registry itself, to say why.
int set_text(const KeyArgument& key, const std::string& name, const std::string& text) {
    quorvel::host::Library library;
    if (!library.loaded()) {
        // The library is what this command stands for: storing around it would hide a broken
        // install.
        std::fprintf(stderr, "quorvel: cannot load %s\n", quorvel::host::kModuleName);
        return kExitOtherFailure;
    }
    const std::uint32_t root = library.GetReservedKey(root_selector(key.root));
    if (library.SetValueData(root, key.path.c_str(), name.c_str(), text.c_str()) == 1) {
        return kExitSuccess;
    }
    // The library answers only 0: the same write through the registry tells why.
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    const std::int32_t status = write_value(key.root, key.path, name, kRegSz, data);
    if (status != 0) {
        return report_failure("cannot store " + value_label(name) + " in " + key.shown, status,
                              key.root);
    }
    std::fprintf(stderr,
                 "quorvel: the library did not store %s in %s; stored through the registry "
                 "directly\n",
                 value_label(name).c_str(), key.shown.c_str());
    return kExitSuccess;
}

}  // namespace

int run_get(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() < 2 || arguments.size() > 3) return report_wrong_arguments("get");
    const std::optional<KeyArgument> key = key_argument_or_report(arguments);
    if (!key) return kExitUsage;
    if (key->consumed + 1 != arguments.size()) return report_wrong_arguments("get");
    const std::string& name = arguments.back();

    const ValueRead read = read_value(key->root, key->path, name);
    if (read.key_status == 2) {
        std::fprintf(stderr, "quorvel: no key %s\n", key->shown.c_str());
        return kExitNotFound;
    }
    if (read.key_status != 0) {
        return report_failure("cannot open " + key->shown, read.key_status, key->root);
    }
    if (read.value_status == 2) {
        std::fprintf(stderr, "quorvel: %s has no %s\n", key->shown.c_str(),
                     name.empty() ? "default value" : ("value \"" + name + "\"").c_str());
        return kExitNotFound;
    }
    if (read.value_status != 0) {
        return report_failure("cannot read " + value_label(name) + " of " + key->shown,
                              read.value_status, key->root);
    }

    const CommandOptions& options = command_options();
    std::string out;
    if (options.raw) {
        use_binary_mode(stdout);
        out.assign(read.value.data.begin(), read.value.data.end());
    } else if (options.json) {
        out = json_value(read.value) + "\n";
    } else {
        out = shown_value(read.value.type, read.value.data);
    }
    if (!write_stdout(out)) {
        std::fprintf(stderr, "quorvel: cannot write to standard output\n");
        return kExitOtherFailure;
    }
    return kExitSuccess;
}

int run_set(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() < 3 || arguments.size() > 4) return report_wrong_arguments("set");
    const std::optional<KeyArgument> key = key_argument_or_report(arguments);
    if (!key) return kExitUsage;
    if (key->consumed + 2 != arguments.size()) return report_wrong_arguments("set");
    const std::string& name = arguments[arguments.size() - 2];
    const std::string& text = arguments.back();

    const CommandOptions& options = command_options();
    std::uint32_t type = kRegSz;
    if (options.type) {
        const std::optional<std::uint32_t> named = settable_type(*options.type);
        if (!named) {
            std::fprintf(stderr,
                         "quorvel: '%s' is not a type set takes: REG_SZ, REG_EXPAND_SZ, "
                         "REG_MULTI_SZ, REG_DWORD, REG_QWORD or REG_BINARY\n",
                         options.type->c_str());
            return kExitUsage;
        }
        type = *named;
    }
    if (type == kRegSz) return set_text(*key, name, text);

    std::string reason;
    const std::optional<std::vector<std::uint8_t>> data = data_for_type(type, text, &reason);
    if (!data) {
        std::fprintf(stderr, "quorvel: '%s': %s\n", text.c_str(), reason.c_str());
        return kExitUsage;
    }
    const std::int32_t status = write_value(key->root, key->path, name, type, *data);
    if (status != 0) {
        return report_failure("cannot store " + value_label(name) + " in " + key->shown, status,
                              key->root);
    }
    return kExitSuccess;
}

}  // namespace quorvel::tool
