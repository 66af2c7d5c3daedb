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
  // The URI is kept in normal form. With a valid volume ID it must be
  // relative to the volume's root: one with a host, another scheme than
  // "file" or a path from "/" is a CInvalidArgError.
  // A valid ID with a "file" URI of a relative path keeps the path alone.
  CVolumeBasedURI(const basq::CVolumeID& volumeID, const basq::CURI& uri);

  // A local path becomes its volume and the path below the volume's root;
  // a path that does not exist yet takes the volume of its nearest existing
  // folder. Network and cloud locations stay absolute.
  static CVolumeBasedURI fromURI(const basq::CURI& uri);
  // The location now, from wherever the volume is mounted; a volume without
  // a mount point is reached through its device path while the folder is
  // there. "Unable find volume" otherwise.
  basq::CURI getURI() const;

  const basq::CVolumeID& getVolumeID() const { return m_volumeID; }
  bool isEmpty() const { return !m_volumeID.isValid() && m_uri.isEmpty(); }
  basq::CURI getRelativeURIOnVolumeOrAbsoluteURI() const { return m_uri; }

  bool operator==(const CVolumeBasedURI& o) const { return m_volumeID == o.m_volumeID && m_uri == o.m_uri; }
  bool operator!=(const CVolumeBasedURI& o) const { return !(*this == o); }

 private:
  basq::CVolumeID m_volumeID;
  basq::CURI m_uri;
};

}  // namespace strx
