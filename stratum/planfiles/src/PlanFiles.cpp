/*
 * Saves backup plans into their storages, loads them back, sets up new plans and clears a plan's
 * local state. Saving and loading choose a path by backup format: standard storages use the plan
 * file writer and reader, while file copy and image formats have their own folder functions. Plan
 * creation runs a fixed series of steps and records what it makes, so that a failure can take it
 * back. At static initialization a plan loader is also handed to the local storage.
 */
#include "strx/PlanFiles.h"

#include <vector>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/LockFile.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "reliq/CipherManager.h"
#include "strx/BackupLocations.h"
#include "strx/BackupOptions.h"
#include "strx/BackupPlanFile.h"
#include "strx/CompressEncrypt.h"
#include "strx/CompressManager.h"
#include "strx/DefaultFolders.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupAccessor.h"
#include "strx/LocalStorage.h"
#include "strx/LocalStorageWriteCache.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/PlanDocument.h"
#include "strx/SecretFiles.h"
#include "strx/SerializeError.h"
#include "strx/StorageFileSystems.h"
#include "strx/StoragePlanOwner.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;
using basq::TCryptBuffer;

namespace {

// Control folders and new storage folders hold the plan's secrets and
// backups: their owner's only.
constexpr int kOwnerOnlyFolderMode = 0700;

bool isFileCopyFormat(BackupFormat f) { return f == backupFormatFileCopy || f == backupFormatFileZIP; }
bool isImageFormat(BackupFormat f) {
  return f == backupFormatImage || f == backupFormatImageGrist || f == backupFormatImageVDKE;
}

// A command slot with an empty command line counts as no command, so a plan that merely has slots
// causes no warning.
bool hasUserCommands(const CBackupUserCommands& commands) {
  for (const auto& [slot, command] : commands.getCommandMap())
    if (!command.getCommandLine().isEmpty()) return true;
  return false;
}

// A plan read from a location keeps no user commands: they would run
// programs that whoever wrote the copy chose.
void detachUserCommands(IBackupPlanBase* plan, P<CBackupUserCommands>* userCommands) {
  if (!plan) return;
  P<CBackupUserCommands> commands = plan->getUserCommands();
  if (commands && hasUserCommands(*commands))
    basq::logWarning("The copy of backup plan '" + plan->getID() +
                     "' in its storage holds user commands; they are left out of the loaded plan.");
  // A caller that asks for the commands gets an object even if the plan had none, so it need not
  // test for null. If there is no plan at all, the early return leaves its pointer as it was.
  if (userCommands) *userCommands = commands ? commands : basq::makeP<CBackupUserCommands>();
  // The plan gets a fresh object instead of having its old one emptied, because the old one may
  // just have been handed to the caller.
  plan->setUserCommands(basq::makeP<CBackupUserCommands>().get());
}

// The password comes from the caller, but cipher and compression come from the plan's own options,
// so the plan file is written with the same methods that the plan sets for its backups.
P<CBackupParams> paramsForPlan(const TCryptBuffer<char>& password, const IBackupPlan* plan) {
  P<CBackupParams> params = basq::makeP<CBackupParams>();
  params->setEncryptPassword(password);
  basq::PC<CBackupOptions> options = plan->getOptions();
  params->setCipher(reliq::CCipherManager::get().getCipher(cipherIDToString(options->getCipherID())).get());
  params->setCompress(CCompressManager::get()->getCompress(compressIDToString(options->getCompressID())).get());
  return params;
}

String utf8Text(const TCryptBuffer<char>& password) {
  return String::fromUTF8(std::string_view(password.getData(), password.getUsed()));
}

[[noreturn]] void throwInvalidFormat(const char* function, BackupFormat format) {
  throw basq::CError(String("Internal error: invalid backup format encountered in ") + function + ": " +
                     basq::toString(int64_t(format)));
}

}  // namespace

// Standard storages.

void saveBackupPlanToStorage(IBackupStorage* storage, const TCryptBuffer<char>& password, const IBackupPlan* plan) {
  P<CBackupParams> params = paramsForPlan(password, plan);
  saveBackupPlanToStorage(storage, params.get(), plan);
}

