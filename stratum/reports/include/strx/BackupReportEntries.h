#pragma once
// The entries of a backup report log besides the state ('I') and error
// ('E') entries: folder 'F', folder item 'T', meta info 'M', statistics
// 'N', volume 'V' and verifier result 'W'.

#include <cstdint>

#include "basq/Error.h"
#include "strx/BackupPath.h"
#include "strx/BackupStatistics.h"
#include "strx/BadSectorInfo.h"
#include "strx/EngineEnums.h"
#include "strx/FolderItem.h"
#include "strx/StructuredLogEntry.h"

namespace strx {

// The items that follow belong to this folder.
class CBackupReportFolderEntry : public CStructuredLogEntry {
 public:
  CBackupReportFolderEntry(const CBackupPath& folderPath, basq::CTime time)
      : CStructuredLogEntry(getTypeChar(), time, false), m_folderPath(folderPath) {}
  explicit CBackupReportFolderEntry(const basq::String& line);
  CBackupReportFolderEntry(const CBackupReportFolderEntry&) = default;
  CBackupReportFolderEntry& operator=(const CBackupReportFolderEntry&) = default;
  ~CBackupReportFolderEntry() override = default;

  static char16_t getTypeChar() { return u'F'; }
  const CBackupPath& getFolderPath() const { return m_folderPath; }
  basq::String toStringSubclass() const override;

 private:
  CBackupPath m_folderPath;
};

// One item of the current folder and what its backup did.
class CBackupReportFolderItemEntry : public CStructuredLogEntry {
 public:
  enum BackupItemStatus : int32_t { Unchanged = 0, Changed = 1, Error = 2 };

  // Keeps a copy of the error; the line holds it only with the status Error.
  CBackupReportFolderItemEntry(BackupItemStatus status, const CFolderItem& item, const basq::CError* error,
                               basq::CTime time);
  explicit CBackupReportFolderItemEntry(const basq::String& line);
  CBackupReportFolderItemEntry(const CBackupReportFolderItemEntry&) = default;
  CBackupReportFolderItemEntry& operator=(const CBackupReportFolderItemEntry&) = default;
  ~CBackupReportFolderItemEntry() override = default;

  static char16_t getTypeChar() { return u'T'; }
  BackupItemStatus getBackupItemStatus() const { return m_status; }
  const CFolderItem& getFolderItem() const { return m_item; }
  basq::PC<basq::CError> getError() const { return m_error; }
  basq::String toStringSubclass() const override;

  // "U", "C", "E"; texts other than "C" and "E" read as Unchanged.
  static basq::String getBackupItemStatusString(BackupItemStatus status);
  static BackupItemStatus getBackupItemStatusFromString(const basq::String& text);
  // "FI", "FO", "SY", "SP", else "UK"; unknown texts read as 0.
  static basq::String getFileTypeString(basq::IFileInfoBase::Type type);
  static basq::IFileInfoBase::Type getFileTypeFromString(const basq::String& text);

 private:
  BackupItemStatus m_status;
  CFolderItem m_item;
  basq::PC<basq::CError> m_error;
};

// The plan's name and the machine's time-zone offset when the run started.
class CBackupReportMetaInfoEntry : public CStructuredLogEntry {
 public:
  CBackupReportMetaInfoEntry(const basq::String& planName, int timeZoneOffsetMinutes, basq::CTime time)
      : CStructuredLogEntry(getTypeChar(), time, true), m_planName(planName), m_timeZoneOffsetMinutes(timeZoneOffsetMinutes) {}
  // Without an offset, the reading machine's offset at the entry's time.
  explicit CBackupReportMetaInfoEntry(const basq::String& line);
  CBackupReportMetaInfoEntry(const CBackupReportMetaInfoEntry&) = default;
  CBackupReportMetaInfoEntry& operator=(const CBackupReportMetaInfoEntry&) = default;
  ~CBackupReportMetaInfoEntry() override = default;

  static char16_t getTypeChar() { return u'M'; }
  const basq::String& getBackupPlanName() const { return m_planName; }
  int getTimeZoneOffsetMinutes() const { return m_timeZoneOffsetMinutes; }
  basq::String toStringSubclass() const override;

