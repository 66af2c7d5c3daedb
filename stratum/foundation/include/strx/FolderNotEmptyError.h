#pragma once

#include "strx/EngineErrors.h"

namespace strx {

class CFolderNotEmptyError : public basq::CError {
 public:
  explicit CFolderNotEmptyError(const basq::CProps& props = basq::CProps())
      : basq::CError("Folder is not empty", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 19; }
  BASQ_ERROR_CLONE(CFolderNotEmptyError)
};

}  // namespace strx
