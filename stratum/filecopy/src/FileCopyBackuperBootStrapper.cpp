#include "strx/FileCopyBackuperBootStrapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptions.h"
#include "strx/EngineEnums.h"
#include "strx/FileCopyStorage.h"
#include "strx/PlanSources.h"
#include "strx/StorageProviders.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Whether the storage holds what an earlier run stored (its root lists
// anything): a plan whose records begin with an empty storage has one for
// every file it stores.
bool storageHoldsBackups(IFileCopyStorage& storage) {
  try {
    P<IOperation> op =
        storage.beginGetFolderContentsAndTimeline(CStoragePath::fromNormalizedText(u"/"), false, basq::TSet<String>());
    op->waitFinished(-1);
    P<basq::IBase> result = op->getResult();
    auto* listing = dynamic_cast<IFileCopyStorage::CFolderContentsAndTimeline*>(result.get());
    return !listing || !listing->contents || !listing->contents->getItems().isEmpty();
  } catch (const basq::CError& e) {
    if (basq::isFileOrFolderNotFoundError(e)) return false;
    // Not known: as an earlier version's storage.
    basq::logWarning(e, "Could not list the storage's root folder");
    return true;
  }
}

String seconds(basq::CTime since) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>((basq::CTime::now() - since).toMicros()) / 1e6);
  return String(buf);
}

basq::CError sysError(const std::string& what, const std::string& path, int err) {
  return basq::CError(String::fromUTF8(what + " '" + path + "': " + std::strerror(err)), basq::sysErrorDomain(), err);
}

// A folder of ours: made 0700 where missing; one that exists must be a
// folder (no link), belong to this user and be writable by nobody else.
int openOwnFolderAt(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw sysError("cannot make the folder", shown, errno);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw sysError("cannot open the folder (a link is not followed)", shown, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw sysError("cannot read the folder", shown, err);
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    throw basq::CError(String::fromUTF8("The file copy temp folder '" + shown +
                                        "' belongs to another user or others may write to it; it is not used."),
                       String(), -1);
  }
  return fd;
}

// Removes the entry without following a link; a folder with its contents.
void removeEntryAt(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw sysError("cannot read", name, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw sysError("cannot open", name, errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      throw sysError("cannot list", name, errno);
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    try {
      for (const std::string& child : names) removeEntryAt(::dirfd(dir), child);
    } catch (...) {
      ::closedir(dir);
      throw;
    }
    ::closedir(dir);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throw sysError("cannot remove", name, errno);
  } else if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw sysError("cannot remove", name, errno);
  }
}

}  // namespace

// --- the status checker

CFileCopyBackupPlanStatusChecker::CFileCopyBackupPlanStatusChecker(const String& planID, const Path& controlFolder)
    : CBackupPlanStatusCheckerBase(planID, controlFolder),
      m_runStateFilePath(CFileCopyBackuperBootStrapper::getRunStateFilePath(controlFolder)) {}

bool CFileCopyBackupPlanStatusChecker::isBackupInProgress() const { return basq::fileExists(m_runStateFilePath); }

// --- the bootstrapper

CFileCopyBackuperBootStrapper::CFileCopyBackuperBootStrapper(IBackupPlan* plan, basq::CSignal* unpauseSignal,
                                                             IPaceController* paceController, bool useShadowFileSystem,
                                                             int32_t maxConcurrentItemBackups,
                                                             basq::P<IRunHooks> hooks)
    : CBackuperBootStrapperBase(plan, useShadowFileSystem),
      m_unpauseSignal(unpauseSignal),
      m_paceController(paceController),
      m_maxConcurrentItemBackups(maxConcurrentItemBackups),
      m_hooks(std::move(hooks)) {}

CFileCopyBackuperBootStrapper::~CFileCopyBackuperBootStrapper() {
  try {
    deinitBackuper(false);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CFileCopyBackuperBootStrapper");
  }
}

void CFileCopyBackuperBootStrapper::getControlFolderStateObjectNames(basq::TArray<String>& names) {
  names.add(getRunStateFilename());
  names.add(getRunStateStagingFilename());
  names.add("fileCopyStateDB");
}

void CFileCopyBackuperBootStrapper::onPlanLocationFixed(IBackupPlanBase* plan) {
  if (!plan) {
    m_plan = nullptr;
    return;
  }
  auto* full = dynamic_cast<IBackupPlan*>(plan);
  if (!full) throw basq::CCastError("IBackupPlanBase", "IBackupPlan");
  m_plan = full;
}

void CFileCopyBackuperBootStrapper::deleteRunState() { deleteRunStateInternal(true); }

void CFileCopyBackuperBootStrapper::deletePermanentState() {
  deinitBackuper(false);
  ++m_deletedPermanentStateCount;
}

void CFileCopyBackuperBootStrapper::deleteRunStateInternal(bool deinitFirst) {
  if (deinitFirst) deinitBackuper(false);
  basq::deleteFile(getRunStateFilePath(m_controlFolder), basq::kIgnoreNotFound, basq::kStateFileRetries,
                   basq::kClearReadOnly);
}

