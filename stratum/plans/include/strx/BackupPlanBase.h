#pragma once
// The common base of file and image plans: the check of a plan against the
// product configuration. Check mode throws CBackupPlanUnsupportedError for
// the first feature this build lacks and changes nothing. Fix mode changes
// the plan's own objects (options, schedule, user commands) into a form the
// build supports, logging each change as an error line "Plan fix: ...";
// formats and URIs cannot be changed away and throw in both modes, before
// anything is changed.

#include "basq/Base.h"
#include "basq/URI.h"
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

  // The checks both plan kinds share; reads the plan through its interface.
  void verifySupported(CAppConfig& config, bool fix) override;

 protected:
  // source: a source of the plan, else its location.
  void verifyURISupported(CAppConfig& config, const basq::CURI& uri, bool source);
};

}  // namespace strx
