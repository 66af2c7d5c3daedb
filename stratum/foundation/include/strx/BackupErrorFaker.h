#pragma once
// A test hook that makes a backup fail (or stop) at chosen moments; any of
// its calls may throw. No backup needs one.

#include <cstdint>

#include "basq/Base.h"

namespace strx {

class IBackupErrorFaker : public virtual basq::IBase {
 public:
  // When a plan's ready check begins.
  virtual void onCheckReadyBegin() {}
  // During the last activation step.
  virtual void onActivateFinalize() {}
  // Before a volume backup writer handles a block of that many bytes.
  virtual void onBeforeWriteVolumeData(int32_t bytes) { (void)bytes; }
};

}  // namespace strx