 private:
  basq::String m_planName;
  int32_t m_timeZoneOffsetMinutes = 0;
};

// The run's statistics. Lines of older writers may end after the fifth
// file-type map or after the hard link count.
class CBackupReportStatisticsEntry : public CStructuredLogEntry {
 public:
  CBackupReportStatisticsEntry(const CBackupStatistics& statistics, basq::CTime time)
      : CStructuredLogEntry(getTypeChar(), time, true), m_statistics(statistics) {}
  explicit CBackupReportStatisticsEntry(const basq::String& line);
  CBackupReportStatisticsEntry(const CBackupReportStatisticsEntry&) = default;
  CBackupReportStatisticsEntry& operator=(const CBackupReportStatisticsEntry&) = default;
  ~CBackupReportStatisticsEntry() override = default;

  static char16_t getTypeChar() { return u'N'; }
  const CBackupStatistics& getStatistics() const { return m_statistics; }
  // Throws for a backup type without a name.
  basq::String toStringSubclass() const override;

  static basq::String getFileTypeValuesString(const CFileTypeValues& values);
  static CFileTypeValues parseFileTypeValues(CStructuredLogEntryTokenizer& tokenizer);

 private:
  CBackupStatistics m_statistics;
};

// One volume of an image backup.
class CBackupReportVolumeEntry : public CStructuredLogEntry {
 public:
  CBackupReportVolumeEntry(const basq::String& volumeID, const basq::String& bestMountPoint,
                           const basq::String& volumeLabel, int64_t volumeSize, VolumeBackupType backupType,
                           int64_t payloadSourceSize, int64_t payloadDestSize, int64_t overheadSize,
                           const CBadSectorInfo& badSectors, const basq::CError* error, const basq::CTime& time);
  // Lines may end after the overhead size, or after the error.
  explicit CBackupReportVolumeEntry(const basq::String& line);
  CBackupReportVolumeEntry(const CBackupReportVolumeEntry&) = default;
  CBackupReportVolumeEntry& operator=(const CBackupReportVolumeEntry&) = default;
  ~CBackupReportVolumeEntry() override = default;

  static char16_t getTypeChar() { return u'V'; }
  basq::String getVolumeID() const { return m_volumeID; }
  basq::String getBestVolumeMountPoint() const { return m_bestMountPoint; }
  basq::String getVolumeLabel() const { return m_volumeLabel; }
  int64_t getVolumeSize() const { return m_volumeSize; }
  VolumeBackupType getBackupType() const { return m_backupType; }
  int64_t getBackupPayloadSourceSize() const { return m_payloadSourceSize; }
  int64_t getBackupPayloadDestSize() const { return m_payloadDestSize; }
  int64_t getBackupOverheadSize() const { return m_overheadSize; }
  const CBadSectorInfo& getBadSectorInfo() const { return m_badSectors; }
  basq::PC<basq::CError> getError() const { return m_error; }
  // Throws for a volume backup type without a name.
  basq::String toStringSubclass() const override;

 private:
  basq::String m_volumeID, m_bestMountPoint, m_volumeLabel;
  int64_t m_volumeSize = 0;
  VolumeBackupType m_backupType = volumeBackupFull;
  int64_t m_payloadSourceSize = 0, m_payloadDestSize = 0, m_overheadSize = 0;
  basq::PC<basq::CError> m_error;
  CBadSectorInfo m_badSectors;
};

// How the verification after the backup ended.
class CBackupVerifierResultLogEntry : public CStructuredLogEntry {
 public:
  enum VerifyResult : int32_t { Aborted = 0, Failed = 1, Successful = 2, DetectedErrors = 3, VerifiedAndRepaired = 4 };

  CBackupVerifierResultLogEntry(VerifyResult result, basq::CTime time)
      : CStructuredLogEntry(getTypeChar(), time, true), m_result(result) {}
  // Any text that names no result reads as Aborted; the type is not checked.
  explicit CBackupVerifierResultLogEntry(const basq::String& line);
  CBackupVerifierResultLogEntry(const CBackupVerifierResultLogEntry&) = default;
  CBackupVerifierResultLogEntry& operator=(const CBackupVerifierResultLogEntry&) = default;
  ~CBackupVerifierResultLogEntry() override = default;

  static char16_t getTypeChar() { return u'W'; }
  VerifyResult getBackupVerifierResult() const { return m_result; }
  basq::String toStringSubclass() const override { return getBackupVerifierResultString(m_result); }

  static basq::String getBackupVerifierResultString(VerifyResult result);
  static VerifyResult getBackupVerifierResultFromString(const basq::String& text);

 private:
  VerifyResult m_result;
};

}  // namespace strx
