#pragma once
// A verifier of a storage: works in bounded steps, tells its progress and
// stores and loads its state, so that a verification resumes after a stop.

#include "basq/Base.h"
#include "basq/Stream.h"
#include "strx/BackupStatus.h"

namespace strx {

class IBackupVerifier : public virtual basq::IBase {
 public:
  virtual void work() = 0;
  virtual bool isFinished() = 0;
  virtual CBackupStatus getStatus() = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
  virtual void loadState(basq::CDataInStream& in) = 0;
};

}  // namespace strx
