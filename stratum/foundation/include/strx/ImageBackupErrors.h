#pragma once
// Errors of the image backup.

#include "basq/URI.h"
#include "basq/Volume.h"
#include "strx/EngineErrors.h"

namespace strx {

class CSpaceExceededError : public CInterruptingError {
 public:
  explicit CSpaceExceededError(const basq::CProps& props = basq::CProps())
      : CInterruptingError("Storage space exceeded", backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 1; }
  BASQ_ERROR_CLONE(CSpaceExceededError)
};

class CImageBackupInaccessibleVolumeIgnoredError : public basq::CError {
 public:
  explicit CImageBackupInaccessibleVolumeIgnoredError(const basq::CProps& props = basq::CProps())
      : basq::CError("An image backup source volume was ignored because it is inaccessible.", backupErrorDomain(),
                     errorCode(), props) {}
  static int64_t errorCode() { return 4; }
  BASQ_ERROR_CLONE(CImageBackupInaccessibleVolumeIgnoredError)
};

class CImageBackupAllSourceVolumesInaccessibleError : public CInterruptingError {
 public:
  explicit CImageBackupAllSourceVolumesInaccessibleError(const basq::CProps& props = basq::CProps())
      : CInterruptingError(
            "The image backup cannot be performed because none of the source volumes are accessible at the moment.",
            backupErrorDomain(), errorCode(), props) {}
  static int64_t errorCode() { return 5; }
  BASQ_ERROR_CLONE(CImageBackupAllSourceVolumesInaccessibleError)
};

class CImageBackupVolumeTypeUnsupportedError : public basq::CError {
 public:
  explicit CImageBackupVolumeTypeUnsupportedError(const basq::CProps& props = basq::CProps())
      : basq::CError("Volume type unsupported for image backup.", backupErrorDomain(), errorCode(), props) {}
  // "volumeID" when the pointer names its volume by ID, else
  // "volumePointer"; then the given properties.
  CImageBackupVolumeTypeUnsupportedError(const basq::CVolumePointer& volume, const basq::CProps& props);
  static int64_t errorCode() { return 7; }
  BASQ_ERROR_CLONE(CImageBackupVolumeTypeUnsupportedError)
};

class CImageBackupInIntermediateStateError : public basq::CError {
 public:
  explicit CImageBackupInIntermediateStateError(const basq::CProps& props = basq::CProps())
      : basq::CError("Image backup is in an intermediate state.", backupErrorDomain(), errorCode(), props) {}
  // "backupFolderURI" names the folder; the cause is what made the state
  // impossible to resolve.
  explicit CImageBackupInIntermediateStateError(const basq::CURI& backupFolder, const basq::CError* cause = nullptr);
  static int64_t errorCode() { return 12; }
  BASQ_ERROR_CLONE(CImageBackupInIntermediateStateError)
};

class CSourceObjectTooBigError : public basq::CError {
 public:
  explicit CSourceObjectTooBigError(const basq::CProps& props = basq::CProps())
      : basq::CError("Source object exceeds maximum supported size.", backupErrorDomain(), errorCode(), props) {}
  // "objectID", "objectSize" and "maxObjectSize" (decimal), then the extra
  // properties.
  CSourceObjectTooBigError(const basq::String& objectID, int64_t objectSize, int64_t maxObjectSize,
                           const basq::CProps& extra = basq::CProps());
  basq::String getObjectID() const { return getProp(u"objectID"); }
  // -1 when the property is missing.
  int64_t getObjectSize() const;
  int64_t getMaxObjectSize() const;
  static int64_t errorCode() { return 14; }
  BASQ_ERROR_CLONE(CSourceObjectTooBigError)
};

}  // namespace strx