void saveBackupPlanToStorage(IBackupStorage* storage, const CBackupParams* params, const IBackupPlanBase* plan) {
  CBackupPlanWriter writer(params);
  writer.setPlan(plan);
  // The complete plan file is built in memory first, because the upload takes one pointer and one
  // length. A failure while writing the XML or encrypting it thus happens before anything is sent
  // to the storage.
  basq::CBufferStream buffer;
  basq::CDataOutStream out(buffer);
  writer.store(out);
  storage->uploadBackupPlanFile(buffer.getBuffer().getData(), static_cast<int>(buffer.getBuffer().getUsed()));
  storage->waitAllUploadsDone(-1);
}

P<IBackupPlan> loadBackupPlanFromStorage(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache& keys, bool warn,
                                         bool mustExist, bool* wasEncrypted, P<CBackupUserCommands>* userCommands) {
  P<IOperation> download = storage->downloadBackupPlanFile();
  download->waitFinished(-1);
  P<basq::TBuffer<unsigned char>> bytes = basq::castTo<basq::TBuffer<unsigned char>>(download->getResult());
  // No result means that the storage has no plan file: an error if the caller insists on one,
  // otherwise null. In the null case wasEncrypted and userCommands are not written, so the caller
  // should give them values beforehand.
  if (!bytes) {
    if (mustExist) throw CSerializeError(CSerializeError::finding, "backupplan");
    return nullptr;
  }
  basq::CBufferStream stream(bytes.get());
  basq::CDataInStream in(stream);
  CBackupPlanReader reader;
  reader.load(in, keys, warn);
  P<IBackupPlan> plan = basq::castTo<IBackupPlan>(reader.getPlan());
  if (wasEncrypted) *wasEncrypted = reader.getWasEncrypted();
  detachUserCommands(plan.get(), userCommands);
  return plan;
}

// Locations.

P<IBackupPlanBase> loadBackupPlanFromLocation(const IBackupLocation* location, const ControlFolder& controlFolder,
                                              IBackupChestFactory* chestFactory, reliq::CPasswordKeyCache& keys,
                                              const String&, bool warn, bool mustExist,
                                              P<CBackupUserCommands>* userCommands) {
  // The caller does not know the format yet, so the chest is created with -1 in its place and
  // asked for the real one after its resources are reserved. The reservation is a local variable
  // and lasts until the plan is loaded.
  P<IBackupChest> chest = chestFactory->createChestObject(location, controlFolder, static_cast<BackupFormat>(-1));
  P<IChestResources> reservation = chest->syncReserveResources();
  const BackupFormat format = chest->getBackupFormat();
  P<IBackupPlanBase> plan;
  if (format == backupFormatStandard) {
    P<IReadOnlyBackupStorage> storage = chest->createReadOnlyStorageObject();
    // Returns at once because loadBackupPlanFromStorage has already detached the user commands.
    // The other two formats get that done at the end of this function, and a new branch must do
    // one or the other.
    return loadBackupPlanFromStorage(storage.get(), keys, warn, mustExist, nullptr, userCommands);
  }
  if (isFileCopyFormat(format)) {
    const CFileSystemBackupLocation* fs = basq::castTo<const CFileSystemBackupLocation>(location);
    plan = CFileCopyStorage::loadBackupPlanFromStorageFolder(chest->getFileSystem().get(), fs->getBackupFolderURI(),
                                                             warn, mustExist);
  } else if (isImageFormat(format)) {
    P<CImageBackupAccessor> accessor = chest->createImageBackupAccessor(format);
    plan = loadBackupPlanFromImageBackupFolder(accessor->getFileSystem().get(), accessor->getBackupFolderURI(), warn,
                                               mustExist);
  } else {
    throwInvalidFormat("loadBackupPlanFromLocation", format);
  }
  detachUserCommands(plan.get(), userCommands);
  return plan;
}

