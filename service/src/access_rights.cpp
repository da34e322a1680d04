#include "access_rights.h"

namespace quorvel::service {
namespace {

constexpr REGSAM kDelete = 0x00010000u;
constexpr REGSAM kWriteDac = 0x00040000u;
constexpr REGSAM kWriteOwner = 0x00080000u;
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;

}  // namespace

REGSAM granted_access(REGSAM desired, bool hive_writable) {
    REGSAM access =
        desired & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) access |= KEY_READ;
    if (desired & GENERIC_EXECUTE) access |= KEY_EXECUTE;
    if (desired & GENERIC_WRITE) access |= KEY_WRITE;
    if (desired & GENERIC_ALL) access |= KEY_ALL_ACCESS;
    if (desired & MAXIMUM_ALLOWED) access |= hive_writable ? KEY_ALL_ACCESS : KEY_READ;
    return access;
}

bool asks_to_write(REGSAM access) {
    return (access & kWriteRights) != 0;
}

}  // namespace quorvel::service
