#pragma once
// The common base of file and image plans.

#include "basq/Base.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CBackupPlanBase : public basq::CBase, public virtual IBackupPlanBase {
 public:
  CBackupPlanBase() = default;
  CBackupPlanBase(const CBackupPlanBase&) = default;
  CBackupPlanBase(CBackupPlanBase&&) = default;
  CBackupPlanBase& operator=(const CBackupPlanBase&) = default;
  CBackupPlanBase& operator=(CBackupPlanBase&&) = default;
  ~CBackupPlanBase() override = default;
};

}  // namespace strx
