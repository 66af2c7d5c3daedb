#include "strx/ImageBackupErrors.h"

namespace strx {

namespace {
basq::CProps volumeProps(const basq::CVolumePointer& volume, const basq::CProps& props) {
  basq::CProps all;
  if (volume.hasID()) all.set(u"volumeID", volume.getID().toString());
  else all.set(u"volumePointer", volume.toString());
  for (const auto& [key, value] : props) all.set(key, value);
  return all;
}

int64_t numberProp(const basq::CError& e, const char16_t* key) {
  const basq::String text = e.getProp(key);
  return text.isEmpty() ? -1 : basq::parseInt64(text);
}
}  // namespace

CImageBackupVolumeTypeUnsupportedError::CImageBackupVolumeTypeUnsupportedError(const basq::CVolumePointer& volume,
                                                                               const basq::CProps& props)
    : CImageBackupVolumeTypeUnsupportedError(volumeProps(volume, props)) {}

CImageBackupInIntermediateStateError::CImageBackupInIntermediateStateError(const basq::CURI& backupFolder,
                                                                           const basq::CError* cause)
    : basq::CError("Image backup is in an intermediate state.", backupErrorDomain(), errorCode(),
                   basq::CProps{{u"backupFolderURI", backupFolder.toString()}}, cause) {}

CSourceObjectTooBigError::CSourceObjectTooBigError(const basq::String& objectID, int64_t objectSize,
                                                   int64_t maxObjectSize, const basq::CProps& extra)
    : CSourceObjectTooBigError([&] {
        basq::CProps all{{u"objectID", objectID},
                         {u"objectSize", basq::toString(objectSize)},
                         {u"maxObjectSize", basq::toString(maxObjectSize)}};
        for (const auto& [key, value] : extra) all.set(key, value);
        return all;
      }()) {}

int64_t CSourceObjectTooBigError::getObjectSize() const { return numberProp(*this, u"objectSize"); }
int64_t CSourceObjectTooBigError::getMaxObjectSize() const { return numberProp(*this, u"maxObjectSize"); }

}  // namespace strx
