/*
 * Answers a set of Windows system queries (Windows folder, volume size, drive type, keyboard
 * layout, processor type, error texts) from the simulated machine's tables and from machine.ini.
 * That file is loaded again for each query that needs it, so an edit shows at the next call. Size
 * and drive type queries first bring the root path to one spelling with upperRoot and then look it
 * up in the current device table. The BOOL calls return 0 on failure and leave the reason in
 * SetLastError.
 */
#include "win/SystemApi.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "WinText.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace win {

namespace {

CIniFile machineIni() { return CIniFile::load(machineRootFile("machine.ini")); }

// Only ASCII a to z are raised, so UTF-8 bytes of other letters pass unchanged. A bare "c:"
// becomes "C:\", the same key as "c:\" gives; longer paths get no backslash added, and null gives
// an empty string.
std::string upperRoot(const char16_t* rootPath) {
  std::string root = rootPath ? utf16ToUTF8(rootPath) : std::string();
  for (char& c : root)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (root.size() == 2 && root[1] == ':') root += "\\";
  return root;
}

// Opening at the end makes tellg the size. -1 means the file could not be opened, which keeps it
// apart from an empty file's 0.
int64_t sizeOfPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<int64_t>(in.tellg()) : -1;
}

BOOL fakeIsWow64Process2(HANDLE, uint16_t* processMachine, uint16_t* nativeMachine) {
  CIniFile ini = machineIni();
  // Both outputs are filled before callFails is looked at, so a scripted failure still leaves
  // values in them. Either pointer may be null.
  if (processMachine) *processMachine = static_cast<uint16_t>(ini.getInt("cpu", "process", 0));
  if (nativeMachine) *nativeMachine = static_cast<uint16_t>(ini.getInt("cpu", "native", IMAGE_FILE_MACHINE_AMD64));
  if (ini.getBool("cpu", "callFails", false)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

}  // namespace

unsigned GetWindowsDirectoryW(char16_t* buffer, unsigned size) {
  std::string host = CFolderTable::current()->windowsFolder("main");
  if (host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // The host folder has to lie on a mapped drive to have a Windows path at all; a letter of 0
  // means that none covers it.
  auto [letter, rest] = CDriveMap::current()->findDriveOfHostPath(host);
  if (!letter) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  for (char& c : rest)
    if (c == '/') c = '\\';
  std::u16string path = utf8ToUTF16(std::string(1, letter) + ":\\" + rest);
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  // A short buffer is left untouched and the result then counts the terminating null, while
  // success returns the length without it. For "C:\Windows" a size of 10 returns 11, and a size of
  // 11 writes the path and returns 10.
  if (path.size() + 1 > size) return static_cast<unsigned>(path.size() + 1);
  path.copy(buffer, path.size());
  buffer[path.size()] = 0;
  return static_cast<unsigned>(path.size());
}

BOOL GetDiskFreeSpaceExW(const char16_t* rootPath, uint64_t* freeBytesAvailable, uint64_t* totalBytes,
                         uint64_t* totalFreeBytes) {
  auto table = CDeviceTable::current();
  const CVolumeRecord* v = table->findVolumeByMountPoint(upperRoot(rootPath));
  if (!v) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // A negative length means the table gives none. The volume then runs from its offset to the end
  // of its image, or of its disk's file when it has no image: 1000 bytes with an offset of 200
  // give 800. A size that cannot be found is reported as 0, not as a failure.
  int64_t total = v->length;
  if (total < 0) {
    std::string backing = v->image;
    if (backing.empty())
      if (const CDiskRecord* d = table->findDisk(v->disk)) backing = d->path;
    int64_t size = backing.empty() ? -1 : sizeOfPath(backing);
    total = size < 0 ? 0 : size - v->offset;
  }
  if (totalBytes) *totalBytes = static_cast<uint64_t>(total);
  // How much is free is not kept in the table; callers here ask the size.
  if (freeBytesAvailable) *freeBytesAvailable = static_cast<uint64_t>(total);
  if (totalFreeBytes) *totalFreeBytes = static_cast<uint64_t>(total);
  return 1;
}

unsigned GetDriveTypeW(const char16_t* rootPath) {
  auto table = CDeviceTable::current();
  const std::string root = upperRoot(rootPath);
  const CVolumeRecord* v = table->findVolumeByMountPoint(root);
  if (!v) {
    // A drive of drives.ini alone: a share ("//host/share") or a folder of
    // the host, which the volume listings take for a fixed local volume.
    const std::string folder =
        root.size() == 3 && root[1] == ':' && root[2] == '\\' ? CDriveMap::current()->hostFolder(root[0]) : std::string();
    if (folder.empty()) return DRIVE_NO_ROOT_DIR;
    return folder.starts_with("//") ? DRIVE_REMOTE : DRIVE_FIXED;
  }
  // The order decides for volumes with several marks: an optical one is a CD-ROM even if also
  // removable, and a removable one stays so even if not local.
  if (v->optical) return DRIVE_CDROM;
  const CDiskRecord* d = table->findDisk(v->disk);
  if (v->removable || (d && d->removable)) return DRIVE_REMOVABLE;
  if (!v->local) return DRIVE_REMOTE;
  return DRIVE_FIXED;
}

HKL GetKeyboardLayout(DWORD) { return static_cast<HKL>(machineIni().getInt("keyboard", "layout", 0x04090409)); }

BOOL GetKeyboardLayoutNameW(char16_t* buffer) {
  CIniFile ini = machineIni();
  if (ini.getBool("keyboard", "nameFails", false)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // Only the low word goes into the name, so the default 0x04090409 gives "00000409". The name is
  // cut to 8 characters, so the buffer needs room for 9 with the null.
  char fallback[16];
  std::snprintf(fallback, sizeof fallback, "%08X", static_cast<unsigned>(GetKeyboardLayout(0) & 0xFFFF));
  std::u16string name = utf8ToUTF16(ini.get("keyboard", "layoutName", fallback)).substr(0, 8);
  name.copy(buffer, name.size());
  buffer[name.size()] = 0;
  return 1;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// A null result plays a system that lacks the function, so callers must test the pointer before
// calling through it.
IsWow64Process2Function findIsWow64Process2() {
  return machineIni().getBool("cpu", "isWow64Process2", true) ? &fakeIsWow64Process2 : nullptr;
}

// The 0x8007 codes carry a Win32 error in their low word, for example 5 in 0x80070005. A code not
// listed gives an empty string, which callers must take as "no text".
std::string systemMessageOfHresult(HRESULT hr) {
  const uint32_t code = static_cast<uint32_t>(hr);
  switch (code) {
    case 0x80004005u: return "Unspecified error";
    case 0x80004001u: return "Not implemented";
    case 0x8000FFFFu: return "Catastrophic failure";
    case 0x80070002u: return "The system cannot find the file specified.";
    case 0x80070003u: return "The system cannot find the path specified.";
    case 0x80070005u: return "Access is denied.";
    case 0x80070020u: return "The process cannot access the file because it is being used by another process.";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x8007007Eu: return "The specified module could not be found.";
    case 0x800700C1u: return "%1 is not a valid Win32 application.";
    case 0x8007139Fu: return "The group or resource is not in the correct state to perform the requested operation.";
    case 0x80070642u: return "User cancelled installation.";
    case 0x80070643u: return "Fatal error during installation.";
    case 0x80070652u: return "Another installation is already in progress. Complete that installation before proceeding with this install.";
    case 0x80070656u: return "Error opening installation log file. Verify that the specified log file location exists and that you can write to it.";
    case 0x80070BC2u: return "The requested operation is successful. Changes will not be effective until the system is rebooted.";
    default: return std::string();
  }
}

std::string imageMasteringMessage(HRESULT) {
  // The stand-in's image mastering library carries no message table, so
  // callers fall back to their own texts.
  return std::string();
}

}  // namespace win
