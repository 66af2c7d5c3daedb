/*
 * Examines a folder and its direct subfolders for backups and returns the ones found, sorted by
 * storage URI. detectBackupsInFolder prepares one CheckBackup per candidate, CheckPool runs them
 * on a few threads, and after the join the calling thread turns them into DetectedBackup records.
 * Each check writes only to its own vector element, so the results need no lock, while all checks
 * share one file system and one temporary control folder holding the logins. DetectBackupsTask
 * does this for up to two folders on its own thread and returns the list as JSON.
 */
#include "hgwy/BackupDetector.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "basq/Thread.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/JsonText.h"
#include "strx/BackupLocations.h"
#include "strx/EngineEnums.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanInterfaces.h"
#include "strx/SecretFiles.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageLocations.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;
using Detected = std::vector<std::shared_ptr<Ziza::DetectedBackup>>;

namespace {

// Derives both fields from one value, so that storage format and plan type cannot disagree. A new
// format needs a case here: until then its backups end in the throw and are left out of the
// result.
void setFormat(BackupDetector::CheckBackup& check, strx::BackupFormat format) {
  using F = Ziza::BackupStorageFormat;
  using T = Ziza::BackupPlanType;
  switch (format) {
    case strx::backupFormatStandard: check.storageFormat = F::FileStandard(), check.planType = T::File(); return;
    case strx::backupFormatFileCopy: check.storageFormat = F::FileCopy(), check.planType = T::File(); return;
    case strx::backupFormatImage: check.storageFormat = F::ImageVmdk(), check.planType = T::Image(); return;
    case strx::backupFormatImageGrist: check.storageFormat = F::ImageGrist(), check.planType = T::Image(); return;
    case strx::backupFormatFileZIP: check.storageFormat = F::FileZip(), check.planType = T::File(); return;
    case strx::backupFormatImageVDKE: check.storageFormat = F::ImageVdke(), check.planType = T::Image(); return;
    default: throw std::runtime_error("Unknown strx::BackupFormat value: " + std::to_string(int(format)));
  }
}

// Runs the checks on at most kPoolSize threads, each taking the next
// unexamined folder until none is left.
class CheckPool {
 public:
  // Only a reference is kept, so the vector must outlive the pool and must not change size while
  // run() is working.
  explicit CheckPool(std::vector<BackupDetector::CheckBackup>& checks) : m_checks(checks) {}

  void run() {
    // Three checks need at most three threads, and an empty vector starts none.
    const size_t threads = std::min<size_t>(BackupDetector::kPoolSize, m_checks.size());
    std::vector<P<basq::CThread>> pool;
    for (size_t i = 0; i < threads; ++i) {
      pool.emplace_back(new Worker(u"hgwy.backupDetector", *this));
      pool.back()->start();
    }
    // The results may be read only after this, as a worker can still be writing to its check until
    // it is joined.
    for (const auto& thread : pool) thread->join();
  }

 private:
  class Worker : public basq::CThread {
   public:
    Worker(const String& name, CheckPool& pool) : CThread(name), m_pool(pool) {}
    ~Worker() override { stop(true); }

   protected:
    void runImpl() override {
      // The atomic increment gives each index to one worker only. With 3 checks and 2 workers, the
      // indices 0, 1 and 2 are handed out once, then each worker draws 3 or 4 and stops.
      for (size_t i; (i = m_pool.m_next++) < m_pool.m_checks.size();) {
        BackupDetector::CheckBackup& check = m_pool.m_checks[i];
        try {
          check.run();
        } catch (...) {
          // Kept for the calling thread, which logs it with the folder's name. One unreadable
          // folder thus does not stop the worker from examining the next ones.
          check.error = std::current_exception();
        }
      }
    }

   private:
    CheckPool& m_pool;
  };

  std::vector<BackupDetector::CheckBackup>& m_checks;
  std::atomic<size_t> m_next{0};
};

}  // namespace

void BackupDetector::CheckBackup::run() {
  // Set before the steps that can throw, so found may be true on a check that also holds an error.
  // The caller has to look at error first.
  found = strx::isBackupLocation(fileSystem.get(), folderUri);
  if (!found) return;
  P<strx::CFileSystemBackupLocation> location = makeFileSystemBackupLocation(folderUri, false);
  encrypted = strx::getLocationsPasswordRequirements(fileSystem.get(), location.get(), controlFolderPath) ==
              strx::passwordRequired;
  // -1 marks the format as not yet known. It stays so for an encrypted backup, whose plan is not
  // loaded, and after a failed plan load; the format is then detected from the storage itself
  // below.
  strx::BackupFormat format = strx::BackupFormat(-1);
  if (!encrypted) {
    try {
      P<strx::IBackupPlanBase> plan = loadPlanFromLocationWithControlFolder(folderUri, String(), controlFolderPath);
      planName = plan->getName();
      format = plan->getBackupFormat();
    } catch (const std::exception& e) {
      basq::logWarning(e, "Unable to load the backup plan from detected backup '" + folderUri.toString(true) +
                              "'. Ignoring error and proceeding with empty plan name.");
    }
  }
  if (format == strx::BackupFormat(-1)) {
    int32_t dataVersion = -1;
    if (!strx::CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(fileSystem.get(), folderUri, format,
                                                                          dataVersion))
      throw basq::CError("Unable to determine the format of backup '" + folderUri.toString(true) + "'.");
  }
  setFormat(*this, format);
}