namespace {

// The plan file names the plan whose storage it is: another plan's is not
// written over. A plan file that does not read is written over as before
// (the plan's own, damaged, is mended so).
void refuseAnotherPlansPlanFile(IBackupStorage* storage, const TCryptBuffer<char>& password,
                                const IBackupPlanBase& plan) {
  CStoragePlanOwner owner;
  try {
    // Runs without a plan file are taken as the plan's unless its state
    // describes another storage: a plan moved with its data has no state
    // of its own yet.
    const StateOfStorage state = judgeStateOfPlan(plan.getControlFolder(), storage);
    owner = findStoragePlanOwner(storage, password, plan.getID(),
                                 state == StateOfStorage::foreign ? state : StateOfStorage::belongs);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Could not read which plan the storage holds; its plan file is written over.");
    return;
  }
  // Stands behind the try block on purpose: the handler above turns a read error into leave to
  // write, and the refusal must not be caught there.
  if (!owner.mayWrite())
    throw CStorageOfAnotherPlanError(storageOfAnotherPlanMessage(owner, shownStorageOf(plan)));
}

void refuseAnotherPlansFileCopyPlanFile(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                        const IBackupPlanBase& plan) {
  // The counterpart for file copy folders. It judges by the plan file alone; neither the runs in
  // the folder nor the plan's local state are looked at.
  CStoragePlanOwner owner;
  try {
    owner = findFileCopyStoragePlanOwner(fileSystem, folder, plan.getID());
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Could not read which plan the storage holds; its plan file is written over.");
    return;
  }
  if (!owner.mayWrite()) throw CStorageOfAnotherPlanError(storageOfAnotherPlanMessage(owner, shownStorageOf(plan)));
}

}  // namespace

void saveBackupPlanInItsLocation(const IBackupPlanBase* plan, IBackupChestFactory* chestFactory,
                                 const TCryptBuffer<char>& password) {
  const basq::TPathImpl<basq::CWindowsPathTraits> temp = basq::createUniqueTempFolder();
  try {
    basq::PC<IBackupLocation> location = plan->getLocation();
    P<IBackupChest> chest =
        chestFactory->createChestObject(location.get(), ControlFolder(plan->getControlFolder()), plan->getBackupFormat());
    const BackupFormat format = plan->getBackupFormat();
    if (format == backupFormatStandard) {
      P<IBackupStorage> storage = chest->createWritableStorageObject(temp, basq::TFlags<int>());
      // Must come before the save, which uploads over whatever plan file is there. The same order
      // holds for file copy folders below.
      refuseAnotherPlansPlanFile(storage.get(), password, *plan);
      saveBackupPlanToStorage(storage.get(), password, basq::castTo<const IBackupPlan>(plan));
    } else if (isFileCopyFormat(format)) {
      const CFileSystemBackupLocation* fs = basq::castTo<const CFileSystemBackupLocation>(location.get());
      refuseAnotherPlansFileCopyPlanFile(chest->getFileSystem().get(), fs->getBackupFolderURI(), *plan);
      CFileCopyStorage::storeBackupPlanInStorageFolder(chest->getFileSystem().get(), fs->getBackupFolderURI(),
                                                       basq::castTo<const IBackupPlan>(plan));
    } else if (isImageFormat(format)) {
      P<CImageBackupAccessor> accessor = chest->createImageBackupAccessor(format);
      saveBackupPlanToImageBackupFolder(accessor->getFileSystem().get(), accessor->getBackupFolderURI(),
                                        basq::castTo<const CImageBackupPlan>(plan));
    } else {
      throwInvalidFormat("saveBackupPlanInItsLocation", format);
    }
  } catch (...) {
    // Chest, storage and accessor are local to the try block, so they are already destroyed here
    // and no longer use the temporary folder when it is removed. The normal exit below relies on
    // the same scoping.
    basq::unlinkFolder(temp);
    throw;
  }
  basq::unlinkFolder(temp);
}

// Creation.

namespace {

// What createBackupPlan made, taken back when it fails.
class CCreatedItems {
 public:
  // The file system is not owned and must outlive this object, since removeAll still calls it
  // after the creation steps have failed.
  explicit CCreatedItems(basq::IFileSystem* fs) : m_fs(fs) {}
  void addFile(const CURI& uri) { m_files.push_back(uri); }
  // The folder was made by this call, or was empty when it began.
  void setStorageFolder(const CURI& folder, bool made) {
    m_storageFolder = folder;
    m_madeStorageFolder = made;
  }
  // Another writer holds or filled the folder since: it is theirs.
  void leaveStorageFolder() { m_storageFolder = CURI(); }

