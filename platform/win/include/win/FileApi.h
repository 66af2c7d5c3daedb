#pragma once
// The file calls of the Windows API that a restore makes, over host files:
// CreateFileW opens a Windows path (mapped to its host file), BackupWrite
// replays records of the Windows backup stream format onto the open file,
// and failures are Windows error numbers behind GetLastError (one per
// thread).
//
// BackupWrite takes the records as they are fed, in pieces of any size: a
// WIN32_STREAM_ID header (uint32 stream ID, uint32 attributes, int64 size,
// uint32 name size, then the UTF-16LE name), then size bytes of data. On
// the host the records become:
//   1 (file data)       the file's bytes, from its start on
//   9 (sparse block)    int64 offset, then bytes written at that offset
//   4 (alternate data)  the extended attribute "user.winstrm.<name>", the
//                       name taken from ":<name>:$DATA"; made at the header,
//                       so that an empty stream exists too
//   3 (security)        with process-security set: owner and group from the
//                       descriptor's SIDs ("S-1-22-1-<uid>",
//                       "S-1-22-2-<gid>"; "S-1-5-32-544" and "S-1-5-18" are
//                       root), the permission bits from the allowed ACEs of
//                       the owner, the group and everyone ("S-1-1-0");
//                       skipped without it
//   any other           the extended attribute "user.winmeta.<id>" holding
//                       the record's data
// A file system that refuses user extended attributes, or a value too large
// for it, fails that record with ERROR_EAS_NOT_SUPPORTED; the context then
// waits for the next header, as it does after any failed record.
//
// Windows paths map to host paths through the mapper that the base library
// installs (its drive map and volume table); without one, "X:\..." maps
// through the drive map and a host path starting with "/" stays as it is.

#include <cstdint>
#include <string>

namespace win {

using HANDLE = void*;
using DWORD = uint32_t;
using BOOL = int;
using LPVOID = void*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD WRITE_DAC = 0x00040000u;
constexpr DWORD WRITE_OWNER = 0x00080000u;
constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000u;

constexpr DWORD FILE_SHARE_READ = 1, FILE_SHARE_WRITE = 2, FILE_SHARE_DELETE = 4;
constexpr DWORD CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4, TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// Opens a link itself: on the host, no path ending in a link is followed.
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;

constexpr DWORD BACKUP_DATA = 1, BACKUP_EA_DATA = 2, BACKUP_SECURITY_DATA = 3, BACKUP_ALTERNATE_DATA = 4,
                BACKUP_LINK = 5, BACKUP_PROPERTY_DATA = 6, BACKUP_OBJECT_ID = 7, BACKUP_REPARSE_DATA = 8,
                BACKUP_SPARSE_BLOCK = 9, BACKUP_TXFS_DATA = 10;

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_EAS_NOT_SUPPORTED = 282;
constexpr DWORD ERROR_STOPPED_ON_SYMLINK = 681;
constexpr DWORD ERROR_USER_MAPPED_FILE = 1224;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;

HANDLE CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void SetLastError(DWORD error);
// With abort set, only releases the context (and sets it to null).
BOOL BackupWrite(HANDLE file, const uint8_t* buffer, DWORD bytesToWrite, DWORD* bytesWritten, BOOL abort,
                 BOOL processSecurity, LPVOID* context);

// The host descriptor behind a handle; -1 for an invalid one.
int getHandleFD(HANDLE handle);
// A handle over fd (taken over), an entry that the caller opened itself at
// hostPath: the backup calls then act on that very entry.
HANDLE adoptFileDescriptor(int fd, const std::string& hostPath, bool isFolder, DWORD desiredAccess);
// Contexts that BackupWrite holds now, for tests that check their release.
int getOpenBackupContextCount();
// For tests: sees every piece fed to BackupWrite (not the abort calls)
// before it is taken; a result other than ERROR_SUCCESS fails the call
// with it. Null removes the hook.
using BackupWriteHook = DWORD (*)(const uint8_t* bytes, DWORD count, void* cookie);
void setBackupWriteHook(BackupWriteHook hook, void* cookie);

// The Windows error of an errno value; when writing an extended attribute,
// values the attribute cannot be kept for give ERROR_EAS_NOT_SUPPORTED.
DWORD windowsErrorFromErrno(int err, bool writingXattr = false);
// The errno value of a Windows error as the base library's system errors
// carry it; a Windows error without one (282, 681, 1224 and the like, all
// beyond errno's range) stays as it is.
int errnoFromWindowsError(DWORD error);

// Returns the host path of a Windows path, or empty with *error set.
using PathMapper = std::string (*)(const std::u16string& windowsPath, DWORD* error);
void setPathMapper(PathMapper mapper);

}  // namespace win
