#pragma once
// Schedules the item backupers of one file-copy run: at most a fixed number
// run at once, pending files before pending folders. It follows their ends,
// sums the statistics of finalized items, and keeps what a resumed run
// needs: the source paths of finished folders and the states of the
// folder backupers that were started but not finalized.
//
// Lock order: an item backuper's own mutex before the director's. Items
// told that they will not be started hear so after the director's mutex
// is released, since their listeners take their parents' locks.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "basq/Signal.h"
#include "strx/FileCopyItemBackuper.h"
#include "strx/FileCopySeenFiles.h"
#include "strx/RunOptions.h"

namespace strx {

class CFileCopyBackupDirector : public basq::CBase, public virtual IFileCopyItemBackuper::IEndListener {
 public:
  // state: the director's record of the run's state; null for a new run.
  // hooks: the run's test hooks, which every item of the run reaches
  // through the director; may be null.
  CFileCopyBackupDirector(basq::CSignal* unpauseSignal, CInterruptManager* interruptManager,
                          int32_t maxRunningBackupers, basq::CDataInStream* state,
                          basq::P<IRunHooks> hooks = nullptr);

  static int32_t getDefaultMaxRunningBackupers() { return 10; }

  void addBackuper(IFileCopyItemBackuper* backuper);
  void onItemBackupEnded(IFileCopyItemBackuper* backuper, EndType kind) override;
  void storeState(basq::CDataOutStream& out);
  // Drops the interrupted backupers; refused before the director is done.
  void releaseState();

  bool waitDone(int32_t millis) { return m_doneSignal->wait(static_cast<int64_t>(millis)); }
  bool waitForFreeCapacity(int32_t millis) { return m_freeCapacitySignal->wait(static_cast<int64_t>(millis)); }
  bool waitForPauseEnd(int32_t millis) { return m_unpauseSignal->wait(static_cast<int64_t>(millis)); }
  basq::CSignal* getUnpauseSignal() const { return m_unpauseSignal.get(); }

  bool isFinishedFolderSourcePath(const basq::String& path);
  // The saved state of that folder, or null; the entry stays.
  basq::P<CMemoryStateReader> tryGetPreviousSessionFolderStateStream(const basq::String& path);
  CBackupStatistics getFinalizedBackuperStats();
  int64_t getHandledMainDataSizeSum();
  void setDelayMillisBeforeStartingItem(int32_t millis) { m_delayMillisBeforeStartingItem = millis; }
  // Runs before each start; a throw fails that start (tests).
  void setStartHook(std::function<void(IFileCopyItemBackuper*)> hook);
  const basq::P<IRunHooks>& getRunHooks() const { return m_hooks; }
  // What the last run saw of the files, which the file backupers consult
  // and update; null when the run keeps no such records. Set before the
  // first item starts.
  void setSeenFiles(basq::P<CFileCopySeenFiles> seen) { m_seenFiles = std::move(seen); }
  const basq::P<CFileCopySeenFiles>& getSeenFiles() const { return m_seenFiles; }
  // When the run's first session began.
  void setRunStartTime(const basq::CTime& start) { m_runStartTime = start; }
  const basq::CTime& getRunStartTime() const { return m_runStartTime; }
  // What the run takes as now.
  basq::CTime now() const;
  // Held while a stored item is moved out of the way of an item of another
  // type, so that a folder and its parent never both move it.
  std::mutex& placeMutex() { return m_placeMutex; }

 protected:
  // With m_mutex held; the items that will not be started are appended to
  // notStarted, for the caller to tell once the mutex is released.
  void startNewBackupersIfNecessary(std::deque<basq::P<IFileCopyItemBackuper>>& notStarted);
  static bool removeItemBackuper(std::deque<basq::P<IFileCopyItemBackuper>>& list, IFileCopyItemBackuper* backuper);

 private:
  using List = std::deque<basq::P<IFileCopyItemBackuper>>;
  void tellNotStarted(List& notStarted);
  void updateDone();

  std::recursive_mutex m_mutex;
  std::mutex m_placeMutex;
  const basq::P<basq::CSignal> m_unpauseSignal;
  const basq::P<CInterruptManager> m_interruptManager;
  const int32_t m_maxRunningBackupers;
  List m_pendingFileBackupers, m_pendingFolderBackupers, m_runningBackupers, m_interruptedBackupers,
      m_startedNotFinalizedBackupers;
  const basq::P<basq::CSignal> m_freeCapacitySignal;
  const basq::P<basq::CSignal> m_doneSignal;
  int64_t m_handledMainDataSizeSum = 0;
  CBackupStatistics m_finalizedBackuperStatistics;
  std::set<basq::String> m_finishedFolderSourcePaths;
  std::map<basq::String, basq::TBuffer<unsigned char>> m_previousSessionFolderStates;
  int32_t m_delayMillisBeforeStartingItem = 0;
  std::function<void(IFileCopyItemBackuper*)> m_startHook;
  const basq::P<IRunHooks> m_hooks;
  basq::P<CFileCopySeenFiles> m_seenFiles;
  basq::CTime m_runStartTime;
};

}  // namespace strx
