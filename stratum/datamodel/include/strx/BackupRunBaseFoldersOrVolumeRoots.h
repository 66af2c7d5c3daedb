#pragma once
// The base folders one file backup run covers (or, from state of earlier
// versions, the roots of the backed-up volumes).

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CBackupRunBaseFoldersOrVolumeRoots : public basq::CBase {
 public:
  CBackupRunBaseFoldersOrVolumeRoots() = default;
  CBackupRunBaseFoldersOrVolumeRoots(const CBackupRunBaseFoldersOrVolumeRoots& o) = default;
  CBackupRunBaseFoldersOrVolumeRoots& operator=(const CBackupRunBaseFoldersOrVolumeRoots& o) = default;

  basq::TArray<basq::String>& getFolders() { return m_folders; }
  const basq::TArray<basq::String>& getFolders() const { return m_folders; }
  bool getLegacyVolumeRoots() const { return m_legacyVolumeRoots; }

  // A refused stream leaves the record as it was.
  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;
  void loadLegacyData(basq::CDataInStream& in);

 private:
  basq::TArray<basq::String> m_folders;
  bool m_legacyVolumeRoots = false;
};

}  // namespace strx
