#pragma once
// Backups that exist: one found by the detector, a disk held by an image
// revision, a plan's storage location; and what is reported about them: a
// stored report, totals over all runs, the running backup's progress and
// whether a storage is encrypted. Times are whole seconds since 1970-01-01
// UTC, 0 for none; sizes are bytes.

#include "hgwy/Enums.h"
#include "hgwy/Record.h"

namespace Ziza {

// planNameIfAvailable is empty when the storage does not tell it.
#define ZIZA_DETECTED_BACKUP_FIELDS(F)                           \
  F(get, std::string, backupStorageUri, BackupStorageUri)        \
  F(is, bool, encrypted, Encrypted)                              \
  F(get, std::string, planNameIfAvailable, PlanNameIfAvailable)  \
  F(get, BackupPlanType, planType, PlanType)                     \
  F(get, BackupStorageFormat, storageFormat, StorageFormat)

class DetectedBackup {
  ZIZA_RECORD(DetectedBackup, ZIZA_DETECTED_BACKUP_FIELDS)
};

// size is -1 when only the disk's volumes are known.
#define ZIZA_IMAGE_BACKUP_DISK_FIELDS(F)                \
  F(get, std::string, diskSignature, DiskSignature)     \
  F(get, std::string, displayLabel, DisplayLabel)       \
  F(get, std::int64_t, size, Size)                      \
  F(get, StringList, volumeIds, VolumeIds)

class ImageBackupDisk {
  ZIZA_RECORD(ImageBackupDisk, ZIZA_IMAGE_BACKUP_DISK_FIELDS)
};

#define ZIZA_BACKUP_LOCATION_FIELDS(F) F(get, std::string, uri, Uri)

class BackupLocation {
  ZIZA_RECORD(BackupLocation, ZIZA_BACKUP_LOCATION_FIELDS)
};

// errorCount is -1 when the report holds no statistics.
#define ZIZA_BACKUP_REPORT_INFO_FIELDS(F)                \
  F(get, std::string, reportId, ReportId)                \
  F(get, std::string, label, Label)                      \
  F(get, std::int64_t, backupStartTime, BackupStartTime) \
  F(get, std::int64_t, backupEndTime, BackupEndTime)     \
  F(get, std::int32_t, errorCount, ErrorCount)

class BackupReportInfo {
  ZIZA_RECORD(BackupReportInfo, ZIZA_BACKUP_REPORT_INFO_FIELDS)
};

// Sums over the stored run summaries of all plans; backupCount is how
// many were summed.
#define ZIZA_BACKUP_STATS_FIELDS(F)                                        \
  F(get, std::int64_t, processedFileCount, ProcessedFileCount)             \
  F(get, std::int64_t, processedFileSize, ProcessedFileSize)               \
  F(get, std::int64_t, backupFileCount, BackupFileCount)                   \
  F(get, std::int64_t, backupFullFileSize, BackupFullFileSize)             \
  F(get, std::int64_t, backupChangedFileSize, BackupChangedFileSize)       \
  F(get, std::int64_t, deletedFileCount, DeletedFileCount)                 \
  F(get, std::int64_t, hardLinkCount, HardLinkCount)                       \
  F(get, std::int64_t, imageFullVolumeSize, ImageFullVolumeSize)           \
  F(get, std::int64_t, imageChangedVolumeSize, ImageChangedVolumeSize)     \
  F(get, std::int64_t, imageWrittenPayloadSize, ImageWrittenPayloadSize)   \
  F(get, std::int64_t, imageWrittenOverheadSize, ImageWrittenOverheadSize) \
  F(get, std::int64_t, backupCount, BackupCount)                           \
  F(get, std::int64_t, backupRunTimeSeconds, BackupRunTimeSeconds)         \
  F(get, std::int64_t, backupPrepareTimeSeconds, BackupPrepareTimeSeconds) \
  F(get, std::int64_t, backupErrorCount, BackupErrorCount)

class BackupStats {
  ZIZA_RECORD(BackupStats, ZIZA_BACKUP_STATS_FIELDS)
};

// progress is the engine's figure, unchanged.
#define ZIZA_ZARAVO_ZEDGRESS_FIELDS(F)                          \
  F(get, ZaravoZedgressAction, action, Action)                  \
  F(get, double, progress, Progress)                            \
  F(get, std::int64_t, totalSourceSize, TotalSourceSize)        \
  F(get, std::int64_t, totalSourceSizeDone, TotalSourceSizeDone)

class ZaravoZedgress {
  ZIZA_RECORD(ZaravoZedgress, ZIZA_ZARAVO_ZEDGRESS_FIELDS)
};

#define ZIZA_BACKUP_STORAGE_DETAILS_FIELDS(F) F(is, bool, encrypted, Encrypted)

class BackupStorageDetails {
  ZIZA_RECORD(BackupStorageDetails, ZIZA_BACKUP_STORAGE_DETAILS_FIELDS)
};

using DetectedBackupList = SharedList<DetectedBackup>;
using ImageBackupDiskList = SharedList<ImageBackupDisk>;
using BackupLocationList = SharedList<BackupLocation>;
using BackupReportInfoList = SharedList<BackupReportInfo>;

}  // namespace Ziza
