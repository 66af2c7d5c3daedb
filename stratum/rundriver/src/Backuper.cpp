// The run's pipeline. The packer's thread walks the sources and hands out one
// pack per folder; the driving thread (the caller of work()) makes each into a
// folder backup manager, which decides per item what to store and hands source
// reads to the readers and compression and encryption to the piece workers.
// Workers finish out of order, so every record that names stored data (rows,
// index entries, report lines, root folders) waits for its pieces and is
// written in the order the driving thread handed them out: what a run stores
// never depends on the thread counts or their timing.
#include "strx/Backuper.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "basq/SystemAccountManager.h"
#include "basq/XMLWriter.h"
#include "strx/BackupPathType.h"
#include "strx/CompressEncrypt.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorConversions.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderRevisionID.h"
#include "strx/LegacyStateFiles.h"
#include "strx/PackerStep.h"
#include "strx/PlanSources.h"
#include "strx/RunDriverErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Each poll is bounded, so a step never holds the service: 50 ms for the source file system and the
// begin-run and end-run operations, 100 ms for uploads, verification, flush, crash safety and mail.
constexpr int kFileSystemWaitMillis = 50;
constexpr int kRunOpWaitMillis = 50;
constexpr int kOpWaitMillis = 100;
// Chosen: listings of 16 folders wait ready (12 at least: the walk refills
// them by quarters), so that the readers are handed the files of the
// folders after the next while folders are small.
constexpr int kReadyPacks = 16;
// Without storeStateAfterEachFolder the state is stored at most every 10 minutes, as given.
constexpr int64_t kStoreStateEveryMinutes = 10;

String yesNo(bool v) { return v ? "true" : "false"; }

String xmlText(const basq::CXMLElement& element) {
  basq::CBufferStream stream;
  {
    basq::CXMLWriter writer(&stream, false);
    writer.writeElement(element);
    writer.finish();
  }
  const basq::TBuffer<unsigned char>& bytes = stream.getBuffer();
  return String::fromUTF8(std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed()));
}

template <class T>
T resultAs(IOperation& op, const char* expected) {
  P<basq::IBase> result = op.getResult();
  auto* boxed = dynamic_cast<basq::TSimpleType<T>*>(result.get());
  if (!boxed) throw basq::CCastError(result ? "IBase" : "null", expected);
  return boxed->getValue();
}

}  // namespace

CBackuper::CBackuper(basq::ITEnum<P<IFileSet>>* fileSets, IBackupFileSystem* fileSystem, const CBackupParams* params,
                     IBackupStorage* storage, CBackupStateDB* stateDB, CVolumeIDManager* volumeIDManager,
                     CNodeIDManager* nodeIDManager, WindowsPath legacyRunManagerStateFilePath,
                     CBackupReportWriter* backupReportWriter, IBackupTimeTracker* timeTracker,
                     CBackupVerifierOp* verifierOp, basq::CTimeSpan dataRetentionPeriod, bool forceFullFolderIndexes,
                     bool skipUnchangedFolders, CPieceWorkers* workers) {
  m_workers = workers;
  construct(fileSystem, params, storage, stateDB, volumeIDManager, nodeIDManager, legacyRunManagerStateFilePath,
            backupReportWriter, timeTracker, verifierOp);
  m_beginRunInfo = new CBeginRunInfo();
  m_endRunInfo = new CEndRunInfo();
  fileSets->reset();
  P<basq::ITEnum<CBackupPath>> baseFolders = getBaseFolderPathsFromFileSets(fileSets);
  m_legacyRunInfo.addRootFolderPaths(*baseFolders);
  for (const CBackupPath& path : m_legacyRunInfo.getRootFolderPaths()) {
    m_beginRunInfo->addRootFolderPath(path);
    m_endRunInfo->addRootFolderPath(path);
  }
  // Named in the state before the storage can hold it; the new run's
  // state is committed before its first step.
  makePendingBeginFile();
  m_dataRetentionPeriod = dataRetentionPeriod;
  m_forceFullFolderIndexes = forceFullFolderIndexes;
  m_skipUnchangedFolders = skipUnchangedFolders;
  fileSets->reset();
  m_folderContentsPacker = new CThreadedFolderContentsPacker(kReadyPacks, m_fileSystem.get(),
                                                             m_fileSystem->createIterator().get(), false, fileSets);
  m_handledFileMainDataSizeSum = 0;
  m_stats.setStartTime(basq::CTime::now());
}

CBackuper::CBackuper(IBackupFileSystem* fileSystem, const CBackupParams* params, IBackupStorage* storage,
                     CBackupStateDB* stateDB, CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                     WindowsPath legacyRunManagerStateFilePath, CBackupReportWriter* backupReportWriter,
                     IBackupTimeTracker* timeTracker, basq::CDataInStream& state, CBackupVerifierOp* verifierOp,
                     CPieceWorkers* workers) {
  m_workers = workers;
  construct(fileSystem, params, storage, stateDB, volumeIDManager, nodeIDManager, legacyRunManagerStateFilePath,
            backupReportWriter, timeTracker, verifierOp);
  loadState(state);
  // The database is back at the checkpoint; a killed session may have
  // stored entries with node IDs handed out after it, in an index this
  // session does not store again (a folder gone since). A session hands
  // out fewer IDs than microseconds pass, so this one starts above any.
  m_stateDB->moveNewNodeIDsAbove(basq::CTime::now().toMicros());
}

