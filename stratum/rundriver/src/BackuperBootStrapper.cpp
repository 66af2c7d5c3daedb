/*
 * Resumes an interrupted backup run or starts a new one, and writes the checkpoints that make
 * resuming possible. initBackuper opens the state DB with a transaction, imports older state files
 * it finds, builds the file system, ID managers, storage and parameters, and creates the CBackuper
 * on top of them. Blob writes collect in m_transaction until storeState commits it, which happens
 * only after the storage has made its own changes durable. deinitBackuper rolls back whatever is
 * uncommitted and releases the objects, and it also cleans up after a failed start. Errors marked
 * permanentState report that the stored state itself cannot be used.
 */
#include "strx/BackuperBootStrapper.h"

#include <cstdio>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "reliq/CipherManager.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptions.h"
#include "strx/CompressManager.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorConversions.h"
#include "strx/LegacyBackupHistoryStager.h"
#include "strx/LegacyBackupState.h"
#include "strx/PlanSources.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/PieceOrderedStorage.h"
#include "strx/StateStorageMark.h"
#include "strx/StoragePassword.h"

namespace strx {

using basq::P;
using basq::String;
using basq::TBuffer;

namespace {

// Formats microseconds as seconds with six decimals: 1500000 microseconds give "1.500000".
String secondsSince(const basq::CTime& start) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>((basq::CTime::now() - start).toMicros()) / 1000000.0);
  return String(text);
}

// A file that is already gone counts as deleted. Other errors are not caught here and reach the
// caller.
void deleteFileQuietly(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  basq::deleteFile(path, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

// Serialises into memory first, so a callback that throws leaves the blob already in the DB as it
// was.
TBuffer<unsigned char> bytesOf(const std::function<void(basq::CDataOutStream&)>& store) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  store(out);
  return stream.getBuffer();
}

// Whether a stored run state is unreadable as such (malformed or cut off),
// as opposed to an error of the source or the storage while resuming.
bool isUnreadableStoredState(const basq::CError& e) {
  // Only a format error or an unexpected end of data counts as unreadable. The callers rethrow
  // everything else, so a passing I/O error does not discard a run that could still be resumed.
  if (dynamic_cast<const CStreamFormatError*>(&e)) return true;
  auto* io = dynamic_cast<const basq::CIOError*>(&e);
  return io && io->getCode() == basq::CIOError::unexpectedEndOfData;
}

}  // namespace

// Only works out paths and opens nothing. The base constructor has already set m_controlFolder, on
// which all the paths build. params must not be null, as it is dereferenced before the body runs.
CBackuperBootStrapper::CBackuperBootStrapper(IBackupPlan* plan, const CBackupParams* params,
                                             const CRunOptions& options)
    : CBackuperBootStrapperBase(plan, params->getUseShadowFileSystem()), m_planParams(params), m_runOptions(options) {
  m_chestStatePath = m_controlFolder << "chestState";
  m_stateDBPath = m_controlFolder << getStateDBFilename();
  m_legacyStateDBPath = m_controlFolder << getLegacyStateDBFilename();
  m_legacyVolumeIDsPath = m_controlFolder << "volumeIDs";
  m_legacyNodeIDsPath = m_controlFolder << "nodeIDs";
  m_legacyBackupStatePath = m_controlFolder << getLegacyBackuperStateFilename();
  m_legacyRunManagerStatePath = m_controlFolder << "backupRunManagerState";
  m_legacyStagingPath = m_controlFolder << "historyDBStaging";
}

CBackuperBootStrapper::~CBackuperBootStrapper() {
  // Whatever the last checkpoint left stays; later work is undone.
  try {
    // An exception leaving a destructor would end the process, so a failed rollback is only
    // logged.
    if (m_transaction) m_transaction->rollback();
  } catch (const std::exception& e) {
    basq::logError(e, "Error rolling back the state DB transaction of a dropped bootstrapper.");
  }
  // The transaction was created with a raw pointer to the state DB, so it goes before the members
  // are destroyed.
  m_transaction.reset();
}