Detected BackupDetector::detectBackupsInFolder(const CURI& folderUri, basq::CFileSystemLoginManager* loginManager) {
  // The temporary file system lives until the called function returns, and that function takes its
  // own reference as well.
  return detectBackupsInFolder(strx::createFileSystemForBackup().get(), folderUri, loginManager);
}

Detected BackupDetector::detectBackupsInFolder(basq::IFileSystem* fileSystemIn, const CURI& folderUri,
                                               basq::CFileSystemLoginManager* loginManager) {
  const P<basq::IFileSystem> fileSystem(fileSystemIn);
  // The logins are set before folderExists, which is the first access to the folder.
  fileSystem->setLoginManager(loginManager);
  // Must stay alive until the pool has finished, because the checks load plans through its path.
  const basq::CTempFolder controlFolder(basq::CSystemPaths::getTempFolder(true), String());
  strx::storeBackupLogins(*loginManager, controlFolder.getPath());
  if (!fileSystem->folderExists(folderUri)) return {};

  const auto check = [&](const CURI& uri) {
    CheckBackup c;
    c.fileSystem = fileSystem;
    c.folderUri = uri;
    c.controlFolderPath = controlFolder.getPath();
    return c;
  };
  // The given folder may itself be a backup, so it is the first candidate. Subfolders are added
  // one level deep only, and all before the pool starts, since a growing vector would move
  // elements the workers use.
  std::vector<CheckBackup> checks{check(folderUri)};
  P<basq::IFolderContentsIterator> items = fileSystem->getFolderContents(folderUri);
  while (items->nextItem()) {
    // Declared outside the try so that the log message can name the item; it is empty there if
    // reading the name was what failed.
    String name;
    try {
      name = items->getItemName();
      if (items->getItemInfo()->getType() == basq::IFileInfoBase::typeFolder) checks.push_back(check(folderUri << name));
    } catch (const basq::CError& e) {
      basq::logError(e, "Error detecting backups in '" + folderUri.toString(true) + "', item: '" + name +
                            "'. Ignoring.");
    }
  }
  CheckPool(checks).run();

  Detected result;
  for (const CheckBackup& c : checks) {
    try {
      // Rethrown to reach the handler below, which logs it and goes on with the next folder.
      if (c.error) std::rethrow_exception(c.error);
      if (!c.found) continue;
      auto backup = std::make_shared<Ziza::DetectedBackup>();
      backup->setBackupStorageUri(c.folderUri.toString(false).toUTF8());
      backup->setEncrypted(c.encrypted);
      backup->setPlanNameIfAvailable(c.planName.toUTF8());
      backup->setPlanType(c.planType);
      backup->setStorageFormat(c.storageFormat);
      result.push_back(std::move(backup));
    } catch (const std::exception& e) {
      basq::logError(e, "Error examining potential backup in '" + c.folderUri.toString(true) + "'. Ignoring.");
    }
  }
  // Makes the order independent of the one in which the file system lists the subfolders.
  std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) {
    return a->getBackupStorageUri() < b->getBackupStorageUri();
  });
  return result;
}

DetectBackupsTask::DetectBackupsTask(const CURI& folderUri, const CURI& alternateFolderUri,
                                     basq::CFileSystemLoginManager* loginManager)
    : ThreadTask(u"DetectBackups") {
  // The URIs are captured by value and the login manager by a counted pointer, as the thread can
  // outlast the constructor's arguments.
  startThread([folderUri, alternateFolderUri, logins = P<basq::CFileSystemLoginManager>(loginManager)](basq::CSignal*) {
    Ziza::List<Ziza::DetectedBackup> backups;
    for (const CURI* folder : {&folderUri, &alternateFolderUri}) {
      // Either folder may be left empty. The lists are joined as they come: sorted within each
      // folder, not across both, and a backup reached through both appears twice.
      if (folder->toString(false).empty()) continue;
      for (const auto& backup : BackupDetector::detectBackupsInFolder(*folder, logins.get())) backups.AddLast(*backup);
    }
    Ziza::DetectBackupsResult result;
    result.setBackups(backups);
    result.knownToBeNotNull = true;
    return Ziza::toJsonText(result.toJson());
  });
}

}  // namespace hgwy
