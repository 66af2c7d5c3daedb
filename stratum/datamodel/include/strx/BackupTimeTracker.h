#pragma once
// How long a plan's current run has been active, preparing and paused; the
// sums survive a restart through a small state file.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/ThreadSafety.h"
#include "basq/Time.h"

namespace strx {

class IBackupTimeTracker : public virtual basq::IBase {
 public:
  // Active time without pauses as of now; the preparation part of it
  // (without pauses) through prepareTime when given.
  virtual basq::CTimeSpan getBackupRunElapsedTime(basq::CTimeSpan* prepareTime) = 0;
};

class CBackupTimeTracker : public basq::CBase, public virtual IBackupTimeTracker {
 public:
  explicit CBackupTimeTracker(const basq::TPathImpl<basq::CWindowsPathTraits>& stateFile);

  void reset();
  // A missing file leaves the tracker reset; a bad one is logged and counts
  // as all zero.
  void loadState();
  // The file is replaced whole; on failure the tracker stays as it was.
  void storeState(basq::CTime now);

  void onActivate(bool active, basq::CTime now);
  void onPause(bool paused, basq::CTime now);
  void onPrepareFinished(basq::CTime now);

  void getBackupTimes(basq::CTimeSpan* backup, basq::CTimeSpan* prepare, basq::CTimeSpan* pause,
                      basq::CTimeSpan* preparePause, basq::CTime now);
  basq::CTimeSpan getBackupRunElapsedTime(basq::CTimeSpan* prepareTime, basq::CTime now);
  basq::CTimeSpan getBackupRunElapsedTime(basq::CTimeSpan* prepareTime) override;

  bool isActive() const;
  bool isPaused() const;
  bool isPrepareFinished();

 private:
  // Guards the sums and the times: the plan controller's thread moves them
  // while status requests read them. Taken again by the thread that holds it.
  mutable basq::CMutex m_mutex;
  const basq::TPathImpl<basq::CWindowsPathTraits> m_stateFile;
  basq::CTimeSpan m_backupTime GUARDED_BY(m_mutex);
  basq::CTimeSpan m_prepareTime GUARDED_BY(m_mutex);
  basq::CTime m_activationTime GUARDED_BY(m_mutex);
  basq::CTime m_prepareFinishedTime GUARDED_BY(m_mutex);
  basq::CTimeSpan m_pauseTime GUARDED_BY(m_mutex);
  basq::CTimeSpan m_preparePauseTime GUARDED_BY(m_mutex);
  basq::CTime m_pauseStartTime GUARDED_BY(m_mutex);
  bool m_active GUARDED_BY(m_mutex) = false;
  bool m_paused GUARDED_BY(m_mutex) = false;
};

}  // namespace strx
