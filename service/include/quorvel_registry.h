/* The registry service for POSIX systems: the platform's registry functions, under their
 * names and in their argument order, with 32-bit types on every architecture.
 * Code written against the platform's registry API builds against this header unchanged. */
#ifndef QUORVEL_REGISTRY_H
#define QUORVEL_REGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HKEY;
typedef HKEY* PHKEY;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef uint32_t REGSAM;
typedef uint8_t BYTE;
typedef BYTE* LPBYTE;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* LPSECURITY_ATTRIBUTES;

/* 100-nanosecond intervals since 1 January 1601 (UTC), in two halves, as the platform has it. */
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

#define HKEY_CLASSES_ROOT ((HKEY)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)0x80000002u)
#define HKEY_USERS ((HKEY)0x80000003u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x00020019u
#define KEY_EXECUTE 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define MAXIMUM_ALLOWED 0x02000000u
#define GENERIC_ALL 0x10000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_READ 0x80000000u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define REG_OPTION_CREATE_LINK 2u
#define REG_OPTION_BACKUP_RESTORE 4u
#define REG_OPTION_OPEN_LINK 8u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_PATHNAME 161
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_NOACCESS 998
#define ERROR_BADDB 1009
#define ERROR_REGISTRY_IO_FAILED 1016
#define ERROR_KEY_DELETED 1018

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD data_size);
LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options,
                     REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition);
LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
LONG RegCloseKey(HKEY key);
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_length, LPDWORD reserved,
                   LPSTR key_class, LPDWORD class_length, PFILETIME last_write_time);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_length,
                   LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);
LONG RegDeleteValueA(HKEY key, LPCSTR value_name);
LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key);

/* The service's own extension, not a platform function: a batch of changes to one hive, stored
 * together or not at all, in one durable commit.
 *
 * QuorvelRegBeginBatch(root) opens a batch on the hive that root names (HKEY_CURRENT_USER and
 * HKEY_USERS the user's hive, HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT the machine's) for the
 * calling thread: it waits, as a write does, until no other writer holds the hive, and then
 * holds it itself. Until the batch ends, every call this thread makes on that hive works inside
 * it and sees its changes; every other thread and process sees none of them, and their writes
 * to the hive wait (and fail after the ten seconds any write waits). Each call stays all or
 * nothing: one that fails leaves the batch as it was before the call.
 *
 * QuorvelRegEndBatch(root, keep) ends it: with keep non-zero it stores every change of the
 * batch at once, durably, or none of them (a failure then is the call's result); with keep 0
 * it discards them. A batch never ended is discarded when its thread exits.
 *
 * Results: ERROR_INVALID_HANDLE for anything but a predefined key; ERROR_ACCESS_DENIED from
 * QuorvelRegBeginBatch on a hive this process may not write; ERROR_INVALID_PARAMETER for a
 * batch begun twice on the hive by the thread, or ended without one; after a storage failure
 * that undid the whole batch (a full disk), every later change in it and its end fail and
 * nothing of it is stored. Outside a batch, every function behaves as it always does. */
LONG QuorvelRegBeginBatch(HKEY root);
LONG QuorvelRegEndBatch(HKEY root, DWORD keep);

/* The service's own extension: RegOpenKeyExA(key, sub_key, 0, KEY_QUERY_VALUE),
 * RegQueryValueExA(opened, value_name, NULL, type, data, data_size) and RegCloseKey(opened) in
 * one call, with the answer that sequence gives (the open's failure, or the query's: the size
 * alone with no buffer, ERROR_MORE_DATA and the size needed when the buffer is too small), and
 * no handle made. */
LONG QuorvelRegQueryValueAt(HKEY key, LPCSTR sub_key, LPCSTR value_name, LPDWORD type,
                            LPBYTE data, LPDWORD data_size);

/* The whole hive of HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE to a new file (ERROR_ALREADY_EXISTS
 * when file exists), consistent while other processes write; reading the hive is enough. */
LONG QuorvelRegBackupHive(HKEY root, LPCSTR file);
/* The hive's whole content replaced by a backup's, in one commit that every process sees at
 * its next read; ERROR_BADDB, and nothing changed, when file is not one of our hives. Handles
 * open on keys below the root then answer ERROR_KEY_DELETED. */
LONG QuorvelRegRestoreHive(HKEY root, LPCSTR file);

/* The path of the file that holds root's hive (HKEY_CURRENT_USER and HKEY_USERS the user's,
 * HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT the machine's), by the rules the service opens it
 * with, for messages that must name it. Neither the file nor its folders need exist: nothing
 * is opened or made. *file_size is in bytes, the terminating zero included: with file null it
 * is set to the size needed; when smaller than that, ERROR_MORE_DATA, nothing written, and
 * the size needed in *file_size.
 *
 * Results: ERROR_INVALID_HANDLE for anything but a predefined key; ERROR_INVALID_PARAMETER
 * for a null file_size; ERROR_PATH_NOT_FOUND when the environment names no usable folder (a
 * relative QUORVEL_REGISTRY_DIR, no home at all); ERROR_ACCESS_DENIED when a folder on the way
 * is not one the service trusts, so that it would open nothing there. A home that does not
 * exist is no failure here: the file is named in it, and opening the hive answers
 * ERROR_PATH_NOT_FOUND. */
LONG QuorvelRegQueryHiveFile(HKEY root, LPSTR file, LPDWORD file_size);

#ifdef __cplusplus
}
#endif

#endif