void CFileCopyBackuperBootStrapper::initBackuper(IBackupChest* chest, CBackupTimeTracker* timeTracker,
                                                 CBackupReportWriter* reportWriter, basq::IFileSystem* fileSystem,
                                                 const CPathToURIMapper* mapper) {
  if (m_backuper) deinitBackuper(true);
  m_chest = chest;
  m_timeTracker = timeTracker;
  m_reportWriter = reportWriter;
  try {
    initBackuperInternal(fileSystem, mapper);
  } catch (const basq::CError&) {
    deinitBackuper(false);
    throw;
  }
}

void CFileCopyBackuperBootStrapper::initBackuperInternal(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) {
  P<CBackupRunBaseFoldersOrVolumeRoots> baseFolders = getCurrPlanBaseFolders();
  const WindowsPath statePath = getRunStateFilePath(m_controlFolder);
  P<basq::CWindowsFileInStream> stateFile;
  std::unique_ptr<basq::CDataInStream> resume;
  if (basq::fileExists(statePath)) {
    stateFile = basq::makeP<basq::CWindowsFileInStream>(statePath);
    resume = std::make_unique<basq::CDataInStream>(stateFile.get());
  }
  const basq::CTimeSpan retention = static_cast<const IBackupPlan&>(*m_plan).getOptions()->getDataRetentionPeriod(true);
  initAuxObjects(*baseFolders, fileSystem, mapper);
  if (resume) {
    basq::logInfo("CFileCopyBackuperBootStrapper: Resuming backup run.");
  } else {
    basq::logInfo("CFileCopyBackuperBootStrapper: Starting new backup run.");
    deleteRunStateInternal(false);
  }
  P<basq::ITEnum<P<IFileSet>>> fileSets = createFileSetIEnumFromPlan(m_plan.get());
  const int32_t n = operationsAtOnce(m_storage->getStorageFolderURI(), m_maxConcurrentItemBackups);
  basq::logInfo("Doing file copy backup with " + basq::toString(static_cast<int64_t>(n)) +
                " max concurrent item backups.");
  m_backuper = basq::makeP<CFileCopyBackuper>(fileSets.get(), m_sourceFileSystem.get(), m_storage.get(),
                                              m_reportWriter.get(), m_timeTracker.get(), m_paceController.get(),
                                              m_unpauseSignal.get(), retention, n, resume.get(), m_hooks);
  const WindowsPath seenPath = m_controlFolder << CFileCopySeenFiles::getDBFileName();
  const bool seenBefore = basq::fileExists(seenPath);
  P<CFileCopySeenFiles> seen = basq::makeP<CFileCopySeenFiles>(seenPath.toString());
  if (!seenBefore && !storageHoldsBackups(*m_storage)) seen->markComplete();
  m_backuper->getDirector()->setSeenFiles(seen);
  resume.reset();
  if (stateFile) stateFile->close();
  if (!stateFile) storeState();
}

void CFileCopyBackuperBootStrapper::initAuxObjects(const CBackupRunBaseFoldersOrVolumeRoots& baseFolders,
                                                   basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) {
  initFileSystem(baseFolders, fileSystem, mapper);
  initStorage();
}

namespace {

// The folder of ours in the system temp folder: one per user, so that
// another user's run, whose folder this user may not enter, is in no way.
std::string ownTempFolderName() {
  return CAppConfig::get()->getIDForPaths().toUTF8() + "-" + std::to_string(::geteuid());
}

}  // namespace

basq::CURI CFileCopyBackuperBootStrapper::getTempFolderURI() {
  return basq::CURI(basq::CSystemPaths::getTempFolder(true), false) << String::fromUTF8(ownTempFolderName())
                                                                    << String(u"fileCopy");
}

void CFileCopyBackuperBootStrapper::prepareTempFolder(const basq::CURI& folder) {
  // The system temp folder may be written by everybody: the two folders of
  // ours below it are checked level by level, and nothing in them is
  // followed while they are emptied.
  const std::string temp = basq::toHostPath(basq::CSystemPaths::getTempFolder(true));
  const std::string id = ownTempFolderName();
  const int tempFd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tempFd < 0) throw sysError("cannot open the temp folder", temp, errno);
  int idFd = -1, ownFd = -1;
  try {
    idFd = openOwnFolderAt(tempFd, id, temp + "/" + id);
    ownFd = openOwnFolderAt(idFd, "fileCopy", temp + "/" + id + "/fileCopy");
  } catch (...) {
    if (idFd >= 0) ::close(idFd);
    ::close(tempFd);
    throw;
  }
  ::close(idFd);
  ::close(tempFd);
  DIR* dir = ::fdopendir(ownFd);
  if (!dir) {
    const int err = errno;
    ::close(ownFd);
    basq::logError(sysError("cannot list", folder.toString().toUTF8(), err),
                   "Error enumerating contents of file copy temp folder ('" + folder.toString() + "'). Ignoring.");
    return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    const bool isFolder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(e->d_name, isFolder);
  }
  for (const auto& [name, isFolder] : entries) {
    const basq::CURI uri = folder << String::fromUTF8(name);
    try {
      basq::logInfo(String(isFolder ? "Deleting old file copy temp folder: " : "Deleting old file copy temp file: ") +
                    uri.toString());
      removeEntryAt(::dirfd(dir), name);
    } catch (const std::exception& e) {
      basq::logError(e, "Error deleting old item from file copy backup temp folder ('" + uri.toString() + "). Ignoring.");
    }
  }
  ::closedir(dir);
}

