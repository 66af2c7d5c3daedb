#include "strx/VolumeIDManager.h"

#include "basq/Arithmetic.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "strx/EngineErrors.h"

namespace strx {

CVolumeIDManager::CVolumeIDManager(IBackupFileSystem* fileSystem) : m_fileSystem(fileSystem) {}

int64_t CVolumeIDManager::getPersistentVolumeID(int64_t temporaryVolumeID, const CBackupPath& path,
                                                bool queryFlag) {
  return getPersistentVolumeID(temporaryVolumeID, path, queryFlag, false);
}

int64_t CVolumeIDManager::getPersistentVolumeID(int64_t temporaryVolumeID, const CBackupPath& path, bool queryFlag,
                                                bool afterRecheck) {
  basq::CMutexLock lock(m_mutex);
  if (temporaryVolumeID == -1)
    throw basq::CError("INTERNAL ERROR: CVolumeIDManager::getPersistentVolumeID called with temporaryVolumeID=-1",
                       basq::String(), -1, basq::CProps{{u"pathOnVolume", path.getPath()}});
  if (m_checkPending) checkVolumes();

  if (const int64_t* found = m_temporaryToPersistent.find(temporaryVolumeID)) {
    const int64_t persistentID = *found;
    VolumeInfo& volume = m_volumes[persistentID];
    for (const CBackupPath& joint : volume.joints)
      if (isPathPrefix(joint, path)) return persistentID;
    volume.joints.add(getVolumeJointPath(path, queryFlag));
    return persistentID;
  }

  CBackupPath joint = getVolumeJointPath(path, queryFlag);
  if (findVolumeByJoint(joint) == -1) {
    // The next ID comes from the stored state; at its end it is damaged.
    const int64_t persistentID = m_nextPersistentID;
    m_nextPersistentID = basq::checkedAdd(m_nextPersistentID, 1, "The next persistent volume ID");
    VolumeInfo volume;
    volume.persistentVolumeID = persistentID;
    volume.joints.add(joint);
    m_volumes.set(persistentID, std::move(volume));
    m_temporaryToPersistent.set(temporaryVolumeID, persistentID);
    return persistentID;
  }

  // A known volume under a temporary ID we do not know. One recheck must
  // settle it; when the joint still will not answer with that ID the file
  // system contradicts itself, and asking again would only repeat.
  if (afterRecheck)
    throw basq::CError(
        "Cannot assign persistent volume ID to volume. The volume's known joint does not report the path's "
        "temporary volume ID even after rechecking all volumes.",
        basq::String(), -1,
        basq::CProps{{u"pathOnVolume", path.getPath()},
                     {u"joint", joint.getPath()},
                     {u"temporaryVolumeID", basq::toString(temporaryVolumeID)}});
  basq::logInfo("CVolumeIDManager: A volume has either changed its temporary ID or has become available for the "
                "first time in the session (path: '" +
                path.getPath() + "'). Rechecking all volumes.");
  checkVolumes();
  const int64_t newTemporaryID = m_fileSystem->tryGetTemporaryVolumeID(path, queryFlag);
  if (newTemporaryID == -1)
    throw basq::CError(
        "Cannot assign persistent volume ID to volume. The specified path has switched to changed to being on a "
        "volume that does not have a temporary ID.",
        basq::String(), -1, basq::CProps{{u"pathOnVolume", path.getPath()}});
  return getPersistentVolumeID(newTemporaryID, path, queryFlag, true);
}

CBackupPath CVolumeIDManager::getVolumeJointPath(const CBackupPath& path, bool queryFlag) const {
  const int64_t temporaryID = m_fileSystem->tryGetTemporaryVolumeID(path, queryFlag);
  if (temporaryID == -1)
    throw basq::CError("Cannot determine volume joint. The specified path is on a volume without an ID.",
                       basq::String(), -1, basq::CProps{{u"path", path.getPath()}});
  CBackupPath result = path;
  for (;;) {
    CBackupPath parent = result.getParent();
    if (parent.getPathType().getTypeID() == IBackupPathType::emptyPath) break;
    if (m_fileSystem->tryGetTemporaryVolumeID(parent, true) != temporaryID) break;
    result = parent;
  }
  return result;
}

int64_t CVolumeIDManager::findVolumeByJoint(const CBackupPath& joint) const {
  for (const auto& [id, volume] : m_volumes)
    for (const CBackupPath& j : volume.joints)
      if (j.getPath() == joint.getPath()) return id;
  return -1;
}

bool CVolumeIDManager::isPathPrefix(const CBackupPath& prefix, const CBackupPath& path) {
  const basq::String& p = prefix.getPath();
  const basq::String& s = path.getPath();
  if (!s.startsWith(p)) return false;
  if (s.length() == p.length()) return true;
  if (!p.isEmpty() && prefix.isPathSep(p[p.length() - 1])) return true;
  return path.isPathSep(s[p.length()]);
}

void CVolumeIDManager::checkVolumes() {
  basq::CMutexLock lock(m_mutex);
  m_checkPending = false;
  m_temporaryToPersistent.clear();
  basq::TList<CBackupPath> orphaned;
  for (auto it = m_volumes.begin(); it != m_volumes.end();) {
    VolumeInfo& volume = it->second;
    int64_t temporaryID = -1;
    bool consistent = true;
    for (const CBackupPath& joint : volume.joints) {
      int64_t id;
      try {
        id = m_fileSystem->tryGetTemporaryVolumeID(joint, true);
      } catch (const std::exception&) {
        continue;
      }
      if (id == -1 || (temporaryID != -1 && id != temporaryID)) {
        consistent = false;
        break;
      }
      temporaryID = id;
    }
    if (consistent) {
      if (temporaryID != -1) m_temporaryToPersistent.set(temporaryID, volume.persistentVolumeID);
      ++it;
    } else {
      orphaned.addAll(volume.joints);
      it = m_volumes.erase(it);
    }
  }
  if (!orphaned.isEmpty()) m_inconsistency = true;
  for (const CBackupPath& joint : orphaned) {
    int64_t id;
    try {
      id = m_fileSystem->tryGetTemporaryVolumeID(joint, true);
    } catch (const std::exception&) {
      id = -1;
    }
    if (id != -1) getPersistentVolumeID(id, joint, true);
  }
}

void CVolumeIDManager::clearInconsistency() {
  basq::CMutexLock lock(m_mutex);
  if (m_checkPending) checkVolumes();
  m_inconsistency = false;
}

bool CVolumeIDManager::hadInconsistency() {
  basq::CMutexLock lock(m_mutex);
  if (m_checkPending) checkVolumes();
  return m_inconsistency;
}

int CVolumeIDManager::getKnownVolumeCount() {
  basq::CMutexLock lock(m_mutex);
  return static_cast<int>(m_volumes.getCount());
}

void CVolumeIDManager::resetState(int64_t nextPersistentID) {
  m_temporaryToPersistent.clear();
  m_volumes.clear();
  m_inconsistency = false;
  m_checkPending = false;
  m_nextPersistentID = nextPersistentID;
}

void CVolumeIDManager::loadState(basq::CDataInStream& in) {
  basq::CMutexLock lock(m_mutex);
  const uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid volume ID manager state file version.", CStreamFormatError::unsupportedVersion);
  m_temporaryToPersistent.clear();
  m_volumes.clear();
  const int32_t volumeCount = in.readInt32();
  if (volumeCount < 0)
    throw CStreamFormatError("Invalid volume count in volume ID manager state.", CStreamFormatError::invalidContent);
  // Each volume takes at least its ID and joint count.
  in.requireRemaining(int64_t(volumeCount) * 12);
  for (int32_t v = 0; v < volumeCount; ++v) {
    VolumeInfo volume;
    volume.persistentVolumeID = in.readInt64();
    const int32_t jointCount = in.readInt32();
    if (jointCount < 0)
      throw CStreamFormatError("Invalid joint count in volume ID manager state.", CStreamFormatError::invalidContent);
    in.requireRemaining(int64_t(jointCount) * 4);
    for (int32_t j = 0; j < jointCount; ++j) volume.joints.add(CBackupPath(in.readString()));
    const int64_t id = volume.persistentVolumeID;
    m_volumes.set(id, std::move(volume));
  }
  m_inconsistency = in.readBool();
  m_nextPersistentID = in.readInt64();
  m_checkPending = true;
}

void CVolumeIDManager::storeState(basq::CDataOutStream& out) const {
  basq::CMutexLock lock(m_mutex);
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_volumes.getCount()));
  for (const auto& [id, volume] : m_volumes) {
    out.writeInt64(id);
    out.writeInt32(static_cast<int32_t>(volume.joints.getCount()));
    for (const CBackupPath& joint : volume.joints) out.writeString(joint.getPath());
  }
  out.writeBool(m_inconsistency);
  out.writeInt64(m_nextPersistentID);
}

void CVolumeIDManager::loadStateFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  basq::CMutexLock lock(m_mutex);
  basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(path));
  basq::CDataInStream in(file.get());
  loadState(in);
}

void CVolumeIDManager::storeStateFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path) const {
  basq::CMutexLock lock(m_mutex);
  basq::CStagedFileUpdate update(path, false, basq::TPathImpl<basq::CWindowsPathTraits>());
  basq::CDataOutStream out(update.getOutStream());
  storeState(out);
  update.finish(true);
}

}  // namespace strx
