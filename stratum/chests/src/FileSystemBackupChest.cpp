#include "strx/FileSystemBackupChest.h"


#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "netloom/NetRequestError.h"
#include "strx/AppConfig.h"
#include "strx/AsyncLocalStorage.h"
#include "strx/BackupStorageProperties.h"
#include "strx/ErrorConversions.h"
#include "strx/FileCopyStorage.h"
#include "strx/FolderListing.h"
#include "strx/ImageBackupAccessor.h"
#include "strx/ImageBackupFolderNames.h"
#include "strx/LocalStorage.h"
#include "strx/PlanDocument.h"
#include "strx/PlanInterfaces.h"
#include "strx/ReadOnlyStorage.h"
#include "strx/SecretFiles.h"
#include "strx/StorageLocations.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

constexpr BackupFormat kUnknownFormat = static_cast<BackupFormat>(-1);
// Free space below 20 MiB (10 MiB for image backups) is a full chest: the index and state files must still fit.
constexpr int64_t kMinFreeSpaceStandard = 20971520;
constexpr int64_t kMinFreeSpaceImage = 10485760;

String num(int64_t n) { return basq::toString(n); }

// An image backup: a revision folder ("base" or a revision's time) holding a
// volume folder that holds a disk file. The first hit ends both walks.
BackupFormat detectImageFormat(basq::IFileSystem* fs, const CURI& folder) {
  P<basq::IFolderContentsIterator> revisions = fs->getFolderContents(folder);
  while (revisions->nextItem()) {
    const String name = revisions->getItemName();
    if (revisions->getItemInfo()->getType() != basq::IFileInfoBase::typeFolder) continue;
    if (name != String("base")) {
      try {
        CImageBackupFolderNames::parseRevisionFolderName(name);
      } catch (const basq::CError&) {
        continue;
      }
    }
    const CURI revision = folder << name;
    P<basq::IFolderContentsIterator> volumes = fs->getFolderContents(revision);
    while (volumes->nextItem()) {
      String first, second;
      if (volumes->getItemInfo()->getType() != basq::IFileInfoBase::typeFolder ||
          !CImageBackupFolderNames::tryParseVolumeFolderName(volumes->getItemName(), first, second))
        continue;
      const CURI volume = revision << volumes->getItemName();
      if (fs->fileExists(volume << "disk.vmdk")) return backupFormatImage;
      if (fs->fileExists(volume << "disk.vdke")) return backupFormatImageVDKE;
      if (fs->fileExists(volume << "disk.gristdisk")) return backupFormatImageGrist;
    }
  }
  return kUnknownFormat;
}

}  // namespace

// ---- format detection and the chest folder ----

bool CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(basq::IFileSystem* fs, const CURI& folder,
                                                                BackupFormat& format, int32_t& dataVersion,
                                                                bool* propertiesFileExists) {
  try {
    format = kUnknownFormat;
    dataVersion = -1;
    if (propertiesFileExists) *propertiesFileExists = false;
    if (!fs->folderExists(folder))
      throwLocalStorageLostError(fs, CStorageLostError::storageUnavailable, folder,
                                 "CFileSystemBackupChest::tryDetectChestFormatAndDataVersion", nullptr);
    const CURI propertiesFile = folder << CBackupStorageProperties::getDefaultFilename();
    if (fs->fileExists(propertiesFile)) {
      P<CBackupStorageProperties> properties = CBackupStorageProperties::loadFromFile(fs, propertiesFile);
      format = properties->getBackupFormat();
      dataVersion = properties->getDataVersion();
      if (propertiesFileExists) *propertiesFileExists = true;
    } else if (fs->isFolderEmpty(folder)) {
      basq::logInfo("Unable to detect backup chest format (folder is empty): " + folder.toString(true));
    } else {
      dataVersion = 0;
      if (fs->folderExists(folder << "data"))
        format = backupFormatFileCopy;
      else if (fs->folderExists(folder << "dataz"))
        format = backupFormatFileZIP;
      // The write cache is a folder; the test counts it as a sign either way.
      else if (fs->fileExists(folder << "index") || fs->pathExists(folder << "writeCache"))
        format = backupFormatStandard;
      else
        format = detectImageFormat(fs, folder);
      if (format == kUnknownFormat)
        basq::logWarning("Unable to detect hard disk chest format heuristically: " + folder.toString(true));
      else
        basq::logInfo("Hard disk chest format heuristically detected as " + backupFormatToString(format) + ": " +
                      folder.toString(true));
    }
    return format != kUnknownFormat;
  } catch (basq::CError& e) {
    e.addTrace("CFileSystemBackupChest::tryDetectChestFormatAndDataVersion");
    throw;
  }
}

