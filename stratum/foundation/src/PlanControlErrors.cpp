/*
 * Sorts start errors by code into those isInStructuredLog reports and the rest, and builds the
 * error for a plan of unknown type.
 */
#include "strx/PlanControlErrors.h"

#include "strx/PlanInterfaces.h"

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
    // A code added later lands here until it is listed above.
    default:
      return false;
  }
}

CUnknownBackupPlanTypeError::CUnknownBackupPlanTypeError(const basq::String& planID)
    : basq::CError("Internal error: backup plan object has an unknown type (plan id: '" + planID + "').") {}

// A null plan is accepted and gives an empty id.
CUnknownBackupPlanTypeError::CUnknownBackupPlanTypeError(const IBackupPlanBase* plan)
    : CUnknownBackupPlanTypeError(plan ? plan->getID() : basq::String()) {}

}  // namespace strx
