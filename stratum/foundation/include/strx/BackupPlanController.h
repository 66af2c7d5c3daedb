#pragma once
// The interface of a plan controller: one per loaded plan, driven by the
// scheduler's thread (ready check, activation, one work step at a time,
// deactivation). Plan control implements it; the start triggers are also
// stored by the plan status checkers.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Time.h"
#include "strx/IOperation.h"

namespace strx {

class CBackupStatistics;
class IBackupPlanBase;

class IBackupPlanController : public virtual basq::IBase {
 public:
  // What started a backup. Stored with each start time; readers do not
  // interpret it.
  enum BackupStartTrigger : int32_t {
    triggerNone = 0,
    triggerManual = 1,
    triggerSchedule = 2,
    triggerFolderChange = 3,
    // Only as an argument: keep the trigger of the last start (a resumed run).
    triggerContinuation = 4,
    triggerDriveConnect = 5,
    triggerBackupAndShutdown = 6,
  };
  enum ActivateState : int32_t {
    activateInactive = 0,
    activateAdditionalInit = 1,
    activateFinalize = 2,
    activateActualBackup = 3,
  };
  enum ReadyState : int32_t {
    readyReady = 1,
    readyDisabled = 2,
    readyStorageUnavailable = 3,
    readyNotEnoughFreeSpace = 4,
    readyUnexpectedError = 5,
    readyAllSourceVolumesInaccessible = 6,
    readyBlocked = 7,
    readyStorageSpeedLimitExceeded = 8,
  };

  // The outcome of a finished ready check.
  class CCheckReadyResult : public basq::CBase {
   public:
    CCheckReadyResult(ReadyState state, const basq::CError* error, bool fallbackUsed)
        : m_state(state), m_error(error ? error->clone() : nullptr), m_fallbackUsed(fallbackUsed) {}
    ReadyState getReadyState() const { return m_state; }
    // Null when the check raised none.
    basq::PC<basq::CError> getError() const { return m_error; }
    // The check switched to the fallback chest of a relocated storage folder.
    bool getFallbackUsed() const { return m_fallbackUsed; }

   private:
    const ReadyState m_state;
    const basq::P<basq::CError> m_error;
    const bool m_fallbackUsed;
  };

  virtual basq::P<IBackupPlanBase> getPlanBase() = 0;
  virtual basq::CTime getLastStartTime() = 0;
  // Polled with waitFinished from the creating thread only; its result is a
  // CCheckReadyResult. The activation takes the chest of a live check.
  virtual basq::P<IOperation> beginCheckReadyWithLogging(bool force) = 0;
  virtual void activate() = 0;
  virtual void deactivate() = 0;
  virtual bool isActive() = 0;
  virtual bool isActivationFinished() = 0;
  virtual ActivateState getActivateState() = 0;
  virtual void workBackup() = 0;
  virtual void onPause() = 0;
  virtual void onUnpause() = 0;
  virtual bool isBackupFinished() = 0;
  virtual CBackupStatistics getLastFinishedBackupStats() = 0;
  virtual bool isBackupInProgress() = 0;
  virtual void abortBackup() = 0;
  virtual void disableUntil(const basq::CTime& time) = 0;
  virtual basq::CTime getDisabledUntil() = 0;
  virtual bool isDisabled() = 0;
  virtual void reenable() = 0;
  virtual bool isBlocked() = 0;
  virtual bool getDeactivateInFullPause() = 0;
  virtual bool shouldStart(basq::CTime now) = 0;
  virtual bool isWatchingFileSystem() = 0;
  virtual bool waitsForDriveConnect() = 0;
  // Lowers `next` to the next time shouldStart is worth asking; true when
  // `next` is valid.
  virtual bool getTimeToCheckForStart(basq::CTime& next, basq::CTime now) = 0;
  virtual void setPendingBackupStartTrigger(BackupStartTrigger trigger) = 0;
  virtual BackupStartTrigger getLastBackupStartTrigger() = 0;
  // Held while sleep is held off for the run; may be null.
  virtual basq::P<basq::IBase> getSleepPreventer() = 0;
  virtual void onPlanLocationFixed(IBackupPlanBase* plan) = 0;
};

}  // namespace strx