// Appends to the list without clearing it. The names are spelled out here, while the constructor
// takes some of them from functions, so a renamed file has to be changed here too.
void CBackuperBootStrapper::getControlFolderStateObjectNames(basq::TArray<String>& names) {
  for (const char* name : {"backupState", "backupRunManagerState", "historyDBStaging", "stateDB", "historyDB",
                           "nodeIDs", "volumeIDs", "chestState"})
    names.add(name);
}

void CBackuperBootStrapper::onPlanLocationFixed(IBackupPlanBase* plan) {
  if (!plan) {
    m_plan = nullptr;
    return;
  }
  auto* filePlan = dynamic_cast<IBackupPlan*>(plan);
  // A plan of the wrong type throws before the assignment, so m_plan keeps its former value.
  if (!filePlan) throw basq::CCastError("IBackupPlanBase", "IBackupPlan");
  m_plan = filePlan;
}

// storeState calls this before each of its stages, with the stage's name. Hooks are optional.
void CBackuperBootStrapper::atCheckpointStep(const char* step) const {
  if (m_runOptions.hooks) m_runOptions.hooks->atCheckpointStep(step);
}

void CBackuperBootStrapper::setTestErrorForNodeIDManagerCommit(const basq::CError* error) {
  // Keeps a clone, so the caller's error need not outlive this call. Null clears the setting.
  m_nodeIDManagerCommitTestError = error ? error->clone() : nullptr;
}

void CBackuperBootStrapper::setSpecialErrorProps(basq::CError& error) {
  setSpecialBackupErrorProps(error, m_stateDBPath.toString());
}

P<CBackupStateDB> CBackuperBootStrapper::openStateDB() const {
  return new CBackupStateDB(m_stateDBPath.toString(), kMaxBlockHashCacheSize, kBusyTimeoutMillis);
}

// The write belongs to the open transaction and lasts only once storeState commits. This wrapper
// always passes data; to remove a blob, callers pass null to the DB's own storeBlob.
void CBackuperBootStrapper::storeBlob(const String& name, const TBuffer<unsigned char>& data) {
  m_stateDB->storeBlob(name, &data);
}

// initBackuper

void CBackuperBootStrapper::initBackuper(IBackupChest* chest, CBackupTimeTracker* timeTracker,
                                         CBackupReportWriter* reportWriter, basq::IFileSystem* fileSystem,
                                         const CPathToURIMapper* mapper) {
  try {
    // A live backuper is checkpointed and taken down first. This has to come before the
    // assignments below, because deinitBackuper clears the same members.
    if (m_backuper) deinitBackuper(true);
    m_chest = chest;
    m_timeTracker = timeTracker;
    m_reportWriter = reportWriter;
    initBackuperInternal(fileSystem, mapper);
  } catch (basq::CError& e) {
    try {
      // No checkpoint here, since the objects may be half built. A second error during cleanup is
      // only logged, so the caller gets the one that made the start fail.
      deinitBackuper(false);
    } catch (const std::exception& inner) {
      basq::logError(inner, "Error cleaning up after a failed backuper initialisation.");
    }
    setSpecialErrorProps(e);
    throw;
  }
}

