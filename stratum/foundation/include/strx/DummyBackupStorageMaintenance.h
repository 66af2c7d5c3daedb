#pragma once
// The maintenance of a storage that needs none: nothing to do, finished at
// once, an empty state.

#include "basq/Base.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CDummyBackupStorageMaintenance : public basq::CBase, public virtual IBackupStorageMaintenance {
 public:
  void work() override {}
  bool isFinished() override { return true; }
  void storeState(basq::CDataOutStream&) override {}
};

}  // namespace strx
