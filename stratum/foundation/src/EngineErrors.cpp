#include "strx/VolumeLostError.h"
#include "strx/EngineErrors.h"

#include "strx/BadSectorInfo.h"

namespace strx {

using basq::CError;
using basq::CProps;
using basq::String;

CInterruptingError::CInterruptingError() : CInterruptingError(String(), String(), -1) {}

CInterruptingError::CInterruptingError(const String& message, const String& domain, int64_t code,
                                       const CProps& props, const CError* cause)
    : CError(message, domain, code, addCauseProps(props, cause), cause) {}

CProps CInterruptingError::addCauseProps(const CProps& props, const CError* cause) {
  if (!cause) return props;
  CProps p = props;
  p.set(causeCodeDomainName(), cause->getDomain());
  p.set(causeErrorCode(), basq::toString(cause->getCode()));
  return p;
}

namespace {
// The key first (left out for an empty value when asked), then the rest.
CProps withLeadingProp(const String& key, const String& value, const CProps& rest, bool skipEmpty) {
  CProps p;
  if (!skipEmpty || !value.isEmpty()) p.set(key, value);
  return p.merge(rest);
}
}  // namespace

CStorageLostError::CStorageLostError(const basq::TPathImpl<basq::CWindowsPathTraits>& path, ErrorCode code,
                                     const CProps& props, const CError* cause)
    : CStorageLostError("path", path.toString(), code, props, cause) {}

CStorageLostError::CStorageLostError(const basq::CURI& uri, ErrorCode code, const CProps& props,
                                     const CError* cause)
    : CStorageLostError("uri", uri.isEmpty() ? String() : uri.toString(true), code, props, cause) {}

CStorageLostError::CStorageLostError(const String& key, const String& location, ErrorCode code,
                                     const CProps& props, const CError* cause)
    : CInterruptingError(message(), errorCodeDomain(), code, withLeadingProp(key, location, props, true), cause) {}

CStreamFormatError::CStreamFormatError(String message, errorCode code, const CProps& props, const CError* cause)
    : CError(message, errorCodeDomain(), code, props, cause) {}

CTimeoutError::CTimeoutError(const String& message, const CProps& props, const CError* cause)
    : CError(message, errorDomain(), 1, props, cause) {}

namespace {
const char* const kBadSectorsMessage = "Bad sectors on volume";
}

CVolumeBadSectorsError::CVolumeBadSectorsError(const CProps& props)
    : CError(kBadSectorsMessage, backupErrorDomain(), errorCode(), props) {}

CVolumeBadSectorsError::CVolumeBadSectorsError(const String& volumeID, const String& volumeLabel,
                                               const String& volumeMountPoint, const CBadSectorInfo& badSectors)
    : CError(kBadSectorsMessage, backupErrorDomain(), errorCode(),
             CProps{{volumeIDParam(), volumeID},
                    {volumeLabelParam(), volumeLabel},
                    {volumeMountPointParam(), volumeMountPoint},
                    {knownBadSectorsParam(), basq::toString(badSectors.getKnownCount())},
                    {unknownBadSectorsParam(), basq::toString(badSectors.getUnknownCount())},
                    {undeterminedBadSectorsParam(), basq::toString(badSectors.getUndeterminedCount())}}) {}

int64_t CVolumeBadSectorsError::getIntParam(const char* name) const {
  try {
    return basq::parseInt64(getProp(name));
  } catch (const CError&) {
    return 0;
  }
}

CVolumeSnapshotError::CVolumeSnapshotError(ErrorCode code, const CProps& props)
    : CError(getMessageFromErrorCode(code), errorCodeDomain(), code, props) {}

CVolumeSnapshotError::CVolumeSnapshotError(ErrorCode code, const CProps& props, uint32_t hresult)
    : CVolumeSnapshotError(code, addWindowsHRESULTParam(props, hresult)) {}

String CVolumeSnapshotError::getMessageFromErrorCode(int64_t code) {
  switch (code) {
    case maxSnapshotsReached:
      return "Maximum number of volume snapshots reached.";
    case snapshotInProgress:
      return "Another volume snapshot is currently being created.";
    case insufficientStorage:
      return "Not enough free space for creating volume snapshot.";
    case creationAborted:
      return "Volume snapshot creation was aborted.";
    default:
      return "Unspecified volume snapshot error (" + basq::toString(code) + ")";
  }
}

CProps CVolumeSnapshotError::addWindowsHRESULTParam(const CProps& props, uint32_t hresult) {
  CProps p = props;
  p.set("hresult", "0x" + basq::toHexString(hresult));
  return p;
}

uint32_t CVolumeSnapshotError::getWindowsHRESULT(const CProps& props) {
  String text = props.get("hresult");
  if (text.startsWith("0x")) text = text.substr(2);
  if (text.isEmpty()) return 0xFFFFFFFFu;
  try {
    return static_cast<uint32_t>(basq::parseHexInt64(text));
  } catch (const CError&) {
    return 0xFFFFFFFFu;
  }
}

CProps CVolumeSnapshotError::addErrorVolumeIDParam(const CProps& props, const basq::CVolumeID& volumeID) {
  CProps p = props;
  p.set("volumeID", volumeID.toString());
  return p;
}

basq::CVolumeID CVolumeSnapshotError::getErrorVolumeID(const CProps& props) {
  try {
    return basq::CVolumeID::fromString(props.get("volumeID"));
  } catch (const CError&) {
    return basq::CVolumeID();
  }
}

CImageRestoreCannotOpenDestDiskError::CImageRestoreCannotOpenDestDiskError(const CProps& props)
    : CError("Cannot open destination disk for image backup restore", backupErrorDomain(), errorCode(), props) {}

CImageRestoreCannotOpenDestDiskError::CImageRestoreCannotOpenDestDiskError(const String& diskPath,
                                                                           const CProps& props)
    : CImageRestoreCannotOpenDestDiskError(withLeadingProp("diskPath", diskPath, props, false)) {}

}  // namespace strx

namespace strx {

namespace {
basq::CProps volumeLostProps(const basq::CVolumePointer& volume, const basq::CProps& props) {
  basq::CProps all;
  all.set(u"volumePointer", volume.toString());
  for (const auto& [key, value] : props) all.set(key, value);
  return all;
}
}  // namespace

CVolumeLostError::CVolumeLostError(const basq::CVolumePointer& volume, const std::exception* cause,
                                   const basq::CProps& props)
    : basq::CError("Volume lost", backupErrorDomain(), errorCode(), volumeLostProps(volume, props),
                   dynamic_cast<const basq::CError*>(cause)) {}

}  // namespace strx
