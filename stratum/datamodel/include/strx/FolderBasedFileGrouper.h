#pragma once
// Hands out an ID-ordered enumeration of folder-based storage files one
// folder at a time; its position can be stored and resumed.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFolderBasedFileGrouper : public basq::CBase {
 public:
  explicit CFolderBasedFileGrouper(IFolderBasedFileEnum* fileEnum);
  // The enumerator must already stand where it stood when the state was stored.
  CFolderBasedFileGrouper(IFolderBasedFileEnum* fileEnum, basq::CDataInStream* state);
  CFolderBasedFileGrouper(const CFolderBasedFileGrouper& o) = default;
  CFolderBasedFileGrouper& operator=(const CFolderBasedFileGrouper& o) = default;
  ~CFolderBasedFileGrouper() override = default;

  // False when no folder is left.
  virtual bool nextFolder();

  const basq::String& getCurrEncryptedFolderPath() const { return m_currPath; }
  const basq::TDirtyArray<CFolderBasedFileDesc>& getCurrDescs() const { return m_currDescs; }
  basq::P<IFolderBasedFileEnum> getEnum() const { return m_enum; }

  void storeState(basq::CDataOutStream& out) const;

 private:
  basq::P<IFolderBasedFileEnum> m_enum;
  const CFolderBasedFileID* m_lookAheadID = nullptr;
  basq::CTime m_lookAheadStoreTime;
  basq::String m_currPath;
  basq::TDirtyArray<CFolderBasedFileDesc> m_currDescs;
};

}  // namespace strx
