#include "lampwick/VolumeUtil.h"

#include <stdexcept>

#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Registry.h"
#include "lampwick/PowerShellText.h"

namespace LampwickLib::Util {

namespace {

// Both the PowerShell selections and autochk take the letter bare: only an
// ASCII letter may stand there.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "E:" or "E:x": the form the volume selections pick by letter.
std::optional<char> shortDriveForm(const std::string& rootPath) {
  if ((rootPath.size() == 2 || rootPath.size() == 3) && rootPath[1] == ':' && isLetter(rootPath[0]))
    return rootPath[0];
  return std::nullopt;
}

basq::CMutex& bootExecuteMutex() {
  static basq::CMutex mutex;
  return mutex;
}

const char* flag(bool value) { return value ? "True" : "False"; }

}  // namespace

bool VolumeUtil::IsNtfs(const std::string& fileSystemName) {
  return basq::String::fromUTF8(fileSystemName).toLower().contains(u"ntfs");
}

std::string VolumeUtil::MakeRepairVolumeSelectionParam(const std::string& rootPath) {
  if (const auto letter = shortDriveForm(rootPath)) return std::string("-DriveLetter ") + *letter;
  return "-Path " + PowerShellLiteral(rootPath);
}

std::string VolumeUtil::MakeRepairVolumeCommand(const std::string& rootPath, bool repair) {
  return "Repair-Volume " + MakeRepairVolumeSelectionParam(rootPath) + (repair ? " -SpotFix" : " -Scan");
}

std::string VolumeUtil::MakeWmiVolumeSelectionParam(const std::string& rootPath) {
  if (const auto letter = shortDriveForm(rootPath))
    return "-Filter " + PowerShellLiteral(std::string("DriveLetter = '") + *letter + ":'");
  std::string id;
  for (char c : rootPath) {
    if (c == '\\') id += "\\\\";
    else if (c == '\'') id += "\\'";
    else id += c;
  }
  return "-Filter " + PowerShellLiteral("DeviceID = '" + id + "'");
}

std::string VolumeUtil::MakeWmiCommand(const std::string& rootPath, bool repair) {
  // FixErrors, VigorousIndexCheck, SkipFolderCycle, ForceDismount,
  // RecoverBadSectors, OkToRunAtBootUp
  const bool fix = repair, vigorous = !repair, dismount = repair;
  return "Get-CimInstance -Namespace root/cimv2 -ClassName Win32_Volume " + MakeWmiVolumeSelectionParam(rootPath) +
         " | Invoke-CimMethod -MethodName Chkdsk -Arguments @{ FixErrors=$" + flag(fix) + "; VigorousIndexCheck=$" +
         flag(vigorous) + "; SkipFolderCycle=$False; ForceDismount=$" + flag(dismount) +
         "; RecoverBadSectors=$False; OkToRunAtBootUp=$False }";
}

std::string VolumeUtil::MakeScanOrRepairCommand(const std::string& rootPath, const std::string& fileSystemName,
                                                bool repair) {
  return IsNtfs(fileSystemName) ? MakeRepairVolumeCommand(rootPath, repair) : MakeWmiCommand(rootPath, repair);
}

std::unique_ptr<PowerShellEventStream> VolumeUtil::ScanWithEventsAsync(const std::string& rootPath,
                                                                       const std::string& fileSystemName,
                                                                       Lampwick::CancellationToken token) {
  return PowerShellRunner::RunReturningEventsAsync(MakeScanOrRepairCommand(rootPath, fileSystemName, false),
                                                   std::move(token));
}

std::unique_ptr<PowerShellEventStream> VolumeUtil::RepairWithEventsAsync(const std::string& rootPath,
                                                                         const std::string& fileSystemName,
                                                                         Lampwick::CancellationToken token) {
  return PowerShellRunner::RunReturningEventsAsync(MakeScanOrRepairCommand(rootPath, fileSystemName, true),
                                                   std::move(token));
}

std::optional<char> VolumeUtil::TryGetDriveLetterIfDriveLetterPath(const std::string& rootPath) {
  // A folder of C: (C:\Mount\) where another volume is mounted is not C:.
  if (rootPath.size() >= 2 && rootPath[1] == ':' && isLetter(rootPath[0]) &&
      (rootPath.size() == 2 || (rootPath.size() == 3 && rootPath[2] == '\\')))
    return rootPath[0];
  return std::nullopt;
}

std::string VolumeUtil::MakeVolumeParameterForAutoChk(const std::string& rootPath) {
  const auto letter = TryGetDriveLetterIfDriveLetterPath(rootPath);
  if (!letter)
    throw std::invalid_argument(
        "Cannot schedule this volume for checking because it is not mounted at a drive path: " + rootPath);
  return std::string("\\??\\") + *letter + ":";
}

bool VolumeUtil::IsBootScanEntryForVolume(const std::string& entry, const std::string& rootPath) {
  const std::string volume = MakeVolumeParameterForAutoChk(rootPath);
  return entry.find("autocheck") != std::string::npos && entry.find("autochk") != std::string::npos &&
         (entry.find(volume) != std::string::npos || entry.find(rootPath) != std::string::npos);
}

std::vector<std::string> VolumeUtil::RemoveBootScanEntriesForVolume(const std::vector<std::string>& entries,
                                                                    const std::string& rootPath) {
  std::vector<std::string> kept;
  for (const std::string& e : entries)
    if (!IsBootScanEntryForVolume(e, rootPath)) kept.push_back(e);
  return kept;
}

std::vector<std::string> VolumeUtil::ReadBootExecuteEntries() {
  const basq::String key = basq::String::fromUTF8(kSessionManagerKey);
  const basq::String name = basq::String::fromUTF8(kBootExecuteValue);
  if (!basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveLocalMachine, key)) return {};
  basq::CRegistryKey session(basq::CRegistryKey::hiveLocalMachine, key, basq::CRegistryKey::KEY_READ);
  const uint32_t type = session.getValueType(name);
  if (type == basq::CRegistryKey::REG_NONE) return {};
  if (type != basq::CRegistryKey::REG_MULTI_SZ)
    throw std::runtime_error("Unexpected value type for BootExecute registry value: " +
                             session.getStringValue(name).toUTF8());
  std::vector<std::string> entries;
  for (const basq::String& e : session.getMultiStringValue(name)) entries.push_back(e.toUTF8());
  return entries;
}

