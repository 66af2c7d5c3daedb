#pragma once
// The process-wide object through which Windows is made to re-read the
// partition table of a disk.

#include "basq/Base.h"
#include "basq/String.h"

namespace slicer {

class CStorageManager : public basq::CBase {
 public:
  // Created on first use; safe from any thread.
  static basq::P<CStorageManager> get();

  // Needs write access to the disk ("\\.\PhysicalDriveN").
  void reloadPartitionTable(const basq::String& devicePath);

 protected:
  CStorageManager() = default;
  static basq::P<CStorageManager> createInstance();
  static void disposeGlobalInstance() {}
};

}  // namespace slicer