CBackuper::~CBackuper() = default;

void CBackuper::construct(IBackupFileSystem* fileSystem, const CBackupParams* params, IBackupStorage* storage,
                          CBackupStateDB* stateDB, CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                          const WindowsPath& legacyRunManagerStateFilePath, CBackupReportWriter* backupReportWriter,
                          IBackupTimeTracker* timeTracker, CBackupVerifierOp* verifierOp) {
  basq::changeProcessPrivilege("SeBackupPrivilege", true);
  basq::changeProcessPrivilege("SeRestorePrivilege", true);
  m_storeStateAfterEachFolder = false;
  m_params = params;
  m_storage = storage;
  m_stateDB = stateDB;
  m_fileSystem = fileSystem;
  m_volumeIDManager = volumeIDManager;
  m_nodeIDManager = nodeIDManager;
  m_backupReportWriter = backupReportWriter;
  m_timeTracker = timeTracker;
  m_autoVerifierOp = verifierOp;
  m_state = PreBackupWaitUploadsDone;
  m_runID = -1;
  m_currFolderBackupManager = nullptr;
  m_speedEmulation = None;
  m_additionalRootFolderCount = 0;
  m_legacyRunManagerStateFilePath = legacyRunManagerStateFilePath;
  m_folderProcessedSinceStateStore = false;
  m_waitSignal = new basq::CSignal();
  m_lastStateStoreTime = basq::CTime::coarseNow();
}

// Stored state

void CBackuper::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(kStateVersion);
  out.writeBool(m_forceFullFolderIndexes);
  out.writeBool(m_skipUnchangedFolders);
  out.writeUInt8(static_cast<uint8_t>(m_state));
  out.writeInt64(m_handledFileMainDataSizeSum);
  statsWithEndedFolders().store(out);
  m_folderContentsPacker->storeState(out);
  out.writeInt64(m_runID);
  // The candidates' folders have ended (the records were settled first):
  // stored as roots, as they will be taken.
  const std::vector<CBackupPath> roots = unsettledAdditionalRootFolders();
  CLegacyRunInfo legacy = m_legacyRunInfo;
  for (const CBackupPath& root : roots) legacy.addRootFolderPath(root);
  legacy.store(out);
  out.writeBool(m_beginRunInfo != nullptr);
  if (m_beginRunInfo) m_beginRunInfo->store(out);
  out.writeBool(m_endRunInfo != nullptr);
  if (m_endRunInfo) {
    CEndRunInfo end = *m_endRunInfo;
    for (const CBackupPath& root : roots) end.addRootFolderPath(root);
    end.store(out);
  }
  out.writeInt64(m_additionalRootFolderCount + int64_t(roots.size()));
  out.writeInt64(m_dataRetentionPeriod.toMicros());
  out.writeBool(m_currFolderBackupManager != nullptr);
  if (m_currFolderBackupManager) m_currFolderBackupManager->storeState(out);
  out.writeBool(m_postBackupMaintenance != nullptr);
  if (m_postBackupMaintenance) m_postBackupMaintenance->storeState(out);
  out.writeBool(m_stateDBRebuilder != nullptr);
  if (m_stateDBRebuilder) m_stateDBRebuilder->storeState(out);
  const bool verifier = hasVerifierStep();
  out.writeBool(verifier);
  if (verifier) m_autoVerifierOp->storeState(out);
  // Sorted, so that the state's bytes do not depend on the set's order.
  std::vector<int64_t> passed;
  if (m_runManager) {
    const auto& unchanged = m_runManager->getFoldersPassedUnchanged();
    passed.assign(unchanged.begin(), unchanged.end());
  }
  std::sort(passed.begin(), passed.end());
  out.writeInt32(static_cast<int32_t>(passed.size()));
  for (int64_t id : passed) out.writeInt64(id);
  out.writeInt32(static_cast<int32_t>(m_foldersGoneThisRun.size()));
  for (const String& folder : m_foldersGoneThisRun) out.writeString(folder);
  m_folderProcessedSinceStateStore = false;
  m_lastStateStoreTime = basq::CTime::coarseNow();
}

