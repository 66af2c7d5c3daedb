#pragma once
// Errors of plan control and of starting a backup.

#include "strx/EngineErrors.h"

namespace strx {

class IBackupPlanBase;

class CUnexpectedReadyCheckError : public CInterruptingError {
 public:
  explicit CUnexpectedReadyCheckError(const basq::CError* cause = nullptr)
      : CInterruptingError("Unexpected error during plan controller ready check", backupErrorDomain(), errorCode(),
                           basq::CProps(), cause) {}
  static int64_t errorCode() { return 2; }
  BASQ_ERROR_CLONE(CUnexpectedReadyCheckError)
};

class CBackupPlanBlockedError : public CInterruptingError {
 public:
  explicit CBackupPlanBlockedError(const basq::CProps& props = basq::CProps())
      : CInterruptingError("The backup cannot be performed because the backup plan is currently blocked.",
                           backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 6; }
  BASQ_ERROR_CLONE(CBackupPlanBlockedError)
};

// The answer to a backup start; the code is the result of activating the plan.
class CStartBackupError : public basq::CError {
 public:
  enum ActivationResult : int32_t {
    ok = 0,
    planNotFound = 1,
    scheduledTimeNotReached = 2,
    temporaryProblem = 3,
    planDisabled = 4,
    storageUnavailable = 5,
    notEnoughFreeSpace = 6,
    unexpectedErrorLogged = 7,
    unexpectedErrorNotLogged = 8,
    allSourceVolumesInaccessible = 9,
    planBlocked = 10,
    userCommandFailed = 11,
    storageSpeedLimitExceeded = 12,
  };
  CStartBackupError(const basq::String& message, int64_t code, const basq::CProps& props = basq::CProps(),
                    const basq::CError* cause = nullptr)
      : basq::CError(message, errorCodeDomain(), code, props, cause) {}
  static const char* errorCodeDomain() { return "startBackup"; }
  // Whether the failure already left a line in the plan's structured log.
  bool isInStructuredLog() const;
  BASQ_ERROR_CLONE(CStartBackupError)
};

// A plan object (or a backup format) of a kind no plan code knows.
class CUnknownBackupPlanTypeError : public basq::CError {
 public:
  explicit CUnknownBackupPlanTypeError(const basq::String& planID);
  // A null plan names the empty ID.
  explicit CUnknownBackupPlanTypeError(const IBackupPlanBase* plan);
  BASQ_ERROR_CLONE(CUnknownBackupPlanTypeError)
};

}  // namespace strx