// Returns true only if the legacy database was copied. A new-style DB that already has content
// wins, and the legacy file is then left alone.
bool CBackuperBootStrapper::importLegacyStateDB() {
  basq::logInfo("Legacy state file found at '" + m_legacyStateDBPath.toString() + "'");
  bool empty = true;
  if (basq::fileExists(m_stateDBPath)) {
    try {
      P<CBackupStateDB> db = openStateDB();
      // Either item infos or node IDs make the DB count as used. Both must be missing before the
      // copy may replace it.
      if (db->hasAnyItemInfo()) {
        empty = false;
      } else {
        basq::TArray<int64_t> nodes;
        db->loadAllNodeIDs(nodes);
        empty = nodes.isEmpty();
      }
    } catch (const basq::CError& e) {
      basq::logError(e, "Error checking if existing new-style state DB is empty. Assuming it is not.");
      // A DB that cannot be checked is treated as used, so that it is not overwritten by the
      // import.
      empty = false;
    }
  }
  if (!empty) {
    basq::logInfo("New-style state DB exists and is not empty. Ignoring legacy state file.");
    return false;
  }
  basq::logInfo("New-style state DB either does not exist or is empty. Importing legacy state DB...");
  try {
    P<tbla::CSQLiteDB> legacy(new tbla::CSQLiteDB(m_legacyStateDBPath.toString(), kBusyTimeoutMillis));
    P<tbla::CSQLiteDB> target(new tbla::CSQLiteDB(m_stateDBPath.toString(), kBusyTimeoutMillis));
    tbla::CSQLiteDBCloner cloner(legacy.get(), target.get());
    while (!cloner.isFinished()) cloner.work();
  } catch (basq::CError& e) {
    // SQLite result codes 6 (SQLITE_LOCKED) and 3 (SQLITE_PERM) concern access to the file, not
    // its content. They go out without the permanentState mark, so the legacy state is not written
    // off because of them.
    if (e.getDomain() == "sqlite" && (e.getCode() == 6 || e.getCode() == 3)) {
      basq::logError(e, "Cannot import legacy state DB. Database is locked or permission denied.");
    } else {
      basq::logError(e, "Error while importing legacy stateDB. This is a 'permanent state error'.");
      e.setProp("permanentState", "1");
    }
    try {
      // A partial copy must not stay: the next attempt could find content in it, take it for a
      // used DB and ignore the legacy file. If the deletion fails too, that is logged and the
      // import error still goes out.
      basq::deleteFile(m_stateDBPath, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
    } catch (const basq::CError& deleteError) {
      basq::logError(deleteError, "Error deleting partially imported new stateDB.");
    }
    throw;
  }
  basq::logInfo("Done importing legacy state DB.");
  return true;
}

// Returns null both when no roots are stored and when they are unreadable, and the caller then
// starts a new run. Other errors are rethrown.
P<CBackupRunBaseFoldersOrVolumeRoots> CBackuperBootStrapper::loadStoredRunRoots() {
  P<TBuffer<unsigned char>> roots = m_stateDB->loadBlob(getRunBaseFoldersBlobName());
  if (!roots) return nullptr;
  P<CBackupRunBaseFoldersOrVolumeRoots> loaded(new CBackupRunBaseFoldersOrVolumeRoots());
  basq::CBufferStream stream(roots.get());
  basq::CDataInStream in(stream);
  try {
    loaded->load(in);
    return loaded;
  } catch (const basq::CError& e) {
    if (!isUnreadableStoredState(e)) throw;
    basq::logError(e, "The stored base folders of the interrupted run do not load. Starting a new run.");
    return nullptr;
  }
}

void CBackuperBootStrapper::initBackuperInternal(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) {
  // Set when older state was taken over. It forces a checkpoint at the end, which commits the
  // imported data and only then deletes the old files.
  bool legacyImported = false;
  // True while the roots in use are the ones already in the DB blob, so that they need not be
  // written again.
  bool rootsFromBlob = false;

  // A legacy database next to a non-empty one is left for the next checkpoint to delete.
  if (basq::fileExists(m_legacyStateDBPath)) legacyImported = importLegacyStateDB();
  if (basq::fileExists(m_stateDBPath)) {
    basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(m_stateDBPath));
    basq::logInfo("State DB is " + basq::toString(file->getLength()) + " bytes big.");
  } else {
    basq::logInfo("Creating new state DB file.");
  }
  m_stateDB = openStateDB();
  // From here on, blob writes stay uncommitted until storeState, and a failure before that rolls
  // them back.
  m_transaction = std::make_unique<tbla::CSQLiteTransaction>(m_stateDB.get());

  // The blob in the DB takes precedence. The legacy state file is looked at only when there is no
  // blob.
  P<TBuffer<unsigned char>> storedState = m_stateDB->loadBlob(getBackuperStateBlobName());
  P<CBackupRunBaseFoldersOrVolumeRoots> runRoots;
  bool legacyState = false;
  if (!storedState && basq::fileExists(m_legacyBackupStatePath)) {
    basq::logInfo("Importing legacy backup state...");
    legacyImported = true;
    legacyState = true;
    P<CLegacyBackupState> legacy(new CLegacyBackupState());
    legacy->load(m_legacyBackupStatePath);
    // The legacy file supplies both the run state and its roots. If it yields no roots, the blob
    // is tried below.
    storedState = legacy->getBackuperStateData();
    runRoots = legacy->getVolumeRoots();
    if (basq::fileExists(m_legacyStagingPath)) {
      basq::logInfo("Importing legacy history DB stager data into DB...");
      P<CLegacyBackupHistoryStager> stager(new CLegacyBackupHistoryStager(
          m_legacyStagingPath, m_planParams->getBlockDigestType().get(), false, kMaxBlockHashCacheSize));
      // The file goes with the checkpoint below that makes these rows durable.
      stager->commit(*m_stateDB);
      basq::logInfo("Done importing legacy history DB stager data.");
    }
    basq::logInfo("Done importing legacy backup state...");
  }
  if (storedState && !runRoots) {
    runRoots = loadStoredRunRoots();
    rootsFromBlob = runRoots != nullptr;
  }

  // Resuming takes both parts. A stored state without readable roots leads to a new run.
  bool newRun = !(storedState && runRoots);
  if (!newRun) {
    basq::logInfo(String("CBackuperBootStrapper: Resuming backup run (legacy state: ") +
                  (legacyState ? "true" : "false") + ")");
    // A resumed run uses the roots it was started with, not the plan's current folders, which may
    // have changed since.
    initAuxObjects(*runRoots, fileSystem, mapper);
    P<CBackupVerifierOp> verifier = createVerifierOperation(m_chest.get(), m_plan.get(), nullptr);
    try {
      basq::CBufferStream stream(storedState.get());
      basq::CDataInStream in(stream);
      m_backuper = new CBackuper(m_sourceFileSystem.get(), m_workingParams.get(), m_storage.get(), m_stateDB.get(),
                                 m_volumeIDManager.get(), m_nodeIDManager.get(), m_legacyRunManagerStatePath,
                                 m_reportWriter.get(), m_timeTracker.get(), in, verifier.get(), m_pieceWorkers.get());
    } catch (const basq::CError& e) {
      // A state that never loads would fail every activation: the run
      // starts anew instead; what the storage holds of it is harmless.
      if (!isUnreadableStoredState(e)) throw;
      basq::logError(e,
                     "The stored state of the interrupted backup run does not load. Deleting the run state and "
                     "starting a new backup run.");
      // startNewRun will delete the roots blob and fetch roots from the plan, so the flag is
      // cleared to have the new ones stored below.
      newRun = true;
      rootsFromBlob = false;
    }
  }
  // After a failed resume this builds the file system, managers and storage a second time,
  // replacing those made for the resume.
  if (newRun) startNewRun(fileSystem, mapper, runRoots);

  m_backuper->setReaders(m_sourceReaders.get());
  m_backuper->setStoreStateAfterFolderEvery(m_runOptions.checkpointEvery);
  if (CAppConfig::get()->getLegacyFolderBackupEmulation()) {
    basq::logInfo("Legacy emulation enabled.");
    m_backuper->setSpeedEmulation(CBackuper::PreGen6FolderBackup);
  }
  // Roots from the plan or from a legacy file are not in the DB yet. A run resumed from the blob
  // skips this write.
  if (!rootsFromBlob)
    storeBlob(getRunBaseFoldersBlobName(), bytesOf([&](basq::CDataOutStream& out) { runRoots->store(out); }));
  // A new run is checkpointed at once, so an interruption right after the start already finds a
  // state and roots to resume from. A plain resume has nothing new to commit.
  if (newRun || legacyImported) storeState();
}

