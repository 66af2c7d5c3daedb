#include "strx/PlanControlErrors.h"

namespace strx {

bool CStartBackupError::isInStructuredLog() const {
  switch (getCode()) {
    case temporaryProblem:
    case planDisabled:
    case storageUnavailable:
    case notEnoughFreeSpace:
    case unexpectedErrorLogged:
    case allSourceVolumesInaccessible:
    case planBlocked:
    case storageSpeedLimitExceeded:
      return true;
    default:
      return false;
  }
}

}  // namespace strx
