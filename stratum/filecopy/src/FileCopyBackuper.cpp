#include "strx/FileCopyBackuper.h"

#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "strx/BackupPathType.h"
#include "strx/FileCopyErrors.h"
#include "strx/FileCopyFolderBackuper.h"
#include "strx/PackerStep.h"

namespace strx {

using basq::P;
using basq::String;

CFileCopyBackuper::CFileCopyBackuper(basq::ITEnum<P<IFileSet>>* fileSets, IBackupFileSystem* fileSystem,
                                     IFileCopyStorage* storage, CBackupReportWriter* reportWriter,
                                     IBackupTimeTracker* timeTracker, IPaceController* paceController,
                                     basq::CSignal* unpauseSignal, basq::CTimeSpan retentionPeriod,
                                     int32_t maxRunningItemBackups, basq::CDataInStream* state,
                                     basq::P<IRunHooks> hooks)
    : m_storage(storage),
      m_fileSystem(fileSystem),
      m_timeTracker(timeTracker),
      m_reportWriter(reportWriter),
      m_paceController(paceController),
      m_retentionPeriod(retentionPeriod) {
  basq::changeProcessPrivilege("SeBackupPrivilege", true);
  basq::changeProcessPrivilege("SeRestorePrivilege", true);
  m_interruptManager = basq::makeP<CInterruptManager>();
  m_packer = basq::makeP<CThreadedFolderContentsPacker>(-1, fileSystem, fileSystem->createIterator().get(), true,
                                                         fileSets);
  m_runStatistics.setStartTime(basq::CTime::now());
  if (state) {
    const uint8_t version = state->readUInt8();
    if (version == 0 || version > 2)
      throw CStreamFormatError("Invalid file copy backuper state version " + basq::toString(static_cast<int64_t>(version)),
                               CStreamFormatError::unsupportedVersion);
    m_runStatistics.load(*state);
  }
  m_director = basq::makeP<CFileCopyBackupDirector>(unpauseSignal, m_interruptManager.get(), maxRunningItemBackups,
                                                    state, std::move(hooks));
  m_director->setRunStartTime(m_runStatistics.getStartTime());
}

CFileCopyBackuper::~CFileCopyBackuper() {
  try {
    m_interruptManager->abortBackupSession();
    m_director->waitDone(-1);
    m_director->releaseState();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CFileCopyBackuper");
  }
}

CBackupStatistics CFileCopyBackuper::getStats() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_combinedStatistics;
}

bool CFileCopyBackuper::isPreparing() const { return !m_fileSystem->waitInitialized(0); }

bool CFileCopyBackuper::isBackupSourceFileOpen() const {
  throw basq::CNotImplementedError("CFileCopyBackuper::isBackupSourceFileOpen");
}

bool CFileCopyBackuper::isFinalizing() const {
  return m_state == MailReport || (m_state == MakeChangesCrashSafe && m_fileSystem->waitInitialized(0));
}

void CFileCopyBackuper::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runStatistics.store(out);
  }
  m_director->storeState(out);
  out.writeBool(false);
}

void CFileCopyBackuper::abortBackupSession() {
  m_interruptManager->abortBackupSession();
  m_director->waitDone(-1);
}

void CFileCopyBackuper::work() {
  // No step blocks long, so the service's loop stays live: 50 ms for the source file system, 500 ms
  // for free director capacity, 100 ms for the director, 20 ms for the crash-safety flush, 100 ms for the mail.
  if (!m_fileSystem->waitInitialized(50)) return;
  // An item's interrupting error (a storage gone, a full disk) ends the whole
  // run, once the items have stopped, rather than letting it finish as if
  // only that item had failed.
  if (m_state != Finished && m_interruptManager->shouldInterrupt()) {
    if (m_director->waitDone(100)) m_interruptManager->getError()->throwClone();
    return;
  }
  switch (m_state) {
    case AddNextFolder: workAddNextFolder(); break;
    case WaitBackupersDone:
      if (m_director->waitDone(100)) m_state = MakeChangesCrashSafe;
      break;
    case MakeChangesCrashSafe: workMakeChangesCrashSafe(); break;
    case MailReport: workMailReport(); break;
    case Finished: break;
    default:
      throw basq::CError("Internal error: bad state in CFileCopyBackuper: " + basq::toString(static_cast<int64_t>(m_state)),
                         String(), -1);
  }
}

void CFileCopyBackuper::countError() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_runStatistics.addErrorCount(1);
}