// runRoots is an output: whatever the caller passed is replaced by the plan's current base
// folders, which the caller then stores.
void CBackuperBootStrapper::startNewRun(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper,
                                        P<CBackupRunBaseFoldersOrVolumeRoots>& runRoots) {
  basq::logInfo("CBackuperBootStrapper: Starting new backup run.");
  deleteLegacyRunState();
  deleteStateDBRunState();
  runRoots = getCurrPlanBaseFolders();
  // The CBackuper below takes raw pointers to these objects, so they have to exist first.
  initAuxObjects(*runRoots, fileSystem, mapper);
  const basq::CTimeSpan retention = m_plan->getOptions()->getDataRetentionPeriod(true);
  P<basq::ITEnum<P<IFileSet>>> fileSets = createFileSetIEnumFromPlan(m_plan.get());
  P<CBackupVerifierOp> verifier = createVerifierOperation(m_chest.get(), m_plan.get(), nullptr);
  constexpr bool kForceFullFolderIndexes = true, kSkipUnchangedFolders = true;
  m_backuper = new CBackuper(fileSets.get(), m_sourceFileSystem.get(), m_workingParams.get(), m_storage.get(),
                             m_stateDB.get(), m_volumeIDManager.get(), m_nodeIDManager.get(),
                             m_legacyRunManagerStatePath, m_reportWriter.get(), m_timeTracker.get(), verifier.get(),
                             retention, kForceFullFolderIndexes, kSkipUnchangedFolders, m_pieceWorkers.get());
}