void CFileSystemBackupChest::verifyOrInitChestFormat(basq::IFileSystem* fs, const CURI& folder,
                                                     BackupFormat expectedFormat, int32_t expectedDataVersion,
                                                     bool createIfMissing) {
  BackupFormat format;
  int32_t dataVersion;
  bool propertiesExist = false;
  const bool found = tryDetectChestFormatAndDataVersion(fs, folder, format, dataVersion, &propertiesExist);
  String error;
  if (found && format != expectedFormat)
    error = "Internal error: backup chest has an unexpected format.";
  else if (found && dataVersion != expectedDataVersion &&
           !(dataVersion == kFoldersKeptAsideDataVersion &&
             (format == backupFormatFileCopy || format == backupFormatFileZIP)))
    error = "Internal error: backup chest data has an unsupported version: " + num(dataVersion);
  if (error.isEmpty()) {
    if (!propertiesExist && format != backupFormatStandard) {
      if (createIfMissing) {
        basq::logWarning("Backup properties file does not exist in backup folder. Creating it. (backupFolder: " +
                         folder.toString(true) + ")");
        CBackupStorageProperties properties;
        properties.setBackupFormat(expectedFormat);
        properties.setDataVersion(expectedDataVersion);
        properties.storeInFile(fs, folder << CBackupStorageProperties::getDefaultFilename());
      } else {
        basq::logWarning(
            "Backup properties file does not exist in backup folder, but we do not create it (because we are in "
            "read-only mode). (backupFolder: " +
            folder.toString(true) + ")");
      }
    }
    return;
  }
  basq::logError(error + "\nBase folder contents:\n" + folderContentsToString(fs, folder));
  basq::CProps props;
  props.add("storageFolderURI", folder.toString(true))
      .add("format", num(format))
      .add("dataVersion", num(dataVersion))
      .add("expectedFormat", num(expectedFormat))
      .add("expectedDataVersion", num(expectedDataVersion));
  throw basq::CError(error, String(), -1, props);
}

void CFileSystemBackupChest::verifyOrInitChestFormat(BackupFormat expectedFormat, int32_t expectedDataVersion) {
  const CURI folder = m_location->getBackupFolderURI();
  if (m_format != kUnknownFormat && m_format != expectedFormat) {
    const String text = "Internal error: CFileSystemBackupChest::verifyOrInitChestFormat called with expected format '" +
                        num(expectedFormat) + ", but chest has (cached) format " + num(m_format) + ".";
    basq::logError(text + "\nBase folder contents:\n" + folderContentsToString(m_fileSystem, folder));
    throw basq::CError(text);
  }
  verifyOrInitChestFormat(m_fileSystem, folder, expectedFormat, expectedDataVersion, !m_readOnly);
  if (m_format == kUnknownFormat) m_format = expectedFormat;
}

BackupFormat CFileSystemBackupChest::getBackupFormat() const {
  const CURI folder = refreshedChestFolder();
  if (m_format == kUnknownFormat) {
    BackupFormat format;
    int32_t dataVersion;
    if (!tryDetectChestFormatAndDataVersion(m_fileSystem, folder, format, dataVersion))
      throw basq::CError("Unable to determine the format of backup chest '" + folder.toString(true) + "'.");
    m_format = format;
  }
  return m_format;
}

