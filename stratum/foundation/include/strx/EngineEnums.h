#pragma once
// The engine's small enumerations and their persistent texts. The texts
// stand in plan files, logs, storage records and run file names written by
// earlier runs: they never change. Every conversion of a text or value not
// listed throws basq::CInvalidArgError; nothing has a default. Texts are
// compared exactly (case matters, nothing is trimmed).

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {

enum BackupFormat : int {
  backupFormatStandard = 1,
  backupFormatFileCopy = 2,
  backupFormatImage = 3,
  backupFormatImageGrist = 4,
  backupFormatFileZIP = 5,
  backupFormatImageVDKE = 6,
};
BackupFormat backupFormatToInt(const basq::String& text);
basq::String backupFormatToString(BackupFormat value);
// The standard format and the two VMDK image formats.
inline bool isBackupVerificationSupported(BackupFormat format) {
  return format == backupFormatStandard || format == backupFormatImage || format == backupFormatImageVDKE;
}

enum BackupType : int { backupTypeFileBased = 1, backupTypeImageBased = 2 };
BackupType backupTypeToInt(const basq::String& text);
basq::String backupTypeToString(BackupType value);

enum CipherID : int {
  cipherAES256CBC = 1,
  cipherAES128CBC = 2,
  cipherBlowfishCBC = 3,
  cipherCAST128CBC = 4,
  cipherNull = 5,
  cipherAES256CTR = 6,
};
CipherID cipherIDToInt(const basq::String& text);
basq::String cipherIDToString(CipherID value);

enum CompressID : int {
  compressZLib = 1,
  compressLZMANormal = 2,
  compressLZMAQuick = 3,
  compressLZMABest = 4,
  compressNull = 5,
};
CompressID compressIDToInt(const basq::String& text);
basq::String compressIDToString(CompressID value);

enum DigestID : int {
  digestMD4 = 1,
  digestMD5 = 2,
  digestSHA1 = 3,
  digestMD4SHA1 = 4,
  digestMD4SHA1Adler32 = 5,
};
DigestID digestIDToInt(const basq::String& text);
basq::String digestIDToString(DigestID value);

enum ReportType : int { reportTypeNone = 0, reportTypeSummary = 1, reportTypeShort = 2, reportTypeFull = 3 };
ReportType reportTypeToInt(const basq::String& text);
basq::String reportTypeToString(ReportType value);

enum BackupReportMailType : int {
  backupReportMailDisabled = 0,
  backupReportMailWebAccount = 1,
  backupReportMailSMTP = 2,
};
BackupReportMailType backupReportMailTypeToInt(const basq::String& text);
basq::String backupReportMailTypeToString(BackupReportMailType value);

enum NetAccessType : int { netAccessLogin = 0, netAccessUserProxy = 1 };
NetAccessType netAccessTypeToInt(const basq::String& text);
basq::String netAccessTypeToString(NetAccessType value);

enum SleepManagement : int {
  sleepPrevent = 0,
  sleepAllow = 1,
  sleepAllowInBatteryMode = 2,
};
SleepManagement sleepManagementToInt(const basq::String& text);
basq::String sleepManagementToString(SleepManagement value);

enum UserInterfaceType : int {
  userInterfaceStandard = 0,
  userInterfaceOneClick = 1,
  userInterfaceRescueSystem = 2,
};
UserInterfaceType userInterfaceTypeToInt(const basq::String& text);
basq::String userInterfaceTypeToString(UserInterfaceType value);

enum VolumeBackupType : int { volumeBackupFull = 0, volumeBackupReverseIncremental = 1 };
VolumeBackupType volumeBackupTypeToInt(const basq::String& text);
basq::String volumeBackupTypeToString(VolumeBackupType value);

enum WindowBorderStyle : int { windowBorderNone = 0, windowBorderResize = 1 };
WindowBorderStyle windowBorderStyleToInt(const basq::String& text);
basq::String windowBorderStyleToString(WindowBorderStyle value);

// The one-character text is part of the names of run files.
enum RunType : int { runTypeFull = 1, runTypePartial = 2 };
RunType singleCharStringToRunType(const basq::String& text);
basq::String runTypeToSingleCharString(RunType value);

// Shared by the table-driven conversions: one map object per table, made on
// first use. The table ends with a row whose text is null.
class _CIDMapBase : public basq::CBase {
 public:
  struct Row {
    int value;
    const char* text;
  };
  explicit _CIDMapBase(const Row* table) : m_table(table) {}
  int toInt(const basq::String& text) const;
  basq::String toString(int value) const;

 private:
  const Row* m_table;
};

}  // namespace strx

enum NotificationType : int { notificationNone = 0, notificationAll = 1, notificationErrors = 2 };
NotificationType notificationTypeToInt(const basq::String& text);
basq::String notificationTypeToString(NotificationType value);
