#include "strx/ShadowFileSystem.h"

#include "basq/Error.h"

namespace strx {

CShadowFileSystem::CShadowFileSystem(CVolumeShadowCopy* shadowCopy, basq::IFileSystem* fileSystem,
                                     const CPathToURIMapper* mapper)
    : m_shadowCopy(shadowCopy) {
  setFileSystem(basq::P<IBackupFileSystem>(new CBackupFileSystem(fileSystem, mapper)));
}

bool CShadowFileSystem::waitInitialized(int timeoutMillis) {
  if (!m_shadowCopy->waitCreateFinished(timeoutMillis)) return false;
  if (!m_shadowCopy->wasCreateSuccessful()) {
    basq::PC<basq::CError> error = m_shadowCopy->getCreateError();
    if (error) error->throwClone();
    throw basq::CError(u"Volume Shadow Copy: the snapshot set was not made.");
  }
  return true;
}

}  // namespace strx
