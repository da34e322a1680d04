#include "help_text.h"

#include <optional>
#include <string>

namespace quorvel::tool {
namespace {

constexpr const char* kRoots =
    "ROOT is HKCR, HKCU, HKLM or HKU (or HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,\n"
    "HKEY_LOCAL_MACHINE, HKEY_USERS), in any case. KEYPATH is below ROOT, its keys\n"
    "separated by backslashes; the empty KEYPATH \"\" names ROOT itself. ROOT KEYPATH\n"
    "may also be given in one argument, ROOT\\KEYPATH, as the reg tool shows keys.\n";

constexpr const char* kExitStatuses =
    "Exit status: 0 done; 1 the key, value or file does not exist; 2 wrong usage\n"
    "or a bad argument; 3 access denied; 4 the hive is damaged or cannot be found,\n"
    "read or written; 5 any other failure. Failures say why on standard error.\n";

struct CommandHelp {
    const char* name;
    const char* text;
    bool takes_root;
};

constexpr CommandHelp kCommands[] = {
    {"get",
     "usage: quorvel get [--raw | --json] ROOT KEYPATH VALUENAME\n"
     "Prints the value's data and a newline: text for REG_SZ and REG_EXPAND_SZ\n"
     "(unexpanded), one item a line for REG_MULTI_SZ, the decimal number for\n"
     "REG_DWORD and REG_QWORD, hex digits for REG_BINARY and other types.\n"
     "--raw prints the stored bytes as they are; --json prints one object:\n"
     "  {\"name\": \"v\", \"type\": \"REG_DWORD\", \"data\": 42}\n"
     "Exit status 0 when the value exists (its text may be empty), 1 when the key\n"
     "or the value does not exist.\n",
     true},
    {"set",
     "usage: quorvel set [--type TYPE] ROOT KEYPATH VALUENAME DATA\n"
     "Stores DATA, creating the key when it is missing; a REG_SZ value (the\n"
     "default) goes through the quorvel library. TYPE and DATA as `reg add` takes\n"
     "them: REG_SZ or REG_EXPAND_SZ text; REG_MULTI_SZ items separated by \\0;\n"
     "REG_DWORD or REG_QWORD a number, decimal or 0x hex; REG_BINARY hex digits.\n"
     "Use -- before DATA that is itself an option word (--raw, -r, ...).\n",
     true},
    {"list",
     "usage: quorvel list [-r] [--json] ROOT [KEYPATH]\n"
     "Prints the key's subkeys, one [NAME] a line, then its values, one a line:\n"
     "  NAME TYPE DATA\n"
     "NAME is @ for the default value, else the name in quotes. TYPE is the\n"
     "platform's name (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
     "REG_BINARY, REG_NONE, ...) or hex(N) for a type without one. DATA is a quoted\n"
     "string for string types (each string of a REG_MULTI_SZ on its own), the number\n"
     "in hex and decimal for REG_DWORD and REG_QWORD, and comma-separated hex bytes\n"
     "otherwise. Quotes and backslashes are escaped as in .reg files.\n"
     "-r lists the whole tree: each key as [FULL\\PATH], then its values.\n"
     "--json prints an array of key objects, one per key listed:\n"
     "  [{\"key\": \"HKEY_CURRENT_USER\\\\x\", \"subkeys\": [\"a\"], \"values\": [...]}]\n"
     "with values as `get --json` prints them.\n",
     true},
    {"delete",
     "usage: quorvel delete ROOT KEYPATH [VALUENAME]\n"
     "With VALUENAME, deletes that value (\"\" for the key's default value); without,\n"
     "deletes the key and every key and value below it. A root cannot be deleted.\n",
     true},
    {"export",
     "usage: quorvel export ROOT KEYPATH FILE\n"
     "Writes the key and everything below it to FILE as a REGEDIT4 .reg file in the\n"
     "ANSI code page, which the platform's reg tool and `quorvel import` read.\n"
     "FILE is written only when the whole tree was read; - is standard output.\n",
     true},
    {"import",
     "usage: quorvel import FILE\n"
     "Stores what a .reg file says: REGEDIT4 or \"Windows Registry Editor Version\n"
     "5.00\" files, in the ANSI code page, UTF-16 (as the platform's reg tool exports\n"
     "them) or UTF-8 with a byte order mark. [KEY] creates a key, [-KEY] deletes it\n"
     "with its subtree, \"NAME\"=DATA or @=DATA stores a value, \"NAME\"=- deletes\n"
     "one. DATA is \"text\", dword:XXXXXXXX, hex:BYTES or hex(N):BYTES for a value of\n"
     "type N; a line ending in a backslash goes on in the next one. FILE - is\n"
     "standard input.\n"
     "The whole file is read and every key it touches checked first: a fault anywhere\n"
     "is reported as FILE:LINE: reason, exit status 5 (3 when access is denied), and\n"
     "nothing is stored. On a terminal, a long import shows its progress on\n"
     "standard error.\n",
     false},
    {"backup",
     "usage: quorvel backup ROOT FILE\n"
     "Copies the whole hive of ROOT (HKCU or HKLM) to FILE, a new file readable by its\n"
     "owner only, in one consistent snapshot while other programs go on writing.\n"
     "FILE must not exist (status 5 if it does). Reading the hive is enough.\n"
     "On Windows, use the platform's reg save.\n",
     false},
    {"restore",
     "usage: quorvel restore ROOT FILE\n"
     "Replaces everything in the hive of ROOT (HKCU or HKLM) by what FILE, a backup,\n"
     "holds, in one commit that every running program sees at its next read; the\n"
     "hive keeps its file, owner and mode. A FILE that is not a hive backup is\n"
     "refused (status 5) and nothing changes. Keys open in running programs are\n"
     "gone for them. On Windows, use the platform's reg restore.\n",
     false},
    {"help",
     "usage: quorvel help [COMMAND]\n"
     "       quorvel COMMAND --help\n"
     "Prints the overview, or the help of one command.\n",
     false},
};

}  // namespace

const char* overview_help() {
    static const std::string text =
        std::string(
            "usage: quorvel get [--raw | --json] ROOT KEYPATH VALUENAME\n"
            "       quorvel set [--type TYPE] ROOT KEYPATH VALUENAME DATA\n"
            "       quorvel list [-r] [--json] ROOT [KEYPATH]\n"
            "       quorvel delete ROOT KEYPATH [VALUENAME]\n"
            "       quorvel export ROOT KEYPATH FILE\n"
            "       quorvel import FILE\n"
            "       quorvel backup ROOT FILE\n"
            "       quorvel restore ROOT FILE\n"
            "       quorvel help [COMMAND]\n"
            "       quorvel --version\n") +
        kRoots + kExitStatuses;
    return text.c_str();
}

std::optional<std::string> command_help(std::string_view command) {
    for (const CommandHelp& entry : kCommands) {
        if (command == entry.name)
            return std::string(entry.text) + (entry.takes_root ? kRoots : "") +
                   (command == "help" ? "" : kExitStatuses);
    }
    return std::nullopt;
}

}  // namespace quorvel::tool