void CBackuper::loadState(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version < 2 || version > kStateVersion)
    throw CStreamFormatError("Invalid backuper state version " + basq::toString(static_cast<int>(version)),
                             CStreamFormatError::unsupportedVersion);
  m_forceFullFolderIndexes = in.readBool();
  if (version >= 5) m_skipUnchangedFolders = in.readBool();
  const uint8_t state = in.readUInt8();
  if (state < BeginRun || state > AutoVerify)
    throw CStreamFormatError("Invalid backuper state.", CStreamFormatError::invalidContent);
  m_state = static_cast<State>(state);
  m_handledFileMainDataSizeSum = in.readInt64();
  if (version >= 3) m_stats.load(in);
  m_folderContentsPacker = new CThreadedFolderContentsPacker(
      kReadyPacks, m_fileSystem.get(), m_fileSystem->createIterator().get(), false, in, version >= 10);
  P<CLegacyBackupRunManager> legacyRunManager;
  if (version <= 8 && (version <= 3 || basq::fileExists(m_legacyRunManagerStateFilePath))) {
    legacyRunManager = new CLegacyBackupRunManager(m_legacyRunManagerStateFilePath, false);
    if (version <= 3) legacyRunManager->loadOldState(&in);
  }
  m_runID = in.readInt64();
  if (m_runID >= 0) {
    m_runManager = new CBackupRunManager(m_stateDB.get(), m_runID);
    m_revisionsOfEndedSessionsToLoad = true;
    m_sessionResumesRun = true;
    if (legacyRunManager) {
      m_runManager->copyLegacyData(legacyRunManager.get());
      basq::deleteFile(m_legacyRunManagerStateFilePath, basq::kIgnoreNotFound, basq::kStateFileRetries,
                       basq::kClearReadOnly);
    }
  }
  m_legacyRunInfo.load(in);
  if (version >= 8) {
    if (in.readBool()) {
      m_beginRunInfo = new CBeginRunInfo();
      m_beginRunInfo->load(in);
    }
    if (in.readBool()) {
      m_endRunInfo = new CEndRunInfo();
      m_endRunInfo->load(in);
    }
  }
  if (version >= 6) m_additionalRootFolderCount = in.readInt64();
  if (version >= 7) m_dataRetentionPeriod = basq::CTimeSpan::fromMicros(in.readInt64());
  if (in.readBool()) {
    if (!m_runManager)
      throw CStreamFormatError("Invalid backuper state: a folder backup manager without a run.",
                               CStreamFormatError::invalidContent);
    m_currFolderBackupManager = new CFolderBackupManager(
        m_runManager.get(), m_storage.get(), m_stateDB.get(), m_fileSystem.get(), m_volumeIDManager.get(),
        m_nodeIDManager.get(), m_params.get(), m_backupReportWriter.get(), in, m_workers.get());
    m_currFolderBackupManager->setFoldersGoneThisRun(&m_foldersGoneThisRun);
  }
  if (in.readBool())
    m_postBackupMaintenance = m_storage->createPostBackupMaintenance(&in, m_params->getEncryptKeyCache().get());
  if (version >= 11 && in.readBool())
    m_stateDBRebuilder =
        new CBackupStateDBRebuilder(m_storage.get(), m_params->getEncryptKeyCache().get(), m_stateDB.get(), in);
  if (version >= 12 && in.readBool()) {
    if (!m_autoVerifierOp)
      throw CStreamFormatError("Invalid backuper state: a verifier state without a verifier operation.",
                               CStreamFormatError::invalidContent);
    m_autoVerifierOp->loadState(in);
  }
  if (version >= 13) {
    const int32_t passed = readCheckedCount(in, 8, "folders passed unchanged");
    if (passed > 0 && !m_runManager)
      throw CStreamFormatError("Invalid backuper state: folders passed unchanged without a run.",
                               CStreamFormatError::invalidContent);
    for (int32_t i = 0; i < passed; ++i) m_runManager->onFolderPassedUnchanged(in.readInt64());
    const int32_t gone = readCheckedCount(in, 4, "folders gone this run");
    for (int32_t i = 0; i < gone; ++i) m_foldersGoneThisRun.insert(in.readString());
  }
}

// Driving

void CBackuper::work() {
  try {
    if (m_storage->needsToWork()) {
      m_storage->work();
      return;
    }
    if (!m_fileSystem->waitInitialized(kFileSystemWaitMillis)) return;
    dispatch();
  } catch (basq::CError& e) {
    setSpecialBackupErrorProps(e, m_stateDB->getDBPathOrURI());
    throw;
  }
}

void CBackuper::dispatch() {
  if (m_revisionsOfEndedSessionsToLoad && (m_state == NextFolder || m_state == ProcessFolder || m_state == EndRun))
    loadRevisionsOfEndedSessions();
  switch (m_state) {
    case PreBackupWaitUploadsDone: return workPreBackupWaitUploadsDone();
    case RebuildStateDB: return workRebuildStateDB();
    case BeginRun: return workBeginRun();
    case NextFolder: return workNextFolder();
    case ProcessFolder: return workProcessFolder();
    case EndRun: return workEndRun();
    case WaitUploadsDone: return workWaitUploadsDone();
    case AutoVerify: return workAutoVerify();
    case PostBackupMaintenance: return workPostBackupMaintenance();
    case FlushStorageStagingCaches: return workFlushStorageStagingCaches();
    case MakeChangesCrashSafe: return workMakeChangesCrashSafe();
    case MailReport: return workMailReport();
    case Finished: return;
  }
  throw basq::CError("Internal error: bad state in CBackuper: " + basq::toString(static_cast<int>(m_state)), String(),
                     -1);
}

void CBackuper::loadRevisionsOfEndedSessions() {
  std::unordered_set<String> revisions;
  const P<IFolderBasedFileEnum> files = m_storage->createFolderBasedFileEnum(String());
  while (files->next()) {
    const CFolderBasedFileID& id = files->getCurrFileID();
    if (id.getType() == CFolderBasedFileID::typeFolderIndexPart && id.getRunID() == m_runID)
      revisions.insert(id.getFolderRevisionID().toString());
  }
  basq::logInfo(
      "The storage holds " + basq::toString(int64_t(revisions.size())) +
      " folder revision(s) of this run from an earlier session; the run writes each such folder again in full.");
  m_runManager->setRevisionsOfEndedSessions(std::move(revisions));
  m_revisionsOfEndedSessionsToLoad = false;
}