  // Each removal is tried on its own, so one that fails does not keep the others from being done.
  // Single files are listed because not all lie in the storage folder: the local password file is
  // in the control folder. A folder made by this call goes as a whole, while one that existed
  // before is emptied but stays.
  void removeAll() noexcept {
    for (const CURI& uri : m_files) attempt([&] { m_fs->deleteFile(uri, true); }, uri);
    if (m_storageFolder.isEmpty()) return;
    if (m_madeStorageFolder) {
      attempt([&] { m_fs->unlinkFolder(m_storageFolder); }, m_storageFolder);
      return;
    }
    // Empty when the call began: everything in it is the call's.
    attempt(
        [&] {
          // The names are collected before anything is deleted, so that the folder does not change
          // under the iterator.
          std::vector<std::pair<String, basq::IFileInfoBase::Type>> entries;
          P<basq::IFolderContentsIterator> it = m_fs->getFolderContents(m_storageFolder);
          while (it->nextItem()) entries.emplace_back(it->getItemName(), it->getItemInfo()->getType());
          for (const auto& [name, type] : entries) {
            if (CLocalStorageWriteCache::isLockName(name)) continue;  // a killed writer's
            const CURI entry = m_storageFolder << name;
            if (type == basq::IFileInfoBase::typeFolder)
              m_fs->unlinkFolder(entry);
            else
              m_fs->deleteFile(entry, true);
          }
        },
        m_storageFolder);
  }

 private:
  // Logs a failed removal and goes on. The error must not get out, because this runs while
  // createBackupPlan is handling the original failure, which it still has to pass on.
  template <class F>
  static void attempt(F f, const CURI& uri) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      basq::logError(e, "Cannot remove '" + uri.toString(true) + "' after a failed plan set-up.");
    }
  }

  basq::IFileSystem* m_fs;
  std::vector<CURI> m_files;
  CURI m_storageFolder;
  bool m_madeStorageFolder = false;
};

basq::CError notEmptyError() {
  return basq::CError("Storage folder of a new backup plan must be empty (if it already exists).");
}

// Nothing but a storage's lock, this creation's own or one that a killed
// writer left: a folder that is empty as far as plans go.
bool holdsNothingButALock(basq::IFileSystem* fs, const CURI& folder) {
  for (P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder); it->nextItem();)
    if (!CLocalStorageWriteCache::isLockName(it->getItemName())) return false;
  return true;
}