void CFileCopyBackuperBootStrapper::initStorage() {
  const BackupFormat format = m_plan->getBackupFormat();
  String password;
  bool compress = false;
  if (format == backupFormatFileZIP) {
    password = CFileCopyStorage::loadEncryptPasswordFromSecretsFolder(m_controlFolder);
    basq::PC<CBackupOptions> options = static_cast<const IBackupPlan&>(*m_plan).getOptions();
    const int compression = options->getCompressID();
    if (compression != compressNull && compression != compressZLib)
      throw basq::CError("Unsupported compression type used for file ZIP backup plan: " +
                             basq::toString(static_cast<int64_t>(compression)),
                         String(), -1);
    const int cipher = options->getCipherID();
    if (cipher != cipherNull && cipher != cipherAES256CTR)
      throw basq::CError("Unsupported encryption type used for file ZIP backup plan: " +
                             basq::toString(static_cast<int64_t>(cipher)),
                         String(), -1);
    if (cipher == cipherAES256CTR && password.isEmpty())
      throw basq::CError("File copy encryption is enabled in the plan options but no encryption password is configured.",
                         String(), -1);
    if (cipher == cipherNull && !password.isEmpty())
      throw basq::CError("File copy encryption is disabled in the plan options but an encryption password is configured.",
                         String(), -1);
    compress = compression != compressNull;
  }
  basq::logInfo("File copy backup starting (format: " + backupFormatToString(format) +
                ", compress: " + (compress ? "true" : "false") + ", encrypt: " + (password.isEmpty() ? "false" : "true") +
                ")");
  const basq::CURI temp = getTempFolderURI();
  prepareTempFolder(temp);
  m_storage = m_chest->createFileCopyStorageObject(temp, format, compress, password);
}

void CFileCopyBackuperBootStrapper::storeState() {
  const basq::CTime start = basq::CTime::now();
  basq::logInfo("Begin storing backup state...");
  if (!m_backuper) {
    basq::logInfo("No backuper. Nothing to do.");
  } else {
    basq::logInfo("Making storage changes crash safe...");
    const basq::CTime flush = basq::CTime::now();
    P<IOperation> op = m_storage->beginMakeChangesCrashSafe();
    op->waitFinished(-1);
    op->getResult();
    basq::logInfo("Done making storage changes crash safe (" + seconds(flush) + " seconds).");
    stepReached(m_hooks, "crashSafe");
    // The report holds its item lines for a while: the items the stored
    // state counts as done are in it first, as a resumed run goes on behind
    // them.
    if (m_reportWriter) m_reportWriter->flush();
    basq::logInfo("Storing backuper state...");
    if (m_backuper->isFinished()) {
      basq::logInfo("Backuper is finished. Deleting run state.");
      deleteRunStateInternal(false);
      basq::logInfo("Done deleting run state.");
    } else {
      const WindowsPath staging = m_controlFolder << getRunStateStagingFilename();
      {
        P<basq::CWindowsFileOutStream> file = basq::makeP<basq::CWindowsFileOutStream>(staging, true);
        basq::CDataOutStream out(file.get());
        m_backuper->storeState(out);
        file->flush();
        file->close();
      }
      // The state is whole on the disk before it takes the old one's place.
      basq::syncFiles({staging});
      stepReached(m_hooks, "written");
      basq::logInfo("Done storing backuper state in temp file. Moving to final location.");
      const WindowsPath target = getRunStateFilePath(m_controlFolder);
      if (std::rename(basq::toHostPath(staging).c_str(), basq::toHostPath(target).c_str()) != 0)
        throw sysError("cannot move the run state into place", basq::toHostPath(target), errno);
      basq::syncFolder(m_controlFolder);
      stepReached(m_hooks, "moved");
      basq::logInfo("Done storing backuper state.");
    }
  }
  basq::logInfo("Done storing backup state (" + seconds(start) + " seconds)");
}

void CFileCopyBackuperBootStrapper::deinitBackuper(bool storeStateFirst) {
  if (m_backuper) {
    m_backuper->abortBackupSession();
    if (storeStateFirst) storeState();
    m_backuper->releaseState();
    m_backuper = nullptr;
  }
  m_storage = nullptr;
  m_sourceFileSystem = nullptr;
  m_volumeShadowCopy = nullptr;
  m_reportWriter = nullptr;
  m_timeTracker = nullptr;
}

}  // namespace strx