// The order matters. The volume ID manager needs the source file system, the node ID manager needs
// both of them and the state DB, and initParams reads the password through the storage that
// initStorage creates.
void CBackuperBootStrapper::initAuxObjects(const CBackupRunBaseFoldersOrVolumeRoots& runRoots,
                                           basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper) {
  initFileSystem(runRoots, fileSystem, mapper);
  initVolumeIDManager();
  initNodeIDManager();
  initStorage();
  initParams();
}

void CBackuperBootStrapper::initVolumeIDManager() {
  try {
    m_volumeIDManager = new CVolumeIDManager(m_sourceFileSystem.get());
    // The blob is preferred to the legacy file. With neither, the manager keeps its freshly
    // constructed state. The legacy file stays until a checkpoint has committed the blob that
    // replaces it.
    P<TBuffer<unsigned char>> blob = m_stateDB->loadBlob(getVolumeIDManagerStateBlobName());
    if (blob) {
      basq::CBufferStream stream(blob.get());
      basq::CDataInStream in(stream);
      m_volumeIDManager->loadState(in);
    } else if (basq::fileExists(m_legacyVolumeIDsPath)) {
      basq::logInfo("Importing legacy volume ID manager state data...");
      m_volumeIDManager->loadStateFile(m_legacyVolumeIDsPath);
      basq::logInfo("Done importing legacy volume ID manager state.");
    }
  } catch (basq::CError& e) {
    // Any failure here, also one from the constructor, is marked permanent.
    e.setProp("permanentState", "1");
    throw;
  }
}

void CBackuperBootStrapper::initNodeIDManager() {
  try {
    m_nodeIDManager =
        new CNodeIDManager(m_stateDB.get(), m_sourceFileSystem.get(), m_volumeIDManager.get(), m_legacyNodeIDsPath);
  } catch (basq::CError& e) {
    e.setProp("permanentState", "1");
    throw;
  }
}