// The order of the steps matters. Checks that can refuse the plan come before anything is made,
// the storage folder is claimed and recorded before it is filled, and the password files are in
// place before the plan file is saved, which needs the password. The plan file comes last, so a
// folder gets one only after the other steps have succeeded.
void createBackupPlanSteps(basq::IFileSystem* fs, IBackupPlanBase* plan, basq::CFileSystemLoginManager* logins,
                        const TCryptBuffer<char>* password, const TCryptBuffer<char>* smtpPassword,
                        IBackupChestFactory* chestFactory, CCreatedItems& created) {
  if (logins) fs->setLoginManager(logins);
  // The cast to const selects the const getLocation; the location is only read here and is cloned
  // before it is changed.
  const CFileSystemBackupLocation* planLocation = dynamic_cast<const CFileSystemBackupLocation*>(
      static_cast<const IBackupPlanBase*>(plan)->getLocation().get());
  if (!planLocation) throw basq::CError("Backup location must be a CFileSystemBackupLocation.");
  checkFormatFitsStorageFolder(plan->getBackupFormat(), planLocation->getBackupFolderURI());
  // updateParentFolder works on a copy, so the plan passed in keeps its location as the caller set
  // it.
  P<CFileSystemBackupLocation> location = basq::castTo<CFileSystemBackupLocation>(planLocation->cloneLocation());
  location->updateParentFolder(fs);
  const CURI folder = location->getBackupFolderURI();

  const BackupFormat format = plan->getBackupFormat();
  if (fs->folderExists(folder)) {
    // Thrown before the folder is recorded in created, so the clean-up does not touch the contents
    // of a folder that was already in use.
    if (!holdsNothingButALock(fs, folder)) throw notEmptyError();
    created.setStorageFolder(folder, false);
  } else {
    fs->ensureFolderExists(folder, kOwnerOnlyFolderMode);
    created.setStorageFolder(folder, true);
  }
  // Held from the look above to the plan file: another plan made or run
  // into the folder at the same moment is refused, or is found there.
  P<basq::CLockFile> storageLock;
  if (format == backupFormatStandard) {
    try {
      // Failing to get the lock means that the folder may be in another writer's hands. It is
      // therefore struck from the clean-up before the error goes on, even if this call made it.
      storageLock = CLocalStorageWriteCache::takeLock(fs, folder);
    } catch (const basq::CLockFileError&) {
      created.leaveStorageFolder();
      throw;
    }
    // The second look is needed because another writer may have filled the folder between the
    // first look and the lock. For example, two calls can both find it empty: the one that gets
    // the lock later sees the other's files here and gives up without deleting them. The lock file
    // itself does not count as content.
    if (!holdsNothingButALock(fs, folder)) {
      created.leaveStorageFolder();
      throw notEmptyError();
    }
  }

  const ControlFolder controlFolder(plan->getControlFolder());
  basq::ensureFolderExists(controlFolder, kOwnerOnlyFolderMode);
  // Without a login manager an empty set of logins is stored, so the step is not skipped for plans
  // that need none.
  storeBackupLogins(logins ? *logins : basq::CFileSystemLoginManager(), controlFolder);

  const SecretsFolder smtpFile = getMailReportSMTPPasswordFilePath(controlFolder);
  if (plan->getOptionsBase()->getReportMailType() == backupReportMailSMTP) {
    // An SMTP plan without a password given here keeps a password file that is already in the
    // control folder. For the other report types the file is deleted, so that no unused password
    // stays behind.
    if (smtpPassword) storePasswordInFile(*smtpPassword, smtpFile);
  } else {
    basq::deleteFile(smtpFile, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
  }

  CFileSystemBackupChest chest(fs, *location, controlFolder, format, kNoChestCreatorsFlag,
                               CFileSystemBackupChest::kWritableChest);
  // The reservation is declared after the chest and so is released before it. Both last until the
  // plan file is saved at the end of this function.
  P<IChestResources> reservation = chest.syncReserveResources();

  if (isFileCopyFormat(format)) {
    // Plain file copy leaves both flags false whatever its options say; only the ZIP format looks
    // at them. A ZIP plan with a cipher but compressNull gives compress false and encrypt true.
    bool compress = false, encrypt = false;
    if (format == backupFormatFileZIP) {
      basq::PC<CBackupOptions> options = basq::castTo<const IBackupPlan>(plan)->getOptions();
      compress = options->getCompressID() != compressNull;
      encrypt = options->getCipherID() != cipherNull;
    }
    CFileCopyStorage::ensureStorageFolderInitialized(fs, folder, format, compress, encrypt);
  }

  const CURI passCheck = CLocalStorage::getEncryptPasswordCheckFileURI(folder);
  const SecretsFolder localParams = getControlFolderEncryptPasswordFilePath(controlFolder);
  // The password goes to two places: a check file in the storage, and the local password file that
  // the step below reads back. With a null password neither is written, and a local file from
  // earlier remains in use.
  if (password) {
    CPasswordCheckInfo::storePasswordCheckFile(fs, passCheck, utf8Text(*password));
    created.addFile(passCheck);
    storePasswordInFile(*password, localParams);
    created.addFile(CURI(localParams, true));
  }

  TCryptBuffer<char> storagePassword;
  // Plain file copy and plain image plans go on with an empty password. The other formats read the
  // local file, whether it was just written or was there before. In saveBackupPlanInItsLocation,
  // only the standard format makes use of the password.
  if (format != backupFormatFileCopy && format != backupFormatImage) {
    loadPasswordFromFile(storagePassword, localParams);
    // Reached mainly when no password was passed in, since otherwise the check file was written
    // above. A standard storage then gets one made from the locally stored password.
    if (format == backupFormatStandard && !fs->fileExists(passCheck)) {
      basq::logInfo("Local storage passCheck file does not exist. Creating it.");
      CLocalStorage::initEncryptPasswordCheckFile(fs, folder, utf8Text(storagePassword));
    }
  }
  saveBackupPlanInItsLocation(plan, chestFactory, storagePassword);
}

}  // namespace

void createBackupPlan(IBackupPlanBase* plan, basq::CFileSystemLoginManager* logins,
                      const TCryptBuffer<char>* password, const TCryptBuffer<char>* smtpPassword,
                      IBackupChestFactory* chestFactory) {
  // The temporary that holds the file system lives until the end of this statement, so the raw
  // pointer stays valid for the whole call.
  createBackupPlan(createFileSystemForBackup().get(), plan, logins, password, smtpPassword, chestFactory);
}

