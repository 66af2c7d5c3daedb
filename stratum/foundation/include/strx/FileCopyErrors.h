#pragma once
// Errors of the file-copy backup.

#include "strx/EngineErrors.h"

namespace strx {

class CSourceFileChangedDuringBackupError : public basq::CError {
 public:
  explicit CSourceFileChangedDuringBackupError(const basq::CProps& props = basq::CProps())
      : basq::CError("Source file changed during backup", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 17; }
  BASQ_ERROR_CLONE(CSourceFileChangedDuringBackupError)
};

class CBackupAbortedError : public CInterruptingError {
 public:
  explicit CBackupAbortedError(const basq::CProps& props = basq::CProps())
      : CInterruptingError("The backup was aborted.", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 18; }
  BASQ_ERROR_CLONE(CBackupAbortedError)
};

}  // namespace strx