void CBackuperBootStrapper::initStorage() {
  // An earlier storage of this call (a resume that did not load) holds the
  // storage's locks until it goes.
  m_storage = nullptr;
  m_chestStorage = nullptr;
  m_pieceWorkers = nullptr;
  // Runs before the writable storage is created, so a state that belongs elsewhere throws before
  // anything is opened for writing.
  refuseStateOfAnotherStorage();
  // The work of a storage the state no longer describes (its postponed
  // operations) is not done in this one.
  const int flags = CFileSystemBackupChest::withWriteCache |
                    (m_stateOfAnotherStorageDropped ? CFileSystemBackupChest::startAfresh : 0);
  m_chestStorage = m_chest->createWritableStorageObject(m_chestStatePath, basq::TFlags<int>(flags));
  // Cleared only after the storage was created. If creation throws, the next attempt still starts
  // afresh.
  m_stateOfAnotherStorageDropped = false;
  // A worker sealing a data item part (10 MiB of plain data by default)
  // holds it twice: room for one per worker lets a large file's pieces go to
  // every worker at once, up to the cap that keeps such a run within 256 MiB.
  CPieceWorkers::RunBounds bounds;
  // 24 MiB per worker (25165824 bytes) covers a 10 MiB part held twice, 20 MiB, with 4 MiB to
  // spare.
  bounds.bytesPerThread = int64_t(24) << 20;
  m_pieceWorkers = CPieceWorkers::forRun(m_runOptions, bounds);
  // A null m_pieceWorkers means that no extra threads are used, which is logged as 1. The shift by
  // 20 turns bytes into MiB: 268435456 becomes 256.
  basq::logInfo("CBackuperBootStrapper: " + basq::toString(m_pieceWorkers ? m_pieceWorkers->getThreadCount() : 1) +
                " thread(s) compress and encrypt the run's data" +
                (m_pieceWorkers ? ", " + basq::toString(m_pieceWorkers->getMaxBytesInFlight() >> 20) + " MiB in flight."
                                : basq::String(".")));
  // Unlike the storage and the workers, the readers survive a second call during the same start.
  // deinitBackuper releases them.
  if (!m_sourceReaders) m_sourceReaders = CSourceReaders::forRun(m_runOptions);
  basq::logInfo("CBackuperBootStrapper: " + basq::toString(m_sourceReaders ? m_sourceReaders->getThreadCount() : 0) +
                " thread(s) read the sources ahead.");
  // With workers, writes go through the ordering wrapper. Without them, both members refer to the
  // same storage object.
  m_storage = m_pieceWorkers ? new CPieceOrderedStorage(m_chestStorage.get(), m_pieceWorkers.get()) : m_chestStorage;
}

// The state says which data of its storage holds each file: read against
// another storage, a run would store only what changed. Such a state goes
// as a corrupted one does (the controller deletes it and begins anew), and
// the run then reads and stores everything, or takes its state from what
// the storage holds. Whose storage it may write is the controller's check.
void CBackuperBootStrapper::refuseStateOfAnotherStorage() {
  const P<IReadOnlyBackupStorage> storage = m_chest->createReadOnlyStorageObject();
  // Only the verdict foreign is refused; any other lets the run continue with its state.
  if (judgeStateOfStorage(*m_stateDB, storage.get()) != StateOfStorage::foreign) return;
  // Set before the throw, and not reset by deinitBackuper, so it outlives the failed start. The
  // next initStorage that gets past this check passes startAfresh.
  m_stateOfAnotherStorageDropped = true;
  basq::CError error("The plan's state describes another storage than '" + m_chest->getLocation()->getDescription() +
                         "' (the plan's storage changed): the run reads and stores every file anew.",
                     getStateOfAnotherStorageErrorDomain(), 1);
  error.setProp("permanentState", "1");
  throw error;
}

void CBackuperBootStrapper::initParams() {
  // Works on a copy, so the password, cipher and compression set here do not end up in the plan's
  // parameters.
  P<CBackupParams> params(new CBackupParams(*m_planParams));
  basq::TCryptBuffer<char> password;
  // Reads from m_chestStorage, not from the wrapper in m_storage, so initStorage must have run.
  loadEncryptPasswordForStorage(password, m_chestStorage.get(), m_controlFolder);
  params->setEncryptPassword(password);
  basq::PC<CBackupOptions> options = m_plan->getOptions();
  params->setCipher(reliq::CCipherManager::get().getCipher(cipherIDToString(options->getCipherID())).get());
  params->setCompress(CCompressManager::get()->getCompress(compressIDToString(options->getCompressID())).get());
  m_workingParams = params;
}

