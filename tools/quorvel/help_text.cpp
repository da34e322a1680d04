#include "tools/quorvel/help_text.h"

#include <optional>
#include <string>

namespace quorvel::tool {
namespace {

constexpr const char* kRoots =
    "ROOT is HKCR, HKCU, HKLM or HKU (or HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,\n"
    "HKEY_LOCAL_MACHINE, HKEY_USERS), in any case. KEYPATH is below ROOT, its keys\n"
    "separated by backslashes; the empty KEYPATH \"\" names ROOT itself.\n";

struct CommandHelp {
    const char* name;
    const char* text;
    bool takes_root;
};

constexpr CommandHelp kCommands[] = {
    {"get",
     "usage: quorvel get ROOT KEYPATH VALUENAME\n"
     "Prints the value's data as text and a newline, through the quorvel library.\n"
     "A missing key or value prints an empty line. Exit status 0.\n",
     true},
    {"set",
     "usage: quorvel set ROOT KEYPATH VALUENAME DATA\n"
     "Stores DATA as a REG_SZ value through the quorvel library, creating the key\n"
     "when it is missing. Exit status 0 when stored, 1 with the reason otherwise.\n",
     true},
    {"list",
     "usage: quorvel list ROOT [KEYPATH]\n"
     "Prints the key's subkeys, one [NAME] a line, then its values, one a line:\n"
     "  NAME TYPE DATA\n"
     "NAME is @ for the default value, else the name in quotes. TYPE is the\n"
     "platform's name (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD,\n"
     "REG_BINARY, REG_NONE, ...) or hex(N) for a type without one. DATA is a quoted\n"
     "string for string types (each string of a REG_MULTI_SZ on its own), the number\n"
     "in hex and decimal for REG_DWORD and REG_QWORD, and comma-separated hex bytes\n"
     "otherwise. Quotes and backslashes are escaped as in .reg files.\n"
     "Exit status 0, or 1 when the key cannot be read.\n",
     true},
    {"delete",
     "usage: quorvel delete ROOT KEYPATH [VALUENAME]\n"
     "With VALUENAME, deletes that value (\"\" for the key's default value); without,\n"
     "deletes the key and every key and value below it. A root cannot be deleted.\n"
     "Exit status 0 when deleted, 1 when it does not exist or cannot be deleted.\n",
     true},
    {"export",
     "usage: quorvel export ROOT KEYPATH FILE\n"
     "Writes the key and everything below it to FILE as a REGEDIT4 .reg file in the\n"
     "ANSI code page, which the platform's reg tool and `quorvel import` read.\n"
     "FILE is written only when the whole tree was read. Exit status 0, or 1.\n",
     true},
    {"import",
     "usage: quorvel import FILE\n"
     "Stores what a .reg file says: REGEDIT4 or \"Windows Registry Editor Version\n"
     "5.00\" files, in the ANSI code page, UTF-16 (as the platform's reg tool exports\n"
     "them) or UTF-8 with a byte order mark. [KEY] creates a key, [-KEY] deletes it\n"
     "with its subtree, \"NAME\"=DATA or @=DATA stores a value, \"NAME\"=- deletes\n"
     "one. DATA is \"text\", dword:XXXXXXXX, hex:BYTES or hex(N):BYTES for a value of\n"
     "type N; a line ending in a backslash goes on in the next one.\n"
     "The whole file is read and every key it touches checked first: a fault anywhere\n"
     "is reported as FILE:LINE: reason, exit status 1, and nothing is stored.\n",
     false},
    {"backup",
     "usage: quorvel backup ROOT FILE\n"
     "Copies the whole hive of ROOT (HKCU or HKLM) to FILE, a new file readable by its\n"
     "owner only, in one consistent snapshot while other programs go on writing.\n"
     "FILE must not exist. Reading the hive is enough. Exit status 0, or 1.\n"
     "On Windows, use the platform's reg save.\n",
     false},
    {"restore",
     "usage: quorvel restore ROOT FILE\n"
     "Replaces everything in the hive of ROOT (HKCU or HKLM) by what FILE, a backup,\n"
     "holds, in one commit that every running program sees at its next read; the\n"
     "hive keeps its file, owner and mode. A FILE that is not a hive backup is\n"
     "refused and nothing changes. Keys open in running programs are gone for them.\n"
     "Exit status 0, or 1. On Windows, use the platform's reg restore.\n",
     false},
    {"help",
     "usage: quorvel help [COMMAND]\n"
     "       quorvel COMMAND --help\n"
     "Prints the overview, or the help of one command.\n",
     false},
};

}  // namespace

const char* overview_help() {
    static const std::string text = std::string(
                                        "usage: quorvel get ROOT KEYPATH VALUENAME\n"
                                        "       quorvel set ROOT KEYPATH VALUENAME DATA\n"
                                        "       quorvel list ROOT [KEYPATH]\n"
                                        "       quorvel delete ROOT KEYPATH [VALUENAME]\n"
                                        "       quorvel export ROOT KEYPATH FILE\n"
                                        "       quorvel import FILE\n"
                                        "       quorvel backup ROOT FILE\n"
                                        "       quorvel restore ROOT FILE\n"
                                        "       quorvel help [COMMAND]\n") +
                                    kRoots;
    return text.c_str();
}

std::optional<std::string> command_help(std::string_view command) {
    for (const CommandHelp& entry : kCommands) {
        if (command == entry.name)
            return std::string(entry.text) + (entry.takes_root ? kRoots : "");
    }
    return std::nullopt;
}

}  // namespace quorvel::tool
