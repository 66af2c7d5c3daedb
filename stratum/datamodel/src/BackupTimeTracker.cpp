#include "strx/BackupTimeTracker.h"

#include "basq/Arithmetic.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "basq/Stream.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::CTime;
using basq::CTimeSpan;

namespace {

// Times come from the clock and the sums from the state file; both saturate.
CTimeSpan between(CTime from, CTime to) {
  const int64_t d = basq::saturatingSub(to.toMicros(), from.toMicros());
  return CTimeSpan::fromMicros(d == CTimeSpan::kInvalid ? d + 1 : d);
}

// An invalid operand leaves the left one as it is.
CTimeSpan minus(CTimeSpan a, CTimeSpan b) {
  if (!a.isValid() || !b.isValid()) return a;
  return a - b;
}

}  // namespace

CBackupTimeTracker::CBackupTimeTracker(const basq::TPathImpl<basq::CWindowsPathTraits>& stateFile)
    : m_stateFile(stateFile) {}

bool CBackupTimeTracker::isActive() const {
  basq::CMutexLock lock(m_mutex);
  return m_active;
}

bool CBackupTimeTracker::isPaused() const {
  basq::CMutexLock lock(m_mutex);
  return m_paused;
}

void CBackupTimeTracker::reset() {
  basq::CMutexLock lock(m_mutex);
  m_backupTime = m_prepareTime = m_pauseTime = m_preparePauseTime = CTimeSpan::zero();
  m_pauseStartTime = CTime::invalid();
  m_active = false;
  m_paused = false;
}

void CBackupTimeTracker::loadState() {
  basq::CMutexLock lock(m_mutex);
  reset();
  try {
    if (!basq::fileExists(m_stateFile)) return;
    basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(m_stateFile));
    basq::CDataInStream in(file.get());
    uint8_t version = in.readUInt8();
    if (version < 1 || version > 3)
      throw CStreamFormatError(basq::String("Invalid backup plan controller time data version: ") +
                                   basq::toString(int(version)),
                               CStreamFormatError::unsupportedVersion);
    CTimeSpan backup = CTimeSpan::fromMicros(in.readInt64());
    CTimeSpan prepare, pause, preparePause;
    if (version >= 2) prepare = CTimeSpan::fromMicros(in.readInt64());
    if (version >= 3) {
      pause = CTimeSpan::fromMicros(in.readInt64());
      preparePause = CTimeSpan::fromMicros(in.readInt64());
    }
    m_backupTime = backup;
    m_prepareTime = prepare;
    m_pauseTime = pause;
    m_preparePauseTime = preparePause;
  } catch (const std::exception& e) {
    basq::logError(e, "Error loading backup time state file. Using time=0");
    m_backupTime = m_prepareTime = m_pauseTime = m_preparePauseTime = CTimeSpan::zero();
  }
}

void CBackupTimeTracker::storeState(CTime now) {
  basq::CMutexLock lock(m_mutex);
  CTimeSpan backup, prepare, pause, preparePause;
  getBackupTimes(&backup, &prepare, &pause, &preparePause, now);
  {
    basq::CStagedFileUpdate update(m_stateFile, false);
    basq::CDataOutStream out(update.getOutStream());
    out.writeUInt8(3);
    out.writeInt64(backup.toMicros()).writeInt64(prepare.toMicros());
    out.writeInt64(pause.toMicros()).writeInt64(preparePause.toMicros());
    update.finish(true);
  }
  m_backupTime = backup;
  m_prepareTime = prepare;
  m_pauseTime = pause;
  m_preparePauseTime = preparePause;
  if (m_activationTime.isValid()) m_activationTime = now;
  if (m_prepareFinishedTime.isValid()) m_prepareFinishedTime = now;
  if (m_pauseStartTime.isValid()) m_pauseStartTime = now;
}

void CBackupTimeTracker::onActivate(bool active, CTime now) {
  basq::CMutexLock lock(m_mutex);
  if (active) {
    m_activationTime = now;
    m_prepareFinishedTime = CTime::invalid();
    m_active = true;
    return;
  }
  onPause(false, now);
  CTimeSpan backup, prepare, pause, preparePause;
  getBackupTimes(&backup, &prepare, &pause, &preparePause, now);
  m_backupTime = backup;
  m_prepareTime = prepare;
  m_pauseTime = pause;
  m_preparePauseTime = preparePause;
  m_activationTime = CTime::invalid();
  m_prepareFinishedTime = CTime::invalid();
  m_active = false;
}

void CBackupTimeTracker::onPause(bool paused, CTime now) {
  basq::CMutexLock lock(m_mutex);
  if (paused) {
    if (!m_pauseStartTime.isValid()) m_pauseStartTime = now;
    m_paused = true;
    return;
  }
  if (m_pauseStartTime.isValid()) {
    CTimeSpan d = between(m_pauseStartTime, now);
    m_pauseTime += d;
    if (!m_prepareFinishedTime.isValid()) m_preparePauseTime += d;
    m_pauseStartTime = CTime::invalid();
  }
  m_paused = false;
}

void CBackupTimeTracker::onPrepareFinished(CTime now) {
  basq::CMutexLock lock(m_mutex);
  if (m_prepareFinishedTime.isValid()) return;
  bool wasPaused = m_paused;
  if (wasPaused) onPause(false, now);
  m_prepareFinishedTime = now;
  if (wasPaused) onPause(true, now);
}

void CBackupTimeTracker::getBackupTimes(CTimeSpan* backup, CTimeSpan* prepare, CTimeSpan* pause,
                                        CTimeSpan* preparePause, CTime now) {
  basq::CMutexLock lock(m_mutex);
  const bool pausing = m_active && m_paused && m_pauseStartTime.isValid();
  if (backup) *backup = m_active ? m_backupTime + between(m_activationTime, now) : m_backupTime;
  if (prepare) {
    *prepare = m_prepareTime;
    if (m_active)
      *prepare += m_prepareFinishedTime.isValid() ? between(m_activationTime, m_prepareFinishedTime)
                                                  : between(m_activationTime, now);
  }
  if (pause) *pause = pausing ? m_pauseTime + between(m_pauseStartTime, now) : m_pauseTime;
  if (preparePause)
    *preparePause = pausing && !m_prepareFinishedTime.isValid() ? m_preparePauseTime + between(m_pauseStartTime, now)
                                                                : m_preparePauseTime;
}

CTimeSpan CBackupTimeTracker::getBackupRunElapsedTime(CTimeSpan* prepareTime, CTime now) {
  basq::CMutexLock lock(m_mutex);
  CTimeSpan backup, prepare, pause, preparePause;
  getBackupTimes(&backup, &prepare, &pause, &preparePause, now);
  if (prepareTime) *prepareTime = minus(prepare, preparePause);
  return minus(backup, pause);
}

CTimeSpan CBackupTimeTracker::getBackupRunElapsedTime(CTimeSpan* prepareTime) {
  return getBackupRunElapsedTime(prepareTime, CTime::now());
}

bool CBackupTimeTracker::isPrepareFinished() {
  basq::CMutexLock lock(m_mutex);
  return m_prepareFinishedTime.isValid();
}

}  // namespace strx
