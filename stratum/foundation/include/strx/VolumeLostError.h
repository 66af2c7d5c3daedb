#pragma once

#include <exception>

#include "strx/EngineErrors.h"

namespace strx {

// A source volume or its snapshot vanished while it was read.
class CVolumeLostError : public basq::CError {
 public:
  explicit CVolumeLostError(const basq::CProps& props = basq::CProps())
      : basq::CError("Volume lost", backupErrorDomain(), errorCode(), props) {}
  // "volumePointer" names the volume, then the given properties follow; a
  // cause that is no basq::CError is not kept.
  CVolumeLostError(const basq::CVolumePointer& volume, const std::exception* cause,
                   const basq::CProps& props = basq::CProps());
  static int64_t errorCode() { return 11; }
  BASQ_ERROR_CLONE(CVolumeLostError)
};

}  // namespace strx