void CFileCopyBackuper::workAddNextFolder() {
  if (!m_director->waitForFreeCapacity(500)) return;
  P<IFolderContentsPacker::CPack> pack;
  if (!takeNextPack(*m_packer, m_reportWriter.get(), [this] { countError(); }, pack)) return;
  if (!pack) {
    m_state = WaitBackupersDone;
    return;
  }
  const CBackupPath folder = CBackupPath::fromBackupPathString(pack->getPath());
  if (m_director->isFinishedFolderSourcePath(folder.getPath())) return;
  for (const CRefusedBackupItem& refused : pack->getRefusedItems()) {
    reportRefusedItem(folder, refused, m_reportWriter.get());
    countError();
  }
  const CStoragePath dest = m_storage->getDestPath(folder);
  // Its files are no longer the sets': a mirror that holds it records them gone.
  if (pack->isWalkedOnly() && !m_storage->folderExists(dest)) return;
  P<CMemoryStateReader> state = m_director->tryGetPreviousSessionFolderStateStream(folder.getPath());
  P<CFileCopyFolderBackuper> backuper = basq::makeP<CFileCopyFolderBackuper>(
      m_storage.get(), dest, m_fileSystem.get(), folder, pack->getContents(), m_reportWriter.get(), m_retentionPeriod,
      m_interruptManager.get(), m_paceController.get(), m_director.get(), state ? &state->in() : nullptr);
  backuper->setWalkedFolders(pack->getWalkedFolders());
  m_director->addBackuper(backuper.get());
}

void CFileCopyBackuper::workMakeChangesCrashSafe() {
  if (!m_crashSafeOperation) {
    basq::logInfo("Beginning final storage crash safety flush");
    m_crashSafeOperation = m_storage->beginMakeChangesCrashSafe();
  }
  if (!m_crashSafeOperation->waitFinished(20)) return;
  P<IOperation> op = m_crashSafeOperation;
  m_crashSafeOperation = nullptr;
  op->getResult();
  basq::logInfo("finish final storage crash safety flush");
  // The records go once the storage holds what they describe for certain.
  if (m_director->getSeenFiles()) {
    m_director->getSeenFiles()->flush();
    m_director->getSeenFiles()->markComplete();
  }
  updateCombinedStats();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    basq::logInfo("Stats: processed files " + basq::toString(m_combinedStatistics.getProcessedCountValues().getFileValue()) +
                  ", changed files " + basq::toString(m_combinedStatistics.getChangedCountValues().getFileValue()) +
                  ", deleted files " + basq::toString(m_combinedStatistics.getDeletedCountValues().getFileValue()) +
                  ", errors " + basq::toString(m_combinedStatistics.getErrorCount()));
    if (m_reportWriter) {
      m_reportWriter->logState(CBackupStateLogEntry::FINALIZED);
      m_reportWriter->logBackupStatistics(m_combinedStatistics);
    }
  }
  m_state = MailReport;
}

void CFileCopyBackuper::updateCombinedStats() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_runStatistics.setEndTime(basq::CTime::now());
  if (m_timeTracker) {
    basq::CTimeSpan prepare;
    m_runStatistics.setRunTime(m_timeTracker->getBackupRunElapsedTime(&prepare));
    m_runStatistics.setPrepareTime(prepare);
  }
  m_combinedStatistics = m_runStatistics;
  m_combinedStatistics += m_director->getFinalizedBackuperStats();
  CFileTypeValues& changed = m_combinedStatistics.getChangedCountValues();
  const CFileTypeValues& processed = m_combinedStatistics.getProcessedCountValues();
  if (changed.getFolderValue() > processed.getFolderValue()) changed.setFolderValue(processed.getFolderValue());
}

void CFileCopyBackuper::workMailReport() {
  try {
    if (!m_reportWriter) {
      m_state = Finished;
      return;
    }
    if (!m_mailOperation) m_mailOperation = m_reportWriter->mailLog(nullptr);
    if (!m_mailOperation->waitFinished(100)) return;
    P<IOperation> op = m_mailOperation;
    m_mailOperation = nullptr;
    op->getResult();
    m_reportWriter->flush();
    m_state = Finished;
  } catch (const basq::CError& e) {
    m_mailOperation = nullptr;
    basq::logError(e, "Error committing/mailing the backup report.");
    if (m_reportWriter) m_reportWriter->logError(e, "error");
    m_state = Finished;
  }
}

}  // namespace strx