// Checkpoints and teardown

void CBackuperBootStrapper::storeState() {
  // The storage must be durable before the DB commit. The other way round, a crash in between
  // could leave a state that refers to data the storage does not have.
  try {
    basq::logInfo("Begin storing backup state...");
    const basq::CTime start = basq::CTime::now();
    if (!m_backuper) {
      basq::logInfo("No backuper. Nothing to do.");
    } else {
      // Closes the data batch part still open in the current folder, so that its data is included
      // in the step below.
      if (P<CFolderBackupManager> folder = m_backuper->getCurrFolderBackupManager()) folder->closeOpenDataBatchPart();
      atCheckpointStep("crashSafe");
      basq::logInfo("Making storage changes crash safe...");
      const basq::CTime crashSafeStart = basq::CTime::now();
      m_storage->makeChangesCrashSafe()->waitFinished(-1);
      basq::logInfo("Done making storage changes crash safe (" + secondsSince(crashSafeStart) + " seconds).");

      atCheckpointStep("blobs");
      basq::logInfo("Storing volume ID manager state...");
      try {
        storeBlob(getVolumeIDManagerStateBlobName(),
                  bytesOf([&](basq::CDataOutStream& out) { m_volumeIDManager->storeState(out); }));
      } catch (const basq::CError& e) {
        basq::logError(e, "Error updating persistent state of volume ID manager.");
        // Rethrown so that the commit is not reached: a run state without matching volume IDs must
        // not become durable.
        throw;
      }
      basq::logInfo("Done storing volume ID manager state");

      basq::logInfo("Storing backuper state in state DB...");
      if (m_backuper->isFinished()) {
        basq::logInfo("Backuper is finished. Deleting state blob.");
        // Null removes the blob. The next start then finds no state and begins a new run, even
        // though the roots blob is still there.
        m_stateDB->storeBlob(getBackuperStateBlobName(), nullptr);
      } else {
        storeBlob(getBackuperStateBlobName(), bytesOf([&](basq::CDataOutStream& out) { m_backuper->storeState(out); }));
      }
      basq::logInfo("Done storing backuper state in state DB.");

      // The report holds its item lines for a while: the items this commit
      // makes stored are in it before the commit, as a resumed run will not
      // report them again.
      if (m_reportWriter) m_reportWriter->flush();

      atCheckpointStep("commit");
      basq::logInfo("Committing state DB transaction...");
      try {
        m_transaction->commit();
      } catch (basq::CError& e) {
        basq::logError(e,
                       "Fatal Error: commit of state DB transaction failed! Discarding all progress since last "
                       "state storing.");
        // Rolls back and releases everything, including m_backuper. After this error the caller
        // has to call initBackuper again before going on.
        deinitBackuper(false);
        throw;
      }
      basq::logInfo("Done committing state DB transaction.");
      basq::logInfo("Creating new transaction.");
      // Destroys the old transaction before the new one is constructed. Assigning directly would
      // have both alive on the same DB for a moment.
      m_transaction.reset();
      m_transaction = std::make_unique<tbla::CSQLiteTransaction>(m_stateDB.get());

      atCheckpointStep("legacyFiles");
      basq::logInfo("Deleting legacy run state.");
      // The legacy files go only now that their content is committed. If a crash prevents it, the
      // next start finds the DB in use, ignores the legacy database, and a later checkpoint
      // deletes it.
      deleteLegacyRunState();
      if (basq::fileExists(m_legacyStateDBPath)) {
        basq::logInfo("Deleting legacy state DB (not needed anymore)");
        deleteFileQuietly(m_legacyStateDBPath);
      }
      if (basq::fileExists(m_legacyNodeIDsPath)) {
        basq::logInfo("Deleting legacy node ID manager state (not needed anymore)");
        deleteFileQuietly(m_legacyNodeIDsPath);
      }
      if (basq::fileExists(m_legacyVolumeIDsPath)) {
        basq::logInfo("Deleting legacy volume ID manager state (not needed anymore)");
        deleteFileQuietly(m_legacyVolumeIDsPath);
      }
    }
    basq::logInfo("Done storing backup state (" + secondsSince(start) + " seconds)");
  } catch (basq::CError& e) {
    setSpecialErrorProps(e);
    throw;
  }
}