void CFileSystemBackupChest::detectAndFixChestProblems(IBackupPlanBase* plan) {
  try {
    const CURI folder = m_location->getBackupFolderURI();
    if (!m_fileSystem->folderExists(folder)) return;
    BackupFormat format = kUnknownFormat;
    if (plan) {
      format = plan->getBackupFormat();
    } else {
      int32_t dataVersion;
      tryDetectChestFormatAndDataVersion(m_fileSystem, folder, format, dataVersion);
    }
    if (format == kUnknownFormat) return;
    verifyOrInitChestFormat(m_fileSystem, folder, format, kChestDataVersion, kCreateChestIfMissing);
    if (format == backupFormatStandard) return;
    if (m_fileSystem->fileExists(folder << "__plan__")) return;
    basq::logWarning("__plan__ file does not exist in backup folder: " + folder.toString(true));
    if (!plan) {
      basq::logWarning("Cannot restore __plan__ file because plan object was not supplied.");
      return;
    }
    basq::logWarning("Recreating __plan__ file in backup folder.");
    const bool image = format == backupFormatImage || format == backupFormatImageGrist || format == backupFormatImageVDKE;
    if (image) {
      const auto* imagePlan = dynamic_cast<const CImageBackupPlan*>(plan);
      if (!imagePlan) throw basq::CCastError("IBackupPlanBase", "CImageBackupPlan");
      saveBackupPlanToImageBackupFolder(m_fileSystem.get(), folder, imagePlan);
    } else {
      if (!dynamic_cast<const IBackupPlan*>(plan)) throw basq::CCastError("IBackupPlanBase", "IBackupPlan");
      CFileCopyStorage::storeBackupPlanInStorageFolder(m_fileSystem.get(), folder, plan);
    }
  } catch (basq::CError& e) {
    e.addTrace("CFileSystemBackupChest::detectAndFixChestProblems");
    throw;
  }
}

// ---- the chest object ----

CFileSystemBackupChest::CFileSystemBackupChest(basq::IFileSystem* fileSystem, const CFileSystemBackupLocation& location,
                                               const CNativePath& loginsPath, BackupFormat format, bool creatorsFlag,
                                               bool readOnly)
    : m_fileSystem(fileSystem),
      m_location(new CFileSystemBackupLocation(location)),
      m_readOnly(readOnly),
      m_format(format),
      m_creatorsFlag(creatorsFlag) {
  m_location->tryUpdateParentFolder();
  if (!loginsPath.isEmpty()) m_fileSystem->setLoginManager(loadBackupLogins(SecretsFolder(loginsPath)));
}

CURI CFileSystemBackupChest::refreshedChestFolder() const {
  m_location->updateParentFolder(m_fileSystem);
  return m_location->getBackupFolderURI();
}

CURI CFileSystemBackupChest::tempFolderURI() const {
  basq::CSystemPaths paths(CAppConfig::get()->getIDForPaths());
  return CURI(paths.getTempFolder(true), false);
}

