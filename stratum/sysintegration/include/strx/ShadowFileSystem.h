#pragma once
// The backup file system that reads a run's sources through its volume
// snapshot. Every operation first waits for the snapshot set; a set that
// could not be made fails them with the creating thread's error. A
// snapshot here is the live tree of its volume, so reads go to the same
// locators; nothing is ever written through this file system.

#include "basq/FileSystem.h"
#include "strx/BackupFileSystem.h"
#include "strx/FileSystemProxyBase.h"
#include "strx/PathToURIMapper.h"
#include "strx/VolumeShadowCopy.h"

namespace strx {

class CShadowFileSystem : public CFileSystemProxyBase {
 public:
  CShadowFileSystem(CVolumeShadowCopy* shadowCopy, basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper);

  // False while the set is being made (up to the time-out; -1 without
  // limit); the creating thread's error when it failed.
  bool waitInitialized(int timeoutMillis) override;

  const basq::P<CVolumeShadowCopy>& getShadowCopy() const { return m_shadowCopy; }

 private:
  basq::P<CVolumeShadowCopy> m_shadowCopy;
};

}  // namespace strx
