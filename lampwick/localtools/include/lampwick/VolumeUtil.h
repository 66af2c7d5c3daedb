#pragma once
// Volume scans and repairs as PowerShell commands (Repair-Volume for NTFS,
// Win32_Volume's Chkdsk method otherwise) and the check at the next start
// of Windows, an entry of the session manager's BootExecute list.
//
// A volume is named by its root path: "E:\", "E:" or a folder it is
// mounted in. Only drive paths take part in boot-time checks.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lampwick/Cancellation.h"
#include "lampwick/PowerShellRunner.h"

namespace LampwickLib::Util {

class VolumeUtil {
 public:
  static constexpr const char* kSessionManagerKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static constexpr const char* kBootExecuteValue = "BootExecute";

  static std::unique_ptr<PowerShellEventStream> ScanWithEventsAsync(const std::string& rootPath,
                                                                    const std::string& fileSystemName,
                                                                    Lampwick::CancellationToken token);
  static std::unique_ptr<PowerShellEventStream> RepairWithEventsAsync(const std::string& rootPath,
                                                                      const std::string& fileSystemName,
                                                                      Lampwick::CancellationToken token);

  // Whether BootExecute holds a check entry for the volume.
  static bool IsBootScanScheduledForVolume(const std::string& rootPath);
  // Drops the volume's check entries and, with an option, puts a new one
  // first. Read, change and write happen under one process-wide lock.
  static void ModifyVolumeBootScanEntry(const std::string& rootPath, const std::optional<std::string>& option);

  static bool IsNtfs(const std::string& fileSystemName);
  // The command a scan (repair false) or repair of the volume runs.
  static std::string MakeScanOrRepairCommand(const std::string& rootPath, const std::string& fileSystemName,
                                             bool repair);
  static std::string MakeRepairVolumeCommand(const std::string& rootPath, bool repair);
  static std::string MakeRepairVolumeSelectionParam(const std::string& rootPath);
  static std::string MakeWmiCommand(const std::string& rootPath, bool repair);
  static std::string MakeWmiVolumeSelectionParam(const std::string& rootPath);
  // The letter of "E:" or "E:\" (a letter, a colon, optionally a backslash);
  // none for a folder ("E:\Mount\") the volume is mounted in.
  static std::optional<char> TryGetDriveLetterIfDriveLetterPath(const std::string& rootPath);
  // "\??\E:"; fails for a root path without a drive letter.
  static std::string MakeVolumeParameterForAutoChk(const std::string& rootPath);
  static bool IsBootScanEntryForVolume(const std::string& entry, const std::string& rootPath);
  static std::vector<std::string> RemoveBootScanEntriesForVolume(const std::vector<std::string>& entries,
                                                                 const std::string& rootPath);
  // A missing value is an empty list; a value of another type fails.
  static std::vector<std::string> ReadBootExecuteEntries();
  static void WriteBootExecuteEntries(const std::vector<std::string>& entries);
};

}  // namespace LampwickLib::Util