bool CBackuper::shouldStoreState() const {
  if (m_storeStateAfterEachFolder && m_state == NextFolder && m_folderProcessedSinceStateStore) return true;
  if (m_currFolderBackupManager && m_currFolderBackupManager->shouldStoreState()) return true;
  if (!m_lastStateStoreTime.isValid()) return true;
  // Asked every step: the coarse clock is fine enough for spans of seconds
  // (the last store's time is read from it too, so no span comes out below
  // zero, and a zero span stores after every step).
  const basq::CTimeSpan since = basq::CTime::coarseNow() - m_lastStateStoreTime;
  if (!since.isValid()) return false;
  // Inside a folder too: a kill in a folder of thousands of files then
  // redoes only what came after the last store, not the whole folder.
  if (m_storeStateAfterFolderSpan.isValid() && (m_state == NextFolder || m_state == ProcessFolder) &&
      m_folderProcessedSinceStateStore && since.toMicros() >= m_storeStateAfterFolderSpan.toMicros())
    return true;
  return since.toMicros() / 60000000 >= kStoreStateEveryMinutes;
}

bool CBackuper::isPreparing() const {
  if (m_state == BeginRun || m_state == PreBackupWaitUploadsDone || m_state == RebuildStateDB) return true;
  return !m_fileSystem->waitInitialized(0);
}

bool CBackuper::isFinalizing() const {
  if (m_state == MailReport) return true;
  if (m_state == PostBackupMaintenance || m_state == FlushStorageStagingCaches || m_state == MakeChangesCrashSafe)
    return m_fileSystem->waitInitialized(0);
  return false;
}

bool CBackuper::isVerifying() const { return m_state == AutoVerify && m_fileSystem->waitInitialized(0); }

bool CBackuper::hasVerifierStep() const { return m_autoVerifierOp && m_autoVerifierOp->canVerify(); }

bool CBackuper::getVerifyProgress(CBackupStatus& status) const {
  if (!m_autoVerifierOp) return false;
  m_autoVerifierOp->getProgress(status);
  return true;
}

void CBackuper::setReaders(CSourceReaders* readers) {
  m_readers = readers;
  if (m_currFolderBackupManager) m_currFolderBackupManager->setReaders(readers);
}

bool CBackuper::isBackupSourceFileOpen() const {
  return m_currFolderBackupManager && m_currFolderBackupManager->isBackupSourceFileOpen();
}

CBackupPath CBackuper::getCurrFolderPath() {
  return m_currFolderBackupManager ? m_currFolderBackupManager->getFolderPath() : CBackupPath();
}

int64_t CBackuper::getHandledFileMainDataSizeSum() const {
  int64_t sum = m_handledFileMainDataSizeSum;
  if (m_state == ProcessFolder && m_currFolderBackupManager)
    sum += m_currFolderBackupManager->getHandledFileMainDataSizeSum();
  return sum;
}

void CBackuper::setFakeErrorWhileHandlingChange(const basq::CError* error) {
  m_fakeErrorWhileHandlingChange = error ? error->clone() : nullptr;
  if (m_currFolderBackupManager) m_currFolderBackupManager->setFakeErrorWhileHandlingChange(error);
}

void CBackuper::doLegacyFolderBackupSpeedEmulation(int itemCount) {
  if (m_speedEmulation != PreGen6FolderBackup) return;
  const int millis = calcPreGen6FolderBackupSpeedEmulationWaitTime(itemCount);
  if (millis > 0) m_waitSignal->wait(millis);
}

void CBackuper::collectEndedFolders() {
  std::erase_if(m_endingFolders, [this](const P<CFolderBackupManager>& folder) {
    if (folder->isEndingInOrder()) return false;
    m_stats += folder->getStats();
    return true;
  });
}

CBackupStatistics CBackuper::statsWithEndedFolders() const {
  CBackupStatistics stats = m_stats;
  for (const P<CFolderBackupManager>& folder : m_endingFolders) {
    if (folder->isEndingInOrder())
      throw basq::CError(u"Internal error: the run's state was stored while a folder's end waited in the workers.");
    stats += folder->getStats();
  }
  return stats;
}

void CBackuper::settleRootFolderCandidates() {
  while (!m_rootFolderCandidates.empty()) {
    RootFolderCandidate& next = m_rootFolderCandidates.front();
    if (next.lastEndingBefore && next.lastEndingBefore->isEndingInOrder()) return;
    if (!m_stateDB->hasItemInfo(next.pathID) && !m_legacyRunInfo.isRootFolderPath(next.folder)) {
      basq::logInfo("Found additional root folder: '" + next.folder.getPath() + "'.");
      m_legacyRunInfo.addRootFolderPath(next.folder);
      if (m_endRunInfo) m_endRunInfo->addRootFolderPath(next.folder);
      ++m_additionalRootFolderCount;
    }
    m_rootFolderCandidates.pop_front();
  }
}

std::vector<CBackupPath> CBackuper::unsettledAdditionalRootFolders() const {
  std::vector<CBackupPath> roots;
  for (const RootFolderCandidate& c : m_rootFolderCandidates) {
    if (c.lastEndingBefore && c.lastEndingBefore->isEndingInOrder())
      throw basq::CError(u"Internal error: the run's state was stored while a folder's end waited in the workers.");
    const auto same = [&](const CBackupPath& root) { return root.getPath() == c.folder.getPath(); };
    if (!m_stateDB->hasItemInfo(c.pathID) && !m_legacyRunInfo.isRootFolderPath(c.folder) &&
        std::none_of(roots.begin(), roots.end(), same))
      roots.push_back(c.folder);
  }
  return roots;
}

