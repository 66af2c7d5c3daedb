#pragma once
// Folder-based storage files in ID order, with a position that can be stored.

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"

namespace strx {

class CFolderBasedFileID;

class IFolderBasedFileEnum : public virtual basq::IBase {
 public:
  virtual bool next() = 0;
  // Valid until the next move.
  virtual const CFolderBasedFileID& getCurrFileID() = 0;
  virtual basq::CTime getCurrFileStoreTime() = 0;
  virtual void storeState(basq::CDataOutStream& out) = 0;
};

}  // namespace strx
