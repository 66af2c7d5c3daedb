#pragma once
// Counts, on a thread of its own ("strx.backgroundWorkEstimator.estimate"),
// what a file backup will meet: the same filtered walk of the source as the
// backup's, with files, folders, symbolic links and other items and the sum
// of the files' sizes. The walk holds the state mutex and lets go of it only
// where the walk's state is consistent, so storeState always stores a state
// that resumes; the counters have a mutex of their own, so the getters never
// wait for the walk. Lock order: state mutex, then counters mutex.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "basq/Base.h"
#include "basq/Enum.h"
#include "basq/Stream.h"
#include "basq/Thread.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/FileSystemIteratorFilterWorker.h"
#include "strx/PlanControlInterfaces.h"

namespace strx {

class IFileSet;

class CBackgroundBackupWorkEstimator : public basq::CBase, public virtual IBackupWorkEstimator {
 public:
  // A new walk over the file sets; pauseMillis is slept after each folder
  // (0 or less: none); pace may be null.
  CBackgroundBackupWorkEstimator(basq::ITEnum<basq::P<IFileSet>>* fileSets, IBackupFileSystem* fileSystem,
                                 int pauseMillis, IPaceController* pace);
  // A stored walk; a finished one starts no thread. A version other than 1
  // is a CStreamFormatError.
  CBackgroundBackupWorkEstimator(IBackupFileSystem* fileSystem, basq::CDataInStream& state, int pauseMillis,
                                 IPaceController* pace);
  ~CBackgroundBackupWorkEstimator() override;

  // Waits for the walk's next consistent point.
  void storeState(basq::CDataOutStream& out) override;
  int64_t getFileCount() const;
  int64_t getFolderCount() const;
  int64_t getSymLinkCount() const;
  int64_t getOtherItemCount() const;
  int64_t getTotalFileMainDataSize() override;
  // Also true once the thread has ended without finishing (stopped, failed).
  bool isFinished() override;
  const basq::P<IBackupFileSystem>& getFileSystem() const { return m_fileSystem; }
  // Asks the walk to stop at its next consistent point and waits for it.
  void stop();

 protected:
  // The yield point: false when the walk must stop.
  bool handleStopAndStateRelease(std::unique_lock<std::mutex>& stateLock);
  void run(basq::CThread& thread);

 private:
  class CEstimateThread;

  std::mutex m_stateMutex;
  // Stores waiting for the state mutex: the walk lets them in at its next
  // yield point, since a mutex let go and taken again at once is mostly
  // taken again by the same thread.
  std::atomic<int> m_storesWaiting{0};
  mutable std::mutex m_countersMutex;
  basq::P<basq::CThread> m_thread;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<CFileSystemIteratorFilterWorker> m_worker;  // guarded by m_stateMutex
  basq::P<IPaceController> m_pace;
  // guarded by m_countersMutex
  int64_t m_fileCount = 0;
  int64_t m_folderCount = 0;
  int64_t m_symLinkCount = 0;
  int64_t m_otherCount = 0;
  int64_t m_totalFileMainDataSize = 0;
  bool m_finished = false;
  const int m_pauseMillis;
};

}  // namespace strx