void CBackuper::finalizeStats() {
  collectEndedFolders();
  m_stats.setEndTime(basq::CTime::now());
  if (m_timeTracker) {
    basq::CTimeSpan prepare;
    const basq::CTimeSpan elapsed = m_timeTracker->getBackupRunElapsedTime(&prepare);
    m_stats.setRunTime(elapsed);
    m_stats.setPrepareTime(prepare);
  }
}

// Steps

void CBackuper::workPreBackupWaitUploadsDone() {
  if (!m_storage->waitAllUploadsDone(kOpWaitMillis)) return;
  const bool hasItems = m_stateDB->hasAnyItemInfo();
  const bool needRebuild = m_stateDB->getNeedRebuild();
  if (hasItems && !needRebuild) {
    m_state = BeginRun;
    return;
  }
  basq::logInfo("Beginning state DB rebuilding because it is either empty or its 'needRebuild' flag is set (empty: " +
                yesNo(!hasItems) + ", needRebuild: " + yesNo(needRebuild) + ")");
  m_stateDB->setNeedRebuild(true);
  m_state = RebuildStateDB;
}

void CBackuper::workRebuildStateDB() {
  if (!m_stateDBRebuilder)
    m_stateDBRebuilder =
        new CBackupStateDBRebuilder(m_storage.get(), m_params->getEncryptKeyCache().get(), m_stateDB.get());
  m_stateDBRebuilder->work();
  if (!m_stateDBRebuilder->isFinished()) return;
  const int64_t highest = m_stateDBRebuilder->getHighestPersVolumeID();
  m_volumeIDManager->resetState(highest > 0 ? highest + 32 : 1);
  m_stateDBRebuilder = nullptr;
  m_state = BeginRun;
  basq::logInfo("Finished rebuilding state DB.");
}

basq::TBuffer<unsigned char> CBackuper::legacyRunFileBytes() const {
  CLegacyRunFileWriter writer(m_params.get());
  writer.getRunInfo() = m_legacyRunInfo;
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  writer.store(out);
  return stream.getBuffer();
}

void CBackuper::makePendingBeginFile() {
  CBeginRunFileWriter writer(m_params.get());
  writer.getRunInfo() = *m_beginRunInfo;
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  writer.store(out);
  CStateStorageMark mark;
  mark.loadFrom(*m_stateDB);
  mark.pendingBeginFile = stream.getBuffer();
  mark.storeIn(*m_stateDB);
}

void CBackuper::workBeginRun() {
  if (!m_beginRunOp) {
    basq::logInfo("Beginning backup run.");
    const basq::TBuffer<unsigned char> legacy = legacyRunFileBytes();
    CStateStorageMark mark;
    if (m_beginRunInfo) {
      // Made when the run was; a state of an earlier version makes it now.
      if (!mark.loadFrom(*m_stateDB) || mark.pendingBeginFile.isEmpty()) {
        makePendingBeginFile();
        mark.loadFrom(*m_stateDB);
      }
      m_beginFile = mark.pendingBeginFile;
    }
    m_beginRunOp = m_storage->beginRun(runTypeFull, m_beginRunInfo ? m_beginFile.getData() : nullptr,
                                       static_cast<int>(m_beginFile.getUsed()), legacy.getData(),
                                       static_cast<int>(legacy.getUsed()));
  }
  if (!poll(m_beginRunOp.get(), kRunOpWaitMillis)) return;
  m_runID = resultAs<int64_t>(*m_beginRunOp, "TSimpleType<int64_t>");
  // The state describes this storage from now on: its items are stored
  // here. Committed with the checkpoint that makes them durable.
  if (m_beginRunInfo) {
    CStateStorageMark mark;
    mark.runID = m_runID;
    mark.beginFileDigest = CStateStorageMark::digestOf(m_beginFile);
    mark.storeIn(*m_stateDB);
  }
  m_runManager = new CBackupRunManager(m_stateDB.get(), m_runID);
  m_beginRunOp = nullptr;
  m_state = NextFolder;
}

void CBackuper::reportRefusedItem(const CBackupPath& folder, const CRefusedBackupItem& refused) {
  strx::reportRefusedItem(folder, refused, m_backupReportWriter.get());
  m_stats.addErrorCount(1);
}

