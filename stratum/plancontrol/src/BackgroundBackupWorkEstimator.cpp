#include "strx/BackgroundBackupWorkEstimator.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"

namespace strx {

class CBackgroundBackupWorkEstimator::CEstimateThread : public basq::CThread {
 public:
  explicit CEstimateThread(CBackgroundBackupWorkEstimator* estimator /* not kept */)
      : basq::CThread(u"strx.backgroundWorkEstimator.estimate"), m_estimator(estimator) {}
  ~CEstimateThread() override { stop(true); }

 protected:
  void runImpl() override { m_estimator->run(*this); }

 private:
  CBackgroundBackupWorkEstimator* const m_estimator;
};

CBackgroundBackupWorkEstimator::CBackgroundBackupWorkEstimator(basq::ITEnum<basq::P<IFileSet>>* fileSets,
                                                               IBackupFileSystem* fileSystem, int pauseMillis,
                                                               IPaceController* pace)
    : m_fileSystem(fileSystem), m_pace(pace), m_pauseMillis(pauseMillis) {
  fileSets->reset();
  basq::P<IBackupFileSystemIterator> iterator = fileSystem->createIterator();
  m_worker = new CFileSystemIteratorFilterWorker(fileSystem, iterator.get(), fileSets);
  m_thread = new CEstimateThread(this);
  m_thread->start();
}

CBackgroundBackupWorkEstimator::CBackgroundBackupWorkEstimator(IBackupFileSystem* fileSystem,
                                                               basq::CDataInStream& state, int pauseMillis,
                                                               IPaceController* pace)
    : m_fileSystem(fileSystem), m_pace(pace), m_pauseMillis(pauseMillis) {
  if (state.readUInt8() != 1)
    throw CStreamFormatError(u"Wrong version of CBackgroundBackupWorkEstimator state stream",
                             CStreamFormatError::unsupportedVersion);
  m_fileCount = state.readInt64();
  m_folderCount = state.readInt64();
  m_symLinkCount = state.readInt64();
  m_otherCount = state.readInt64();
  m_totalFileMainDataSize = state.readInt64();
  m_finished = state.readBool();
  basq::P<IBackupFileSystemIterator> iterator = fileSystem->createIterator();
  m_worker = new CFileSystemIteratorFilterWorker(fileSystem, iterator.get(), state);
  m_thread = new CEstimateThread(this);
  if (!m_finished) m_thread->start();
}

CBackgroundBackupWorkEstimator::~CBackgroundBackupWorkEstimator() {
  try {
    m_thread->stop(true);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackgroundWorkEstimator");
  }
}

void CBackgroundBackupWorkEstimator::stop() { m_thread->stop(true); }

void CBackgroundBackupWorkEstimator::storeState(basq::CDataOutStream& out) {
  ++m_storesWaiting;
  std::lock_guard state(m_stateMutex);
  --m_storesWaiting;
  {
    std::lock_guard counters(m_countersMutex);
    out.writeUInt8(1);
    out.writeInt64(m_fileCount);
    out.writeInt64(m_folderCount);
    out.writeInt64(m_symLinkCount);
    out.writeInt64(m_otherCount);
    out.writeInt64(m_totalFileMainDataSize);
    out.writeBool(m_finished);
  }
  m_worker->storeState(out);
}

int64_t CBackgroundBackupWorkEstimator::getFileCount() const {
  std::lock_guard lock(m_countersMutex);
  return m_fileCount;
}
int64_t CBackgroundBackupWorkEstimator::getFolderCount() const {
  std::lock_guard lock(m_countersMutex);
  return m_folderCount;
}
int64_t CBackgroundBackupWorkEstimator::getSymLinkCount() const {
  std::lock_guard lock(m_countersMutex);
  return m_symLinkCount;
}
int64_t CBackgroundBackupWorkEstimator::getOtherItemCount() const {
  std::lock_guard lock(m_countersMutex);
  return m_otherCount;
}
int64_t CBackgroundBackupWorkEstimator::getTotalFileMainDataSize() {
  std::lock_guard lock(m_countersMutex);
  return m_totalFileMainDataSize;
}

bool CBackgroundBackupWorkEstimator::isFinished() {
  std::lock_guard lock(m_countersMutex);
  return m_finished || !m_thread->isAlive();
}

bool CBackgroundBackupWorkEstimator::handleStopAndStateRelease(std::unique_lock<std::mutex>& stateLock) {
  if (!m_worker->canStore()) return true;
  if (!m_thread->checkContinue()) return false;
  stateLock.unlock();
  do {
    basq::CThread::yield(false);
  } while (m_storesWaiting.load() > 0);
  stateLock.lock();
  return true;
}

void CBackgroundBackupWorkEstimator::run(basq::CThread&) {
  std::unique_lock state(m_stateMutex);
  for (;;) {
    if (!handleStopAndStateRelease(state)) return;
    try {
      if (!m_worker->nextFolder()) {
        std::lock_guard counters(m_countersMutex);
        m_finished = true;
        basq::logInfo("Backup Work Estimator has finished (file size sum: " + basq::toString(m_totalFileMainDataSize) +
                      " bytes, files: " + basq::toString(m_fileCount) + ", folders: " + basq::toString(m_folderCount) +
                      ", symlinks: " + basq::toString(m_symLinkCount) + ", others: " + basq::toString(m_otherCount) +
                      ")");
        return;
      }
    } catch (const std::exception& e) {
      basq::logError(e, u"Error during background backup work estimation (advancing to next folder). Skipping folder.");
      m_worker->skipErrorFolder();
      continue;
    }
    for (;;) {
      if (!handleStopAndStateRelease(state)) return;
      try {
        if (!m_worker->nextFolderItem()) break;
      } catch (const std::exception& e) {
        basq::logError(e, u"Error during background backup work estimation (advancing to next folder item). "
                          u"Skipping folder.");
        m_worker->skipErrorFolder();
        break;
      }
      if (!m_worker->isItemIncluded()) continue;
      try {
        basq::P<IBackupFileInfo> info = m_worker->getIterator()->getItemInfo(false);
        const basq::IFileInfoBase::Type type = info->getType();
        const int64_t size = type == basq::IFileInfoBase::typeFile ? info->getSize() : 0;
        std::lock_guard counters(m_countersMutex);
        switch (type) {
          case basq::IFileInfoBase::typeFile:
            ++m_fileCount;
            m_totalFileMainDataSize += size;
            break;
          case basq::IFileInfoBase::typeFolder: ++m_folderCount; break;
          case basq::IFileInfoBase::typeSymLink: ++m_symLinkCount; break;
          default: ++m_otherCount; break;
        }
      } catch (const std::exception& e) {
        basq::logError(e, u"Error during background backup work estimation (obtaining item info). Ignoring item.");
      }
    }
    if (m_pauseMillis > 0) {
      state.unlock();
      basq::CThread::sleep(m_pauseMillis);
      state.lock();
    }
    if (m_pace) m_pace->waitIfNecessary();
  }
}

}  // namespace strx
