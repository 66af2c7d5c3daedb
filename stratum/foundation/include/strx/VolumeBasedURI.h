#pragma once
// A location given by a volume and a locator: relative to the volume's
// root when the volume ID is valid, absolute otherwise. It outlives drive
// letters: the volume is found again wherever it is mounted.

#include "basq/URI.h"
#include "basq/Volume.h"

namespace strx {

class CVolumeBasedURI {
 public:
  CVolumeBasedURI() = default;
  CVolumeBasedURI(const basq::CVolumeID& volumeID, const basq::CURI& uri) : m_volumeID(volumeID), m_uri(uri) {}

  const basq::CVolumeID& getVolumeID() const { return m_volumeID; }
  basq::CURI getRelativeURIOnVolumeOrAbsoluteURI() const { return m_uri; }

  bool operator==(const CVolumeBasedURI& o) const { return m_volumeID == o.m_volumeID && m_uri == o.m_uri; }
  bool operator!=(const CVolumeBasedURI& o) const { return !(*this == o); }

 private:
  basq::CVolumeID m_volumeID;
  basq::CURI m_uri;
};

}  // namespace strx
