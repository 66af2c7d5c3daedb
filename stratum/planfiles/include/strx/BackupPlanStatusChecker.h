#pragma once
// The status of a plan as other processes than the one running it see it,
// from the plan's ID and control folder alone: whether its backup runs (its
// status endpoint answers), whether one is in progress (started and not
// finished; each format decides), and when and by what it last started
// (the control folder's "lastStartTime", which the plan controllers write).
//
// "lastStartTime": uint8 version (2 when written; 1 and 2 are read), int64
// time in microseconds, from version 2 a uint16 start trigger.

#include "basq/IPC.h"
#include "basq/Path.h"
#include "basq/Time.h"
#include "strx/BackupPlanController.h"
#include "strx/EngineEnums.h"

namespace strx {

class IBackupPlanStatusChecker : public virtual basq::IBase {
 public:
  enum Status : int { NotInProgress = 0, InProgressNotWorking = 1, Working = 2 };

  virtual Status getStatus() const = 0;
  virtual basq::CIPCAddress getStatusIPCAddress() const = 0;
  virtual basq::String getStructuredLogFilePath() const = 0;
  virtual bool isBackupInProgress() const = 0;
  virtual bool isBackupWorking() const = 0;
  virtual basq::CTime getLastStartTime() const = 0;
  virtual IBackupPlanController::BackupStartTrigger getLastBackupStartType() const = 0;
};

class CBackupPlanStatusCheckerBase : public basq::CBase, public virtual IBackupPlanStatusChecker {
 public:
  using Path = basq::TPathImpl<basq::CWindowsPathTraits>;

  CBackupPlanStatusCheckerBase(const basq::String& planID, const Path& controlFolder);

  // Working when the status endpoint answers, else InProgressNotWorking
  // when a backup is in progress.
  Status getStatus() const override;
  // "backup_status_" + plan ID under the application ID for paths.
  basq::CIPCAddress getStatusIPCAddress() const override;
  basq::String getStructuredLogFilePath() const override;
  // Probes without waiting; errors count as not working.
  bool isBackupWorking() const override;
  // From the file when it changed since this checker last read or wrote
  // it; a missing or broken file leaves the values held before (unset and
  // 0 at first) and is logged.
  basq::CTime getLastStartTime() const override;
  IBackupPlanController::BackupStartTrigger getLastBackupStartType() const override;
  // Sets both and replaces the file whole; errors of the write pass.
  void setLastStartTime(const basq::CTime& time, IBackupPlanController::BackupStartTrigger trigger);

 protected:
  void updateLastStartDataFromFileIfNeeded() const;
  const basq::String& getPlanID() const { return m_planID; }
  const Path& getControlFolder() const { return m_controlFolder; }

 private:
  basq::String m_planID;
  Path m_controlFolder;
  Path m_lastStartFile;
  mutable basq::CTime m_lastFileCheck;
  mutable basq::CTime m_lastStartTime;
  mutable IBackupPlanController::BackupStartTrigger m_lastStartTrigger = IBackupPlanController::triggerNone;
};

// Plans of the standard (data-based) format: in progress while the state
// database "stateDB" holds the backuper's state blob, or, without a state
// database, while the legacy state file "backupState" exists. A state
// database that is busy or fails counts as in progress, so a new run does
// not throw away a resumable one; only a missing blob or a damaged
// database (SQLite codes 11 and 26) count as not in progress.
class CBackupPlanStatusChecker : public CBackupPlanStatusCheckerBase {
 public:
  // Only format 1 is accepted.
  CBackupPlanStatusChecker(const basq::String& planID, const Path& controlFolder, BackupFormat format);
  bool isBackupInProgress() const override;

 private:
  Path m_stateDBPath;
  basq::String m_stateBlobName;
  Path m_legacyStateFilePath;
};

}  // namespace strx
