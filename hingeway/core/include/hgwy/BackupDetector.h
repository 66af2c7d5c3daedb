#pragma once
// BackupDetector: the backups that lie in a folder or in its direct
// sub-folders (never deeper), each described as a Ziza::DetectedBackup,
// sorted by storage URI. A folder that cannot be examined is logged and
// left out; only errors of the folder itself (creating the file system or
// the control folder, the existence check, the listing) reach the caller.
//
// The folders are examined by a fixed pool of threads: a folder of
// thousands of sub-folders never starts thousands of threads, and the
// records do not depend on the order in which the checks finish.

#include <exception>
#include <memory>
#include <vector>

#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "hgwy/BackupRecords.h"
#include "hgwy/LongTask.h"

namespace hgwy {

class BackupDetector {
 public:
  // Chosen: at most 8 folders are examined at once, so a folder of many sub-folders does not
  // start a thread for each; the records keep their order whatever the count.
  static constexpr int kPoolSize = 8;

  // The examination of one folder. Each check writes only its own fields,
  // which the detection reads once the pool has ended.
  struct CheckBackup {
    basq::P<basq::IFileSystem> fileSystem;
    basq::CURI folderUri;
    basq::TPathImpl<basq::CWindowsPathTraits> controlFolderPath;  // holds the logins
    bool found = false;
    bool encrypted = false;
    basq::String planName;
    Ziza::BackupStorageFormat storageFormat;
    Ziza::BackupPlanType planType;
    std::exception_ptr error;  // what ended the check early

    void run();
  };

  static std::vector<std::shared_ptr<Ziza::DetectedBackup>> detectBackupsInFolder(
      const basq::CURI& folderUri, basq::CFileSystemLoginManager* loginManager);
  // Through that file system (which gets the login manager).
  static std::vector<std::shared_ptr<Ziza::DetectedBackup>> detectBackupsInFolder(
      basq::IFileSystem* fileSystem, const basq::CURI& folderUri, basq::CFileSystemLoginManager* loginManager);
};

// The detection in a folder and, when its URI is not empty, in an
// alternate folder, whose backups follow; answers Ziza::DetectBackupsResult.
class DetectBackupsTask : public ThreadTask {
 public:
  DetectBackupsTask(const basq::CURI& folderUri, const basq::CURI& alternateFolderUri,
                    basq::CFileSystemLoginManager* loginManager);
};

}  // namespace hgwy
