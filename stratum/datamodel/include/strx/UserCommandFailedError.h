#pragma once

#include "strx/EngineErrors.h"

namespace strx {

// A user command run before or after a backup failed.
class CUserCommandFailedError : public basq::CError {
 public:
  explicit CUserCommandFailedError(const basq::CProps& props = basq::CProps())
      : basq::CError("User command failed", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 15; }
  BASQ_ERROR_CLONE(CUserCommandFailedError)
};

}  // namespace strx
