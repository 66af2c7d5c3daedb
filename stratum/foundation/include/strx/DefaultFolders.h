#pragma once
// Where plans, their control folders, reports and logs live. Only the
// default plan folder is made on request (readable by its owner only: its
// control folder holds the plan's secrets); the rest only composes paths.

#include "basq/Path.h"
#include "basq/String.h"

namespace strx {

class IBackupPlanBase;

using FolderPath = basq::TPathImpl<basq::CWindowsPathTraits>;

FolderPath getDefaultBackupDaemonControlFolder(const basq::String& productID);
FolderPath getDefaultUserPlansParentFolder(const basq::String& productID);
FolderPath getDefaultUserPlanFolder(const basq::String& productID, const IBackupPlanBase* plan);
FolderPath getDefaultUserPlanControlFolder(const basq::String& productID, const IBackupPlanBase* plan,
                                           FolderPath* planFolder = nullptr);
// Plan IDs from stored plans, storages and the API become file, folder and
// endpoint names: an empty ID, "." and "..", and IDs holding "\", "/",
// ":" or a control character are refused (CBadPathError) before any name is
// made of them.
void checkPlanIDUsableAsName(const basq::String& planID);
// The ID must also be a valid Windows folder name.
FolderPath getPlanFolder(const FolderPath& parentFolder, const IBackupPlanBase* plan);
FolderPath getPlanControlFolder(const FolderPath& planFolder);
FolderPath getPlanReportsFolder(const FolderPath& controlFolder);
FolderPath getDefaultReportsPath(const IBackupPlanBase* plan);
FolderPath getDefaultStructuredLogPath(const FolderPath& folder);
FolderPath getDefaultStructuredLogPath(const IBackupPlanBase* plan);
// "backupDaemon" + "_daemon", "_run" or (any other kind) "_control" + ".xml".
FolderPath getBackupDaemonLogFilePath(const FolderPath& logFolder, const basq::String& kind);
basq::String getDefaultReportFileName();
basq::String getDefaultReportSummaryFileName();

FolderPath getProductExecutableFolder();
// "-x64" for an executable named with "-x64" before ".exe"; empty without a
// "-". Exposed with the name for tests.
basq::String getProductExeSuffix();
basq::String getProductExeSuffix(const basq::String& exePath);

}  // namespace strx