// With storeStateFirst, a failing checkpoint throws before the teardown below, so the objects stay
// in place unless the commit itself failed.
void CBackuperBootStrapper::deinitBackuper(bool storeStateFirst) {
  try {
    if (m_backuper) {
      if (storeStateFirst) storeState();
      m_backuper = nullptr;
    }
    if (m_transaction) {
      // Moved out first, so m_transaction is already null if the rollback throws and the
      // destructor does not try again. Right after a checkpoint the transaction is new and there
      // is little or nothing to undo.
      std::unique_ptr<tbla::CSQLiteTransaction> transaction = std::move(m_transaction);
      transaction->rollback();
    }
    m_stateDB = nullptr;
    // The wrapper in m_storage was given raw pointers to the chest storage and the workers, so it
    // is released before them.
    m_storage = nullptr;
    m_chestStorage = nullptr;
    m_pieceWorkers = nullptr;
    m_sourceReaders = nullptr;
    m_volumeIDManager = nullptr;
    m_nodeIDManager = nullptr;
    m_sourceFileSystem = nullptr;
    m_volumeShadowCopy = nullptr;
    m_workingParams = nullptr;
    m_reportWriter = nullptr;
    m_timeTracker = nullptr;
    m_chest = nullptr;
  } catch (basq::CError& e) {
    setSpecialErrorProps(e);
    throw;
  }
}

void CBackuperBootStrapper::deleteRunState() { deleteRunStateInternal(true); }

// Forgets the interrupted run but keeps the state DB with its item infos and node IDs. With deinit
// false, a live backuper is left as it is.
void CBackuperBootStrapper::deleteRunStateInternal(bool deinit) {
  if (deinit) deinitBackuper(false);
  deleteLegacyRunState();
  deleteStateDBRunState();
}

void CBackuperBootStrapper::deleteLegacyRunState() {
  const std::pair<const WindowsPath*, const char*> files[] = {
      {&m_legacyBackupStatePath, "Deleting legacy backup state file."},
      {&m_legacyRunManagerStatePath, "Deleting legacy run manager state file."},
      {&m_legacyStagingPath, "Deleting legacy history stager state file."},
  };
  for (const auto& [path, message] : files) {
    // Checked first so that the log mentions only files that were really there.
    if (!basq::fileExists(*path)) continue;
    basq::logInfo(message);
    deleteFileQuietly(*path);
  }
}

void CBackuperBootStrapper::deleteStateDBRunState() {
  P<CBackupStateDB> db = m_stateDB;
  if (!db) {
    // Without a DB file there is nothing to delete, and opening one here would only create it.
    if (!basq::fileExists(m_stateDBPath)) return;
    db = openStateDB();
  }
  // State and roots are removed in one transaction, as resuming needs the pair.
  tbla::CSQLiteTransaction transaction(db.get());
  db->storeBlob(getBackuperStateBlobName(), nullptr);
  db->storeBlob(getRunBaseFoldersBlobName(), nullptr);
  transaction.commit();
}

void CBackuperBootStrapper::deletePermanentState() {
  // Releases the DB and the managers before their files are deleted. Uncommitted work is dropped,
  // as the state goes anyway.
  deinitBackuper(false);
  for (const WindowsPath* path : {&m_stateDBPath, &m_legacyStateDBPath, &m_legacyNodeIDsPath, &m_legacyVolumeIDsPath})
    deleteFileQuietly(*path);
  // Counts completed deletions only: an error while deleting a file leaves before this line.
  ++m_deletedPermanentStateCount;
}

}  // namespace strx
