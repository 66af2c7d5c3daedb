#include "strx/FileSystemBackupLocation.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ErrorConversions.h"

namespace strx {

using basq::CMutexLock;
using basq::String;

namespace {

void checkSubFolderName(const String& name) {
  if (name.isEmpty()) return;  // the empty location
  if (name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\'))
    throw basq::CBadPathError("The backup folder name must be one plain name", name);
}

basq::CURI appendName(const basq::CURI& folder, const String& name) {
  basq::CURI out = folder;
  String p = folder.getPath();
  if (!p.endsWith(u"/")) p += u'/';
  out.setPath(p + name);
  return out;
}

}  // namespace

CFileSystemBackupLocation::CFileSystemBackupLocation(const String& subFolderName,
                                                     const CVolumeBasedURI& dynamicParentFolderURI,
                                                     const basq::CURI& staticParentFolderURI)
    : m_subFolderName(subFolderName),
      m_dynamicParentFolderURI(dynamicParentFolderURI),
      m_staticParentFolderURI(staticParentFolderURI) {
  checkSubFolderName(subFolderName);
}

CFileSystemBackupLocation::CFileSystemBackupLocation(const CFileSystemBackupLocation& o) : basq::CBase(o) {
  CMutexLock lock(o.m_lock);
  m_subFolderName = o.m_subFolderName;
  m_dynamicParentFolderURI = o.m_dynamicParentFolderURI;
  m_staticParentFolderURI = o.m_staticParentFolderURI;
}

CFileSystemBackupLocation& CFileSystemBackupLocation::operator=(const CFileSystemBackupLocation& o) {
  if (this == &o) return *this;
  CFileSystemBackupLocation copy(o);
  CMutexLock lock(m_lock);
  m_subFolderName = copy.m_subFolderName;
  m_dynamicParentFolderURI = copy.m_dynamicParentFolderURI;
  m_staticParentFolderURI = copy.m_staticParentFolderURI;
  return *this;
}

String CFileSystemBackupLocation::getSubFolderName() const {
  CMutexLock lock(m_lock);
  return m_subFolderName;
}

basq::CURI CFileSystemBackupLocation::getStaticParentFolderURI() const {
  CMutexLock lock(m_lock);
  return m_staticParentFolderURI;
}

CVolumeBasedURI CFileSystemBackupLocation::getDynamicParentFolderURI() const {
  CMutexLock lock(m_lock);
  return m_dynamicParentFolderURI;
}

basq::CURI CFileSystemBackupLocation::getBackupFolderURI() const {
  CMutexLock lock(m_lock);
  return appendName(m_staticParentFolderURI, m_subFolderName);
}

bool CFileSystemBackupLocation::tryUpdateParentFolderLocked() {
  const basq::CVolumeID& volume = m_dynamicParentFolderURI.getVolumeID();
  basq::CURI onVolume = m_dynamicParentFolderURI.getRelativeURIOnVolumeOrAbsoluteURI();
  if (!volume.isValid()) {
    if (!onVolume.isEmpty()) m_staticParentFolderURI = onVolume;
    return true;
  }
  try {
    basq::CWindowsPath root = basq::COnDemandVolumeInfo::fromID(volume)->getUserFriendliestMountPoint();
    basq::CWindowsPath relative(onVolume.getPath().replaced(u"/", u"\\"));
    // The relative part stays below the root: no root of its own, no climb.
    if (relative.isAbsolute() || relative.getRootLength() > 0)
      throw basq::CBadPathError("The folder on the volume is not relative", relative.toString());
    for (const String& c : relative.getComponents())
      if (c == u"..") throw basq::CBadPathError("The folder on the volume climbs above its root", relative.toString());
    m_staticParentFolderURI = basq::CURI(root << relative, false);
  } catch (const basq::CError& e) {
    basq::logWarning(e, u"Keeping the last known parent folder of the backup location");
  }
  return true;
}

bool CFileSystemBackupLocation::tryUpdateParentFolder() {
  CMutexLock lock(m_lock);
  return tryUpdateParentFolderLocked();
}

void CFileSystemBackupLocation::updateParentFolder(basq::IFileSystem* fileSystem) {
  CMutexLock lock(m_lock);
  if (tryUpdateParentFolderLocked()) return;
  basq::CProps props{{u"subFolderName", m_subFolderName},
                     {u"parent-volumeID", m_dynamicParentFolderURI.getVolumeID().toString()},
                     {u"parent-pathOnVolume", m_dynamicParentFolderURI.getRelativeURIOnVolumeOrAbsoluteURI().toString()},
                     {u"parent-cachedStaticPath", m_staticParentFolderURI.toString()}};
  basq::CURI folder = appendName(m_staticParentFolderURI, m_subFolderName);
  throwLocalStorageLostError(fileSystem, CStorageLostError::storageUnavailable, folder,
                             u"CFileSystemBackupLocation::updateParentFolder", nullptr, props);
}

bool CFileSystemBackupLocation::isEqual(IBackupLocation* other) const {
  auto* o = dynamic_cast<CFileSystemBackupLocation*>(other);
  if (!o) return false;
  if (o == this) return true;
  CFileSystemBackupLocation copy(*o);
  CMutexLock lock(m_lock);
  return m_subFolderName == copy.m_subFolderName && m_dynamicParentFolderURI == copy.m_dynamicParentFolderURI &&
         m_staticParentFolderURI == copy.m_staticParentFolderURI;
}

String CFileSystemBackupLocation::getDescription() const { return getBackupFolderURI().toString(true); }

String CFileSystemBackupLocation::getLocationIDString() const {
  CMutexLock lock(m_lock);
  return m_dynamicParentFolderURI.getVolumeID().toString() + u"|" +
         m_dynamicParentFolderURI.getRelativeURIOnVolumeOrAbsoluteURI().toString() + u"|" + m_subFolderName;
}

basq::P<IBackupLocation> CFileSystemBackupLocation::cloneLocation() const {
  return basq::P<IBackupLocation>(new CFileSystemBackupLocation(*this));
}

}  // namespace strx
