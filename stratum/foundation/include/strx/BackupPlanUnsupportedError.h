#pragma once

#include "strx/EngineErrors.h"

namespace strx {

class CBackupPlanUnsupportedError : public basq::CError {
 public:
  explicit CBackupPlanUnsupportedError(const basq::CProps& props = basq::CProps())
      : basq::CError("Backup plan uses unsupported features.", backupErrorDomain(), errorCode(), props) {}
  // "features" names the feature, before the further properties.
  CBackupPlanUnsupportedError(const basq::String& feature, const basq::CProps& props)
      : CBackupPlanUnsupportedError(basq::CProps{{"features", feature}}.merge(props)) {}
  static int64_t errorCode() { return 13; }
  BASQ_ERROR_CLONE(CBackupPlanUnsupportedError)
};

}  // namespace strx