P<IBackupStorage> CFileSystemBackupChest::createWritableStorageObject(const CNativePath& workFolder,
                                                                      basq::TFlags<int> flags) {
  const CURI folder = refreshedChestFolder();
  verifyOrInitChestFormat(backupFormatStandard, kChestDataVersion);
  const CNativePath postponedOps = workFolder << "postponedOps";
  const CNativePath storageState = workFolder << "storageState";
  if (flags.has(startAfresh)) {
    if (basq::folderExists(postponedOps)) basq::unlinkFolder(postponedOps);
    // 20 further tries: a scanner or indexer may hold the file for a moment.
    basq::deleteFile(storageState, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
  }
  // The work folder holds state of the service only. The local copy of a
  // remote storage's index lives there too, beside the plan it serves: a
  // copy that a killed run left goes at the plan's next run.
  const CNativePath indexCopies = workFolder << "indexCopies";
  basq::ensureFolderExists(postponedOps, 0700);
  basq::ensureFolderExists(indexCopies, 0700);
  const int32_t pendingLimit = CAppConfig::get()->getBackgroundLocalStorageEnabled() ? kBackgroundPendingLimit : 0;
  return new CAsyncLocalStorage(m_fileSystem, folder, CURI(indexCopies, false), flags.has(withWriteCache), pendingLimit,
                                storageState, postponedOps, nullptr);
}

P<IReadOnlyBackupStorage> CFileSystemBackupChest::createReadOnlyStorageObject() const {
  const CURI folder = refreshedChestFolder();
  const_cast<CFileSystemBackupChest*>(this)->verifyOrInitChestFormat(backupFormatStandard, kChestDataVersion);
  return new CReadOnlyLocalStorage(m_fileSystem, folder, tempFolderURI(), nullptr);
}

P<IFileCopyStorage> CFileSystemBackupChest::createFileCopyStorageObject(const CURI& tempFolder, BackupFormat format,
                                                                        bool compress, const String& password) const {
  const CURI folder = refreshedChestFolder();
  return new CFileCopyStorage(m_fileSystem, folder, tempFolder, format, compress, password, nullptr);
}

P<CImageBackupAccessor> CFileSystemBackupChest::createImageBackupAccessor(BackupFormat format) const {
  const CURI folder = refreshedChestFolder();
  if (format != backupFormatImage && format != backupFormatImageGrist && format != backupFormatImageVDKE)
    throw basq::CInvalidArgError("CFileSystemBackupChest::createImageBackupAccessor",
                                 "Not an image backup format: " + num(format));
  return new CImageBackupAccessor(m_fileSystem, folder, format, nullptr);
}

void CFileSystemBackupChest::throwStorageLostError(CStorageLostError::ErrorCode code, const String& action,
                                                   const basq::CError* cause) const {
  throwLocalStorageLostError(m_fileSystem, code, m_location->getBackupFolderURI(), action, cause);
}

bool CFileSystemBackupChest::hasReasonableFreeSpaceForFormat(basq::IFileSystem* fs, const CURI& folder,
                                                             BackupFormat format) {
  int64_t minimum = 0;
  switch (format) {
    case backupFormatStandard:
    case backupFormatFileCopy:
    case backupFormatFileZIP: minimum = kMinFreeSpaceStandard; break;
    case backupFormatImage:
    case backupFormatImageGrist:
    case backupFormatImageVDKE: minimum = kMinFreeSpaceImage; break;
    default:
      throw basq::CError(
          "Internal error: invalid backup format encountered in CFileSystemBackupChest::hasReasonableFreeSpace: " +
          num(format));
  }
  if (format == backupFormatStandard) return CLocalStorage::hasReasonableFreeSpace(fs, folder);
  try {
    const int64_t free = fs->getFreeSpaceInFolder(folder);
    return free < 0 || free >= minimum;  // -1: the file system cannot tell
  } catch (const basq::CFileSystemError& e) {
    if (e.getProblem() == basq::CFileSystemError::notSupported) return true;
    throw;
  }
}

bool CFileSystemBackupChest::hasReasonableFreeSpace() const {
  const CURI folder = refreshedChestFolder();
  return hasReasonableFreeSpaceForFormat(m_fileSystem, folder, getBackupFormat());
}

// ---- reservation ----

P<IChestResources> CFileSystemBackupChest::beginReserveResources() const {
  const CURI folder = refreshedChestFolder();
  P<CReserveResourcesThread> thread(new CReserveResourcesThread(m_fileSystem, folder));
  thread->start();
  return thread;
}

P<IChestResources> CFileSystemBackupChest::syncReserveResources() const {
  const CURI folder = refreshedChestFolder();
  CReserveResourcesThread::reserveResources(m_fileSystem, folder);
  return new CDummyChestResources();
}

bool CFileSystemBackupChest::isAvailable(P<IChestResources>* resources, CStorageLostError::ErrorCode* reason) const {
  if (reason) *reason = CStorageLostError::storageUnavailable;
  m_location->tryUpdateParentFolder();
  try {
    P<IChestResources> reserved = syncReserveResources();
    if (resources) *resources = reserved;
  } catch (const basq::CError& e) {
    CStorageLostError::ErrorCode code;
    if (e.getDomain() == String(CStorageLostError::errorCodeDomain())) {
      code = static_cast<CStorageLostError::ErrorCode>(e.getCode());
    } else if (auto* fsError = dynamic_cast<const basq::CFileSystemError*>(&e)) {
      switch (fsError->getProblem()) {
        case 0: case 1: case 6: case 7: case 8: code = CStorageLostError::storageUnavailable; break;
        case 11: code = CStorageLostError::storageSpeedLimitExceeded; break;
        default: throw;
      }
    } else if (e.getDomain() == String("sys")) {
      code = CStorageLostError::storageUnavailable;
    } else {
      throw;
    }
    if (reason) *reason = code;
    return false;
  }
  return isBackupLocation(m_fileSystem, m_location->getBackupFolderURI());
}

CFileSystemBackupChest::CReserveResourcesThread::CReserveResourcesThread(basq::IFileSystem* fileSystem,
                                                                         const CURI& chestFolder)
    : basq::CThread("strx.reserveChestResources"),
      m_fileSystem(fileSystem),
      m_chestFolder(chestFolder),
      m_reserved(new basq::CSignal(false)) {}

namespace {

// An answer that broke off or never came, also after its one more try: the
// storage is not available now, whatever problem the file system gave it.
bool connectionBrokeOrTimedOut(const basq::CError& error) {
  for (const basq::CError* e = &error; e; e = e->getCause().get())
    if (e->getDomain() == String("sys") && (e->getCode() == 12030 || e->getCode() == 12002)) return true;
  return false;
}

}  // namespace

void CFileSystemBackupChest::CReserveResourcesThread::reserveResources(basq::IFileSystem* fs, const CURI& folder) {
  static const char* kAction = "CFileSystemBackupChest::CReserveResourcesThread::reserveResources";
  bool accessible;
  try {
    try {
      accessible = fs->quickCheckFolderAccessible(folder);
    } catch (const basq::CFileSystemError& e) {
      // The quick check fails at once, so that a storage out of reach is
      // told at once. A server that answered with a passing failure of its
      // own is within reach: it is asked again as every other request is,
      // retried while the failure lasts.
      const int32_t status = netloom::getHTTPStatusCodeFromError(e);
      if (status != 408 && status != 429 && status < 500) throw;
      basq::logWarning(e, "The storage's server failed the quick check of its folder. It is asked again.");
      accessible = fs->folderExists(folder);
    }
  } catch (const basq::CFileSystemError& e) {
    auto problem = e.getProblem();
    if (connectionBrokeOrTimedOut(e)) problem = basq::CFileSystemError::deviceLost;
    if (problem == 1 || problem == 8 || problem == 11)
      throwLocalStorageLostError(fs,
                                 problem == 11 ? CStorageLostError::storageSpeedLimitExceeded
                                               : CStorageLostError::storageUnavailable,
                                 folder, kAction, &e);
    throw;
  }
  if (!accessible) {
    basq::CError cause("Backup folder was not found.");
    throwLocalStorageLostError(fs, CStorageLostError::storageUnavailable, folder, kAction, &cause);
  }
}

void CFileSystemBackupChest::CReserveResourcesThread::runImpl() {
  try {
    reserveResources(m_fileSystem, m_chestFolder);
  } catch (const std::exception& e) {
    m_error = basq::CStdExceptionError::exceptionToError(e)->clone();
  }
  m_reserved->set();
}

bool CFileSystemBackupChest::CReserveResourcesThread::waitReserved(int timeoutMillis) {
  if (!m_reserved->wait(timeoutMillis)) return false;
  join();
  if (m_error) m_error->throwClone();
  return true;
}

}  // namespace strx