void CBackuper::workNextFolder() {
  P<IFolderContentsPacker::CPack> pack;
  if (!takeNextPack(
          *m_folderContentsPacker, m_backupReportWriter.get(), [this] { m_stats.addErrorCount(1); }, pack,
          [this](const CBackupPath& folder) { storeFolderGoneBeforeListed(folder); }))
    return;
  if (!pack) {
    m_state = EndRun;
    return;
  }
  // The folder's manager holds a copy of what it needs: the pack goes back
  // to the walk, whichever way this step ends.
  struct CGiveBack {
    IFolderContentsPacker& packer;
    P<IFolderContentsPacker::CPack>& pack;
    ~CGiveBack() { packer.giveBack(std::move(pack)); }
  } giveBack{*m_folderContentsPacker, pack};
  const CBackupPath folder = CBackupPath::fromBackupPathString(pack->getPath());
  // Nothing of it is backed up; the runs' root folders say it is gone. But
  // an index a killed session of this run stored of it is written again,
  // empty, or it would stand as this run's.
  if (pack->isWalkedOnly() && !(m_runManager && m_runManager->endedSessionStoredRevision(
                                                    CFolderRevisionID(m_params.get(), folder, m_runID).toString()))) {
    takeFolderReadsAhead(pack->getPath());
    return;
  }
  if (isInFolderGoneThisRun(folder)) {
    // Listed before its parent's item was handled: passed over, as a folder
    // the walk could not list any more.
    basq::logWarning(u"The folder '" + folder.getPath() +
                     u"' is no folder of its parent's index of this run (replaced, gone or failed after its parent "
                     u"was listed). This is OK. Ignoring.");
    takeFolderReadsAhead(pack->getPath());
    return;
  }
  for (const CRefusedBackupItem& refused : pack->getRefusedItems()) reportRefusedItem(folder, refused);
  if (!m_legacyRunInfo.isRootFolderPath(folder)) {
    P<CFolderBackupManager> lastEnding;
    if (!m_endingFolders.empty() && m_endingFolders.back()->isEndingInOrder()) lastEnding = m_endingFolders.back();
    m_rootFolderCandidates.push_back(RootFolderCandidate{folder, m_stateDB->getPathID(folder), lastEnding});
  }
  settleRootFolderCandidates();
  if (!m_runManager)
    throw basq::CError("Internal error: CBackuper::workNextFolder called, but do not have a run manager.", String(),
                       -1);
  m_currFolderBackupManager = new CFolderBackupManager(
      m_runManager.get(), m_storage.get(), m_stateDB.get(), m_fileSystem.get(), m_volumeIDManager.get(),
      m_nodeIDManager.get(), m_params.get(), m_backupReportWriter.get(), folder, m_runID, pack->getContents(),
      m_dataRetentionPeriod, m_forceFullFolderIndexes, m_skipUnchangedFolders, m_workers.get());
  m_currFolderBackupManager->setReaders(m_readers.get());
  m_currFolderBackupManager->setFoldersGoneThisRun(&m_foldersGoneThisRun);
  m_currFolderBackupManager->takeFolderReadsAhead(takeFolderReadsAhead(pack->getPath()));
  if (m_fakeErrorWhileHandlingChange)
    m_currFolderBackupManager->setFakeErrorWhileHandlingChange(m_fakeErrorWhileHandlingChange.get());
  doLegacyFolderBackupSpeedEmulation(static_cast<int>(pack->getContents().getItems().size()));
  m_state = ProcessFolder;
}

void CBackuper::workProcessFolder() {
  m_folderProcessedSinceStateStore = true;
  if (!m_currFolderBackupManager->isFinished()) {
    m_currFolderBackupManager->work();
    readFoldersAhead();
    return;
  }
  m_handledFileMainDataSizeSum += m_currFolderBackupManager->getHandledFileMainDataSizeSum();
  if (m_currFolderBackupManager->isEndingInOrder())
    m_endingFolders.push_back(m_currFolderBackupManager);
  else
    m_stats += m_currFolderBackupManager->getStats();
  collectEndedFolders();
  settleRootFolderCandidates();
  m_currFolderBackupManager = nullptr;
  m_state = NextFolder;
}

void CBackuper::readFoldersAhead() {
  if (!m_readers || !m_currFolderBackupManager) return;
  int ahead = 0;
  int64_t kept = 0;
  for (const auto& folder : m_foldersAhead) {
    ahead += int(folder->reads.size());
    kept += folder->keptSize;
  }
  const int room = m_currFolderBackupManager->roomForFoldersAhead(ahead);
  if (room <= 0) return;
  const std::vector<P<IFolderContentsPacker::CPack>> ready = m_folderContentsPacker->peekReadyPacks();
  if (ready.size() <= m_foldersAhead.size()) return;
  for (size_t i = 0; i < m_foldersAhead.size(); ++i)
    if (ready[i]->getPath() != m_foldersAhead[i]->folderPath) {
      m_foldersAhead.clear();
      return;
    }
  const P<IFolderContentsPacker::CPack>& next = ready[m_foldersAhead.size()];
  std::unique_ptr<CFolderBackupManager::FolderReadsAhead> made;
  try {
    made = m_currFolderBackupManager->readFolderAhead(CBackupPath::fromBackupPathString(next->getPath()),
                                                      next->getContents(), room, kept);
  } catch (const std::exception& e) {
    // The folder's own manager reads it and meets the same fault there.
    basq::logWarning(e, u"Reading ahead into folder '" + next->getPath() + u"' failed; it is read when reached.");
  }
  if (!made) {
    made.reset(new CFolderBackupManager::FolderReadsAhead());
    made->folderPath = next->getPath();
    made->readers = m_readers;
  }
  m_foldersAhead.push_back(std::move(made));
}

