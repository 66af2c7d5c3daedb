#include "strx/VolumeBasedURI.h"

#include "basq/Error.h"
#include "basq/Files.h"

namespace strx {

using basq::CURI;
using basq::String;
using WPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

// The path part alone, as a relative URI.
CURI pathOnly(const String& path) {
  CURI u;
  u.setPath(path);
  return u;
}

}  // namespace

CVolumeBasedURI::CVolumeBasedURI(const basq::CVolumeID& volumeID, const CURI& uri)
    : m_volumeID(volumeID), m_uri(uri.toNormalized()) {
  if (m_volumeID.isValid()) {
    if ((m_uri.hasScheme() && !m_uri.isFileURI()) || !m_uri.getHost().isEmpty() || m_uri.getPath().startsWith(u"/"))
      throw basq::CInvalidArgError("CVolumeBasedURI constructor",
                                   "relURIOnVolume must be relative if the volume ID is valid (volumeID: '" +
                                       m_volumeID.toString() + "', relURI: '" + m_uri.toString(true) + "'");
    if (m_uri.hasScheme()) m_uri = pathOnly(m_uri.getPath());
  }
  // A relative locator without a volume is kept: plan files hold such
  // destination paths, and refusing them would leave those plans unreadable.
}

CVolumeBasedURI CVolumeBasedURI::fromURI(const CURI& uri) {
  if (uri.isEmpty()) return CVolumeBasedURI();
  const CURI normal = uri.toNormalized();
  if (!normal.isFileURI() || !normal.getHost().isEmpty()) return CVolumeBasedURI(basq::CVolumeID(), normal);
  const WPath file = normal.toFilePath().toNormalized();
  WPath existing = file;
  while (!existing.isEmpty() && !basq::folderExists(existing)) existing = existing.getParent();
  const WPath root = existing.isEmpty() ? file.getRoot() : basq::getVolumeRootPath(existing);
  const basq::CVolumeID id = basq::COnDemandVolumeInfo::fromRoot(root)->getID();
  const WPath relative = file.toRelative(root);
  if (relative.isEmpty())
    throw basq::CError(u"Cannot make paths relative to each other because they do not have the same root.");
  String path = relative.toString() == u"." ? String() : relative.toString();
  path.replace(String("\\"), String("/"));
  return CVolumeBasedURI(id, pathOnly(path));
}

CURI CVolumeBasedURI::getURI() const {
  if (!m_volumeID.isValid()) return m_uri;
  try {
    basq::P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromID(m_volumeID);
    WPath root;
    if (!info->getMountPoints().isEmpty()) {
      root = info->getMountPoints()[0];
    } else {
      String device = info->getDevicePath();
      if (device.isEmpty() || device.last() != u'\\') device += u'\\';
      const WPath candidate = WPath(device, true);
      String relative = m_uri.getPath();
      relative.replace(String("/"), String("\\"));
      if (basq::folderExists(relative.isEmpty() ? candidate : candidate << relative)) root = candidate;
    }
    if (root.isEmpty()) throw basq::CError("Unable find volume '" + m_volumeID.toString() + "'.");
    return CURI(root, false) << m_uri;
  } catch (basq::CError& e) {
    e.addTrace(u"CVolumeBasedURI::getURI");
    throw;
  }
}

}  // namespace strx
