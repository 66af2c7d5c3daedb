#include "strx/VolumeBasedURI.h"

#include "basq/Error.h"

namespace strx {

CVolumeBasedURI::CVolumeBasedURI(const basq::CVolumeID& volumeID, const basq::CURI& uri)
    : m_volumeID(volumeID), m_uri(uri.toNormalized()) {
  if (!m_volumeID.isValid()) return;
  if ((m_uri.hasScheme() && !m_uri.isFileURI()) || !m_uri.getHost().isEmpty() || m_uri.getPath().startsWith(u"/"))
    throw basq::CInvalidArgError("CVolumeBasedURI constructor",
                                 "relURIOnVolume must be relative if the volume ID is valid (volumeID: '" +
                                     m_volumeID.toString() + "', relURI: '" + uri.toString(true) + "'");
}

}  // namespace strx