// The walk came to a folder that its parent's listing named and found it
// gone (removed, moved away or replaced since). Its last revision would
// stand as this run's, holding files gone with it, and other names of files
// this run stored anew as they were, which verify calls damage. As the
// parent's index of this run names it, it is stored empty; its subfolders,
// which nothing of the run names, are stored gone. Its item stays, so that
// the parent's next run marks it deleted.
void CBackuper::storeFolderGoneBeforeListed(const CBackupPath& folder) {
  if (folder.isEmpty() || isInFolderGoneThisRun(folder)) return;
  // The parent's records (the folder's item among them) are written first.
  if (m_workers && m_workers->recordsInFlight() > 0) m_workers->commitAll();
  collectEndedFolders();
  const int64_t top = m_stateDB->getPathID(folder);
  // A folder walked only for what it might hold is named by no index.
  CFolderIndexMetaInfo named;
  if (!m_stateDB->loadItemInfo(top, named) || named.getType() != basq::IFileInfoBase::typeFolder) return;
  basq::logWarning(u"The folder '" + folder.getPath() +
                   u"' was gone when the run came to list it; the run stores it empty, as its parent's listing "
                   u"named it.");
  basq::TArray<int64_t> folders;
  CFolderBackupManager::collectFolderTree(*m_stateDB, top, folders);
  CFolderBackupManager::uploadEmptyFolderIndexFile(m_storage.get(), m_params.get(),
                                                   CFolderRevisionID(m_params.get(), folder, m_runID).toString(),
                                                   folderIndexFileTypeFull);
  const basq::CTime now = basq::CTime::now();
  m_stateDB->setFolderIndexTimes(top, &now, nullptr);
  for (int64_t id : folders)
    if (id != top) CFolderBackupManager::storeFolderGone(m_storage.get(), m_params.get(), *m_stateDB, id, m_runID);
  m_foldersGoneThisRun.insert(folder.getPath());
}

bool CBackuper::isInFolderGoneThisRun(const CBackupPath& folder) const {
  if (m_foldersGoneThisRun.empty()) return false;
  for (CBackupPath at = folder; !at.getPath().isEmpty(); at = at.getParent()) {
    if (m_foldersGoneThisRun.count(at.getPath())) return true;
    if (at.getParent().getPath() == at.getPath()) break;
  }
  return false;
}

std::unique_ptr<CFolderBackupManager::FolderReadsAhead> CBackuper::takeFolderReadsAhead(const String& folderPath) {
  if (m_foldersAhead.empty()) return nullptr;
  if (m_foldersAhead.front()->folderPath != folderPath) {
    // The walk went elsewhere (a folder it could not list): what was made
    // ahead is of no use in order.
    m_foldersAhead.clear();
    return nullptr;
  }
  std::unique_ptr<CFolderBackupManager::FolderReadsAhead> front = std::move(m_foldersAhead.front());
  m_foldersAhead.pop_front();
  return front;
}

void CBackuper::workEndRun() {
  if (!m_endRunOp) {
    // The end record's time says when everything of the run was stored: a
    // restore as of then reads only files stored before it, and the end
    // request would overtake uploads still queued.
    if (!m_storage->waitAllUploadsDone(kOpWaitMillis)) return;
    if (m_sessionResumesRun) {
      markFoldersOfLostSessionsGone();
      if (!m_storage->waitAllUploadsDone(kOpWaitMillis)) return;
    }
    finalizeStats();
    settleRootFolderCandidates();
    if (!m_rootFolderCandidates.empty())
      throw basq::CError(u"Internal error: the run ended while a folder's end waited in the workers.");
    basq::logInfo("Ending backup run file with " + basq::toString(m_additionalRootFolderCount) +
                  " additional root folders.");
    const basq::TBuffer<unsigned char> legacy = legacyRunFileBytes();
    basq::TBuffer<unsigned char> end;
    if (m_endRunInfo) {
      m_endRunInfo->setStats(m_stats);
      CEndRunFileWriter writer(m_params.get());
      writer.getRunInfo() = *m_endRunInfo;
      basq::CBufferStream stream;
      basq::CDataOutStream out(stream);
      writer.store(out);
      end = stream.getBuffer();
    }
    m_endRunOp = m_storage->endRun(m_runID, m_endRunInfo ? end.getData() : nullptr, static_cast<int>(end.getUsed()),
                                   legacy.getData(), static_cast<int>(legacy.getUsed()));
  }
  if (!poll(m_endRunOp.get(), kRunOpWaitMillis)) return;
  m_endRunOp = nullptr;
  basq::logInfo("Done ending backup run.");
  m_state = WaitUploadsDone;
}

// A killed session's index outlives the state database's rollback to its
// last checkpoint. Of a folder that this session reached it is written
// again; of one gone (or no folder any more) before the resume, which the
// database never knew, it would stand as this run's, naming what is not
// there. Such a folder's revision is written again as gone: the storage
// puts that one part in place of the killed session's parts. A kill before
// the next checkpoint leaves it written; the next session finds it gone.
void CBackuper::markFoldersOfLostSessionsGone() {
  // Only revisions the storage held when this session began can be an
  // ended session's.
  P<reliq::CPasswordKeyCache> keys = m_params->getEncryptKeyCache();
  std::map<String, std::pair<CBackupPath, int64_t>> gone;
  for (const String& revision : m_runManager->getRevisionsOfEndedSessions()) {
    String encryptedPath;
    int64_t runID = -1;
    CFolderRevisionID(revision).extractFields(encryptedPath, runID);
    CBackupPath folder;
    try {
      folder = decryptPath(encryptedPath, *keys);
    } catch (const basq::CError& e) {
      // Not this run's to judge (verify names it): the run ends as it would have.
      basq::logWarning(e, u"A folder index name of this run does not decrypt; it is left as it is: " + encryptedPath);
      continue;
    }
    const int64_t pathID = m_stateDB->getPathID(folder);
    basq::CTime lastFull, lastDiff;
    m_stateDB->getFolderIndexTimes(pathID, lastFull, lastDiff);
    if (lastFull.isValid() || lastDiff.isValid()) continue;
    // A folder of the run that this session could not go into keeps what
    // was stored of it.
    CFolderIndexMetaInfo standing;
    if (m_stateDB->loadItemInfo(pathID, standing) && standing.getType() == basq::IFileInfoBase::typeFolder) continue;
    gone.emplace(encryptedPath, std::make_pair(folder, pathID));
  }
  for (const auto& entry : gone) {
    const auto& [folder, pathID] = entry.second;
    basq::logWarning(u"The folder '" + folder.getPath() +
                     u"' has an index of this run that a killed session stored, but the run holds no such folder "
                     u"(gone before the resume): it is written again as gone.");
    CFolderBackupManager::storeFolderGone(m_storage.get(), m_params.get(), *m_stateDB, pathID, m_runID);
  }
  m_sessionResumesRun = false;
}