void createBackupPlan(basq::IFileSystem* destination, IBackupPlanBase* plan, basq::CFileSystemLoginManager* logins,
                      const TCryptBuffer<char>* password, const TCryptBuffer<char>* smtpPassword,
                      IBackupChestFactory* chestFactory) {
  CCreatedItems created(destination);
  try {
    createBackupPlanSteps(destination, plan, logins, password, smtpPassword, chestFactory, created);
  } catch (...) {
    // The locals of the steps are already destroyed here, among them the storage lock and the
    // chest's reservation, so this call no longer holds the folder that it is about to remove.
    created.removeAll();
    throw;
  }
}

// Local state.

basq::TArray<String> getBackupPlanStateObjectNames() {
  // Names are relative to the control folder and may be files or folders. Both items that the
  // status checker reads for an unfinished backup, stateDB and backupState, are in the list, so a
  // plan whose state is deleted no longer counts as in progress. The lastStartTime file is not
  // listed and survives.
  return {u"backupWorkEstimationState", u"backupTimeState", u"backupState", u"backupRunManagerState",
          u"historyDBStaging",          u"stateDB",         u"historyDB",   u"nodeIDs",
          u"volumeIDs",                 u"chestState",      u"fileCopyRunState", u"fileCopyRunState-new",
          u"fileCopyStateDB",           u"backupTimeState", u"inProgress"};
}

void deleteBackupPlanStateAndCache_IgnoreErrors(const ControlFolder& controlFolder) {
  basq::logInfo("Deleting backup plan state and cache ('" + controlFolder.toString() + "')...");
  for (const String& name : getBackupPlanStateObjectNames()) {
    const ControlFolder path = controlFolder << name;
    // The try block is inside the loop, so an item that cannot be deleted is logged and the next
    // one still gets its turn.
    try {
      if (!basq::pathExists(path)) continue;
      basq::logInfo("Deleting '" + path.toString() + "'...");
      basq::COnDemandFileInfo info(path);
      const basq::IFileInfoBase::Type type = info.getType();
      if (type == basq::IFileInfoBase::typeFile)
        basq::deleteFile(path, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
      else if (type == basq::IFileInfoBase::typeFolder)
        basq::unlinkFolder(path);
      else
        basq::logError("Not deleting backup plan state item '" + path.toString() +
                       "' because the type is unknown: " + basq::toString(int64_t(type)));
    } catch (const basq::CError& e) {
      basq::logError(e, "Error deleting backup plan state item '" + path.toString() + "'. Ignoring.");
    }
  }
  basq::logInfo("Truncating structured log.");
  const ControlFolder log = getDefaultStructuredLogPath(controlFolder);
  try {
    // The log is emptied, not deleted, and a plan that has no log yet does not get one.
    if (basq::fileExists(log)) basq::CWindowsFileOutStream(log, true).flush();
  } catch (const basq::CError& e) {
    basq::logError(e, "Error truncating structured log of backup plan ('" + log.toString() + "'). Ignoring.");
  }
  basq::logInfo("Done deleting backup plan state data.");
}

bool getBackupPlanCachedInstalledFlag(const ControlFolder& controlFolder) {
  return basq::fileExists(controlFolder << "installed");
}

void setBackupPlanCachedInstalledFlag(const ControlFolder& controlFolder, bool installed) {
  // The flag is the mere existence of this file; its content is not read. Setting or clearing the
  // flag twice is harmless, as a missing file is ignored on deletion.
  const ControlFolder marker = controlFolder << "installed";
  if (installed)
    basq::ensureFileExists(marker, basq::kStateFileRetries);
  else
    basq::deleteFile(marker, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

// The local storage reads the plan file when a storage has no password
// check file; it cannot include this layer, so the loader is handed down.
namespace {
// The constant exists to run the lambda during static initialization; its value is of no interest.
// Code that needs the loader must not run before that, for instance from another file's static
// initializer.
const bool g_planLoaderInstalled = [] {
  CLocalStorage::setBackupPlanLoader(
      [](IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys, bool* wasEncrypted) {
        // The plan itself is dropped. What the local storage learns is whether the plan file could
        // be read with these keys, by the absence of an exception, and whether it was encrypted.
        // The key cache is dereferenced and must not be null.
        if (!loadBackupPlanFromStorage(storage, *keys, kNoLoadWarnings, kPlanMustExist, wasEncrypted))
          throw CSerializeError(CSerializeError::finding, "backupplan");
      });
  return true;
}();
}  // namespace

}  // namespace strx
