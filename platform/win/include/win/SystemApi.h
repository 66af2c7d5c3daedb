#pragma once
// Small system calls of the Windows API over the machine root:
//   GetWindowsDirectoryW     folders.ini [windows] main, as a Windows path
//   GetDiskFreeSpaceExW,     devices.ini: a volume by its mount point (its
//   GetDriveTypeW            length, else the rest of its disk or image;
//                            removable when the volume or its disk is;
//                            optical ones are CD-ROM drives; a drive of
//                            drives.ini without a volume is fixed, or
//                            remote when it maps a share "//host/share")
//   GetKeyboardLayout,       machine.ini [keyboard] layout= (the HKL as a
//   GetKeyboardLayoutNameW   number, 0x04090409 by default), layoutName=
//                            (the low word of the layout as 8 hex digits by
//                            default), nameFails=1 (the name call fails
//                            with ERROR_INVALID_HANDLE)
//   IsWow64Process2          machine.ini [cpu] native= and process=
//                            (IMAGE_FILE_MACHINE numbers; 0x8664 and 0, a
//                            native process, by default); the lookup finds
//                            none when [cpu] isWow64Process2=0
// and the texts Windows has for the HRESULTs the stand-ins raise.

#include <cstdint>
#include <string>

#include "win/FileApi.h"

namespace win {

using HKL = uintptr_t;
using HRESULT = int32_t;

constexpr unsigned DRIVE_UNKNOWN = 0, DRIVE_NO_ROOT_DIR = 1, DRIVE_REMOVABLE = 2, DRIVE_FIXED = 3,
                   DRIVE_REMOTE = 4, DRIVE_CDROM = 5;
constexpr uint16_t IMAGE_FILE_MACHINE_UNKNOWN = 0, IMAGE_FILE_MACHINE_I386 = 0x014C,
                   IMAGE_FILE_MACHINE_AMD64 = 0x8664, IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

// Characters written without the terminator; 0 on failure. size in characters.
unsigned GetWindowsDirectoryW(char16_t* buffer, unsigned size);
// rootPath: "E:\" (a mount point). FALSE with ERROR_PATH_NOT_FOUND for
// none.
BOOL GetDiskFreeSpaceExW(const char16_t* rootPath, uint64_t* freeBytesAvailable, uint64_t* totalBytes,
                         uint64_t* totalFreeBytes);
unsigned GetDriveTypeW(const char16_t* rootPath);

// threadId 0: the calling thread's layout.
HKL GetKeyboardLayout(DWORD threadId);
// buffer of at least 9 characters (KL_NAMELENGTH).
BOOL GetKeyboardLayoutNameW(char16_t* buffer);

HANDLE GetCurrentProcess();
using IsWow64Process2Function = BOOL (*)(HANDLE process, uint16_t* processMachine, uint16_t* nativeMachine);
// kernel32.dll's IsWow64Process2, or null where this Windows has none.
IsWow64Process2Function findIsWow64Process2();

// The system's description of an HRESULT without its line break, "" when
// Windows has none (FormatMessage over the system's table); a Win32 error
// code as HRESULT (0x8007xxxx) gives the error's text.
std::string systemMessageOfHresult(HRESULT hr);
// The image mastering library's text for one of its codes (0xC0AA....);
// "" when it has none.
std::string imageMasteringMessage(HRESULT hr);

}  // namespace win
