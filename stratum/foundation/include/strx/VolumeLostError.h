#pragma once

#include "strx/EngineErrors.h"

namespace strx {

// A source volume or its snapshot vanished while it was read.
class CVolumeLostError : public basq::CError {
 public:
  explicit CVolumeLostError(const basq::CProps& props = basq::CProps())
      : basq::CError("Volume lost", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 11; }
  BASQ_ERROR_CLONE(CVolumeLostError)
};

}  // namespace strx
