#pragma once
// The kind-specific settings of a plan; a plan holds one of each, whatever
// its kind.

#include "hgwy/Enums.h"
#include "hgwy/FileSelectionRecords.h"
#include "hgwy/Record.h"

namespace Ziza {

#define ZIZA_FILE_BACKUP_PARAMS_FIELDS(F)                                      \
  F(get, FileBackupSubType, backupSubType, BackupSubType)                      \
  F(get, List<FileBackupRule>, includes, Includes)                             \
  F(get, List<FileBackupRule>, excludes, Excludes)                             \
  F(get, List<FileBackupSmartRule>, smartRules, SmartRules)                    \
  F(get, FileBackupReportLevelOfDetail, reportLevelOfDetail, ReportLevelOfDetail) \
  F(get, std::int32_t, dataRetentionSeconds, DataRetentionSeconds)

class FileBackupParams {
  ZIZA_RECORD(FileBackupParams, ZIZA_FILE_BACKUP_PARAMS_FIELDS)
};

#define ZIZA_IMAGE_BACKUP_PARAMS_FIELDS(F)                  \
  F(get, StringList, sourceVolumeIds, SourceVolumeIds)      \
  F(get, std::int32_t, versionsToKeep, VersionsToKeep)      \
  F(get, std::int32_t, incrementalVersionsBetweenFull, IncrementalVersionsBetweenFull)

class ImageBackupParams {
  ZIZA_RECORD(ImageBackupParams, ZIZA_IMAGE_BACKUP_PARAMS_FIELDS)
};

// For backups that a change of a watched folder starts.
#define ZIZA_REALTIME_BACKUP_PARAMS_FIELDS(F) F(is, bool, sendBackupReports, SendBackupReports)

class RealtimeBackupParams {
  ZIZA_RECORD(RealtimeBackupParams, ZIZA_REALTIME_BACKUP_PARAMS_FIELDS)
};

}  // namespace Ziza
