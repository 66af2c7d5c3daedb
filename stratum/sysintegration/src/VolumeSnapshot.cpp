#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "basq/UniqueID.h"
#include "strx/VolumeShadowCopy.h"

namespace strx {

using basq::P;
using basq::String;

CVolumeSnapshot::CVolumeSnapshot(IAbortChecker*, bool persistent)
    : m_setID(basq::CUniqueID::newID().toString()), m_persistent(persistent) {}

CVolumeSnapshot::~CVolumeSnapshot() {
  if (m_made && m_fakeTearDownError)
    basq::logError(u"Volume Shadow Copy: error removing snapshot set " + m_setID + u" (fake error)");
}

bool CVolumeSnapshot::addInfo(const P<basq::COnDemandVolumeInfo>& info, bool optional, const String& what) {
  // Only a directory-backed volume has a live tree that can stand for its
  // snapshot; a disk or image cannot be frozen here.
  if (!info || info->getFolder().empty()) {
    if (optional) return false;
    throw basq::CError(u"Volume '" + what + u"' cannot be snapshotted.", u"vss", 1);
  }
  for (const basq::CVolumeID& known : m_volumes)
    if (known == info->getID()) return true;
  m_volumes.add(info->getID());
  for (const CWindowsPath& mount : info->getMountPoints()) m_roots.add(mount);
  return true;
}

bool CVolumeSnapshot::addVolume(const basq::CVolumeID& volume, bool optional) {
  if (m_made) throw basq::CBadStateError("CVolumeSnapshot::addVolume after make");
  P<basq::COnDemandVolumeInfo> info;
  try {
    info = basq::COnDemandVolumeInfo::fromID(volume);
  } catch (const basq::CError&) {
    if (!optional) throw;
    return false;
  }
  return addInfo(info, optional, volume.toString());
}

bool CVolumeSnapshot::tryAddVolumeByRoot(const CWindowsPath& root, bool optional, basq::CVolumeID* outID) {
  if (m_made) throw basq::CBadStateError("CVolumeSnapshot::tryAddVolumeByRoot after make");
  P<basq::COnDemandVolumeInfo> info;
  try {
    info = basq::COnDemandVolumeInfo::fromRoot(root);
  } catch (const basq::CError&) {
    if (!optional) throw;
    return false;
  }
  if (!addInfo(info, optional, root.toString())) return false;
  if (outID) *outID = info->getID();
  return true;
}

void CVolumeSnapshot::make(IAbortChecker* abortChecker) {
  if (m_made) throw basq::CBadStateError("CVolumeSnapshot::make called twice");
  if (m_fakeErrorsLeft > 0) {
    --m_fakeErrorsLeft;
    throw basq::CError(u"Volume Shadow Copy: creating the snapshot set failed (fake error).", u"vss", 2);
  }
  String reason;
  const basq::CTime start = basq::CTime::now();
  while (m_fakeTimeout || (basq::CTime::now() - start).toMillis() < m_fakeDelayMillis) {
    if (abortChecker && abortChecker->shouldAbort(&reason))
      throw basq::CError(u"Volume Shadow Copy: creating the snapshot set was given up: " + reason, u"vss", 3);
    basq::CThread::sleep(10);
  }
  if (abortChecker && abortChecker->shouldAbort(&reason))
    throw basq::CError(u"Volume Shadow Copy: creating the snapshot set was given up: " + reason, u"vss", 3);
  m_made = true;
}

CWindowsPath CVolumeSnapshot::tryGetShadowVolumeRootFromVolumeRoot(const CWindowsPath& volumeRoot) {
  if (!m_made) return CWindowsPath();
  for (const CWindowsPath& root : m_roots)
    if (root.toString().equalsNoCase(volumeRoot.toString())) return root;
  return CWindowsPath();
}

String CVolumeSnapshot::getShadowVolumeDevicePath(const basq::CVolumeID& volume) {
  for (const basq::CVolumeID& known : m_volumes)
    if (known == volume) return basq::COnDemandVolumeInfo::fromID(volume)->getDevicePath();
  throw basq::CInvalidArgError(u"CVolumeSnapshot::getShadowVolumeDevicePath",
                               u"Volume '" + volume.toString() + u"' is not in the snapshot set");
}

P<IVolumeSnapshot> CVolumeSnapshotFactory::createSnapshot(IAbortChecker* abortChecker, bool persistent) {
  return P<IVolumeSnapshot>(new CVolumeSnapshot(abortChecker, persistent));
}

}  // namespace strx
