#pragma once
// The engine's own error classes. None adds a field: all an error knows is in
// the message, domain, code, properties and cause of basq::CError, so an
// error that travelled as plain data can be rebuilt with its class
// (createErrorWithBestType).

#include <cstdint>

#include "basq/Error.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "basq/Volume.h"

namespace strx {

class CBadSectorInfo;

// Domain of the engine's backup errors, each told apart by its code.
inline const char* backupErrorDomain() { return "basqbck"; }

// An error that interrupts a backup run. A cause's domain and code are also
// kept as properties, so that they survive where the cause does not.
class CInterruptingError : public basq::CError {
 public:
  CInterruptingError();
  CInterruptingError(const basq::String& message, const basq::String& domain, int64_t code,
                     const basq::CProps& props = basq::CProps(), const basq::CError* cause = nullptr);
  static const char* causeCodeDomainName() { return "cause.domain"; }
  static const char* causeErrorCode() { return "cause.errorcode"; }
  // The properties with the cause's domain and code added (unchanged without a cause).
  static basq::CProps addCauseProps(const basq::CProps& props, const basq::CError* cause);
  BASQ_ERROR_CLONE(CInterruptingError)
};

class CStorageLostError : public CInterruptingError {
 public:
  enum ErrorCode : int32_t { storageUnavailable = 1, storageSpeedLimitExceeded = 2 };
  // "path" holds the path's text unless the path is empty.
  CStorageLostError(const basq::TPathImpl<basq::CWindowsPathTraits>& path, ErrorCode code,
                    const basq::CProps& props = basq::CProps(), const basq::CError* cause = nullptr);
  // "uri" holds the locator's text unless the locator is empty.
  CStorageLostError(const basq::CURI& uri, ErrorCode code, const basq::CProps& props = basq::CProps(),
                    const basq::CError* cause = nullptr);
  static const char* errorCodeDomain() { return "STORLOST"; }
  static const char* message() { return "The backup storage cannot be accessed at the moment."; }
  BASQ_ERROR_CLONE(CStorageLostError)

 private:
  CStorageLostError(const basq::String& key, const basq::String& location, ErrorCode code,
                    const basq::CProps& props, const basq::CError* cause);
};

// A persistent object refuses stored data.
class CStreamFormatError : public basq::CError {
 public:
  enum errorCode : int32_t { invalidContent = 0, unsupportedVersion = 1 };
  CStreamFormatError(basq::String message, errorCode code, const basq::CProps& props = basq::CProps(),
                     const basq::CError* cause = nullptr);
  static const char* errorCodeDomain() { return "streamformat"; }
  BASQ_ERROR_CLONE(CStreamFormatError)
};

class CTimeoutError : public basq::CError {
 public:
  CTimeoutError() : CTimeoutError(basq::String()) {}
  explicit CTimeoutError(const basq::String& message, const basq::CProps& props = basq::CProps(),
                         const basq::CError* cause = nullptr);
  static const char* errorDomain() { return "TIMEOUT"; }
  BASQ_ERROR_CLONE(CTimeoutError)
};

// An error a server reported; told apart by its class alone.
class CServerError : public basq::CError {
 public:
  CServerError() = default;
  CServerError(const basq::String& message, const basq::String& domain, int64_t code,
               const basq::CProps& props = basq::CProps(), const basq::CError* cause = nullptr)
      : basq::CError(message, domain, code, props, cause) {}
  BASQ_ERROR_CLONE(CServerError)
};

class CVolumeBadSectorsError : public basq::CError {
 public:
  explicit CVolumeBadSectorsError(const basq::CProps& props = basq::CProps());
  CVolumeBadSectorsError(const basq::String& volumeID, const basq::String& volumeLabel,
                         const basq::String& volumeMountPoint, const CBadSectorInfo& badSectors);
  static int64_t errorCode() { return 10; }
  static const char* volumeIDParam() { return "volumeID"; }
  static const char* volumeLabelParam() { return "volumeLabel"; }
  static const char* volumeMountPointParam() { return "volumeMountPoint"; }
  static const char* knownBadSectorsParam() { return "knownBadSectors"; }
  static const char* unknownBadSectorsParam() { return "unknownBadSectors"; }
  static const char* undeterminedBadSectorsParam() { return "undeterminedBadSectors"; }

  basq::String getVolumeID() const { return getProp(volumeIDParam()); }
  basq::String getVolumeLabel() const { return getProp(volumeLabelParam()); }
  basq::String getVolumeMountPoint() const { return getProp(volumeMountPointParam()); }
  int64_t getKnownBadSectors() const { return getIntParam(knownBadSectorsParam()); }
  int64_t getUnknownBadSectors() const { return getIntParam(unknownBadSectorsParam()); }
  int64_t getUndeterminedBadSectors() const { return getIntParam(undeterminedBadSectorsParam()); }
  BASQ_ERROR_CLONE(CVolumeBadSectorsError)

 private:
  // 0 when the property is absent or not a decimal number.
  int64_t getIntParam(const char* name) const;
};

class CVolumeSnapshotError : public basq::CError {
 public:
  enum ErrorCode : int32_t {
    maxSnapshotsReached = 0,
    snapshotInProgress = 1,
    insufficientStorage = 2,
    creationAborted = 3,
  };
  CVolumeSnapshotError(ErrorCode code, const basq::CProps& props);
  CVolumeSnapshotError(ErrorCode code, const basq::CProps& props, uint32_t hresult);
  static const char* errorCodeDomain() { return "sysshot"; }
  static basq::String getMessageFromErrorCode(int64_t code);
  static basq::CProps addWindowsHRESULTParam(const basq::CProps& props, uint32_t hresult);
  // All bits set when "hresult" is absent or unreadable.
  static uint32_t getWindowsHRESULT(const basq::CProps& props);
  uint32_t getWindowsHRESULT() const { return getWindowsHRESULT(getProps()); }
  static basq::CProps addErrorVolumeIDParam(const basq::CProps& props, const basq::CVolumeID& volumeID);
  // The empty volume ID when "volumeID" is absent or unreadable.
  static basq::CVolumeID getErrorVolumeID(const basq::CProps& props);
  basq::CVolumeID getErrorVolumeID() const { return getErrorVolumeID(getProps()); }
  BASQ_ERROR_CLONE(CVolumeSnapshotError)
};

class CImageRestoreCannotOpenDestDiskError : public basq::CError {
 public:
  explicit CImageRestoreCannotOpenDestDiskError(const basq::CProps& props = basq::CProps());
  CImageRestoreCannotOpenDestDiskError(const basq::String& diskPath, const basq::CProps& props);
  static int64_t errorCode() { return 8; }
  BASQ_ERROR_CLONE(CImageRestoreCannotOpenDestDiskError)
};

// Rebuilds an error that travelled as plain data into the most specific
// engine class its domain and code name; anything else comes back as a
// plain basq::CError with everything unchanged. Never fails.
basq::P<basq::CError> createErrorWithBestType(const basq::String& message, const basq::String& domain,
                                              int64_t code, const basq::CProps& props,
                                              const basq::CError* cause);

}  // namespace strx