void VolumeUtil::WriteBootExecuteEntries(const std::vector<std::string>& entries) {
  basq::CRegistryKey session(basq::CRegistryKey::hiveLocalMachine, basq::String::fromUTF8(kSessionManagerKey),
                             basq::CRegistryKey::KEY_ALL_ACCESS, true);
  std::vector<basq::String> values;
  for (const std::string& e : entries) values.push_back(basq::String::fromUTF8(e));
  session.setMultiStringValue(basq::String::fromUTF8(kBootExecuteValue), values);
}

bool VolumeUtil::IsBootScanScheduledForVolume(const std::string& rootPath) {
  basq::CMutexLock lock(bootExecuteMutex());
  for (const std::string& e : ReadBootExecuteEntries())
    if (IsBootScanEntryForVolume(e, rootPath)) return true;
  return false;
}

void VolumeUtil::ModifyVolumeBootScanEntry(const std::string& rootPath, const std::optional<std::string>& option) {
  basq::CMutexLock lock(bootExecuteMutex());
  std::vector<std::string> entries = RemoveBootScanEntriesForVolume(ReadBootExecuteEntries(), rootPath);
  if (option) entries.insert(entries.begin(), "autocheck autochk " + *option + " " + MakeVolumeParameterForAutoChk(rootPath));
  WriteBootExecuteEntries(entries);
}

}  // namespace LampwickLib::Util