void CBackuper::workWaitUploadsDone() {
  if (!m_storage->waitAllUploadsDone(kOpWaitMillis)) return;
  m_state = hasVerifierStep() ? AutoVerify : PostBackupMaintenance;
}

void CBackuper::workAutoVerify() {
  try {
    if (!m_autoVerifierOp) throw basq::CBadStateError("CBackuper::workAutoVerify: no verifier operation");
    if (!m_autoVerifierOp->isAlive() && !m_autoVerifierOp->isFinished()) {
      basq::logInfo("Beginning automatic verification");
      m_autoVerifierOp->start();
    }
    if (!m_autoVerifierOp->waitFinished(kOpWaitMillis)) return;
    const int result = resultAs<int>(*m_autoVerifierOp, "TSimpleType<int>");
    basq::logInfo("Finished automatic verification");
    if (m_backupReportWriter) {
      m_backupReportWriter->logState(CBackupStateLogEntry::VERIFIED);
      m_backupReportWriter->logVerifierResult(static_cast<CBackupVerifierResultLogEntry::VerifyResult>(result));
    }
    m_state = PostBackupMaintenance;
  } catch (const basq::CError& e) {
    basq::logError(e, "Error verifying the created backup. Logging as warning and finishing backup.", String());
    const basq::P<basq::CError> cause = e.clone();
    basq::CError warning("Could not verify the created backup. But the backup is still existing.", "basqbck", 20,
                         basq::CProps(), cause.get());
    if (m_backupReportWriter) m_backupReportWriter->logWarning(warning);
    m_state = PostBackupMaintenance;
  }
}

void CBackuper::workPostBackupMaintenance() {
  if (!m_postBackupMaintenance) {
    basq::logInfo("Beginning post-backup maintenance");
    P<reliq::CPasswordKeyCache> keys = m_params->getEncryptKeyCache();
    const basq::CTime now = basq::CTime::now();
    const basq::CTime cutOff = (!now.isValid() || !m_dataRetentionPeriod.isValid()) ? now : now - m_dataRetentionPeriod;
    m_postBackupMaintenance = m_storage->createPostBackupMaintenance(cutOff, keys.get());
  }
  m_postBackupMaintenance->work();
  if (!m_postBackupMaintenance->isFinished()) return;
  basq::logInfo("Post-backup maintenance done");
  finalizeStats();
  basq::logInfo("Stats: " + xmlText(*m_stats.toXMLElement()));
  if (m_backupReportWriter) {
    m_backupReportWriter->logState(CBackupStateLogEntry::FINALIZED);
    m_backupReportWriter->logBackupStatistics(m_stats);
  }
  m_postBackupMaintenance = nullptr;
  m_state = FlushStorageStagingCaches;
}

void CBackuper::workStorageOperation(P<IOperation>& op, P<IOperation> (IBackupStorage::*start)(), const char* beginning,
                                     const char* finished, State next) {
  if (!op) {
    basq::logInfo(beginning);
    op = (m_storage.get()->*start)();
  }
  if (!poll(op.get(), kOpWaitMillis)) return;
  op = nullptr;
  basq::logInfo(finished);
  m_state = next;
}

void CBackuper::workFlushStorageStagingCaches() {
  workStorageOperation(m_flushStagingCachesOp, &IBackupStorage::flushStagingCaches,
                       "Beginning final storage staging caches flush", "Finished final storage staging caches flush",
                       MakeChangesCrashSafe);
}

void CBackuper::workMakeChangesCrashSafe() {
  workStorageOperation(m_makeChangesCrashSafeOp, &IBackupStorage::makeChangesCrashSafe,
                       "Beginning to make changes crash safe", "Finished making changes crash safe", MailReport);
}

void CBackuper::workMailReport() {
  try {
    if (!m_mailReportOp) {
      m_mailReportOp = m_backupReportWriter ? m_backupReportWriter->mailLog(nullptr)
                                            : P<IOperation>(new CBackupReportWriter::CNoOp());
    }
    if (!poll(m_mailReportOp.get(), kOpWaitMillis)) return;
    if (m_backupReportWriter) m_backupReportWriter->flush();
    m_state = Finished;
  } catch (const basq::CError& e) {
    basq::logError(e, "Error committing/mailing the backup report. Logging as warning and finishing backup.", String());
    const basq::P<basq::CError> cause = e.clone();
    if (m_backupReportWriter) m_backupReportWriter->logError(CMailBackupReportError(cause.get()), "error");
    m_state = Finished;
  }
}

}  // namespace strx
