#include "strx/PermissionFixingBackupChest.h"

#include "strx/StorageLocations.h"

namespace strx {

using basq::P;

CPermissionFixingBackupChest::CPermissionFixingBackupChest(IBackupChest* inner) : m_inner(inner) {}

void CPermissionFixingBackupChest::fixPermissions(P<IChestResources>& reservation) const {
  try {
    reservation = m_inner->syncReserveResources();
    basq::PC<IBackupLocation> location = m_inner->getLocation();
    forceGrantAccessToBackupLocation_Meta(location);
    forceGrantAccessToBackupLocation_Storage(location);
    m_permissionsFixed = true;
  } catch (basq::CError& e) {
    e.addTrace("CPermissionFixingBackupChest::fixPermissions");
    throw;
  }
}

P<IChestResources> CPermissionFixingBackupChest::repairFirst() const {
  P<IChestResources> reservation;
  if (!m_permissionsFixed) fixPermissions(reservation);
  return reservation;
}

BackupFormat CPermissionFixingBackupChest::getBackupFormat() const {
  P<IChestResources> held = repairFirst();
  return m_inner->getBackupFormat();
}

void CPermissionFixingBackupChest::detectAndFixChestProblems(IBackupPlanBase* plan) {
  P<IChestResources> held = repairFirst();
  m_inner->detectAndFixChestProblems(plan);
}

bool CPermissionFixingBackupChest::isAvailable(P<IChestResources>* resources,
                                               CStorageLostError::ErrorCode* reason) const {
  P<IChestResources> held;
  try {
    held = repairFirst();
  } catch (const basq::CError&) {
    // The answer is the inner chest's either way; the next operation repairs again.
  }
  return m_inner->isAvailable(resources, reason);
}

bool CPermissionFixingBackupChest::hasReasonableFreeSpace() const {
  P<IChestResources> held = repairFirst();
  return m_inner->hasReasonableFreeSpace();
}

P<IBackupStorage> CPermissionFixingBackupChest::createWritableStorageObject(const CNativePath& workFolder,
                                                                            basq::TFlags<int> flags) {
  P<IChestResources> held = repairFirst();
  return m_inner->createWritableStorageObject(workFolder, flags);
}

P<IReadOnlyBackupStorage> CPermissionFixingBackupChest::createReadOnlyStorageObject() const {
  P<IChestResources> held = repairFirst();
  return m_inner->createReadOnlyStorageObject();
}

P<IFileCopyStorage> CPermissionFixingBackupChest::createFileCopyStorageObject(const basq::CURI& folder,
                                                                              BackupFormat format, bool flag,
                                                                              const basq::String& password) const {
  P<IChestResources> held = repairFirst();
  return m_inner->createFileCopyStorageObject(folder, format, flag, password);
}

P<CImageBackupAccessor> CPermissionFixingBackupChest::createImageBackupAccessor(BackupFormat format) const {
  P<IChestResources> held = repairFirst();
  return m_inner->createImageBackupAccessor(format);
}

void CPermissionFixingBackupChest::throwStorageLostError(CStorageLostError::ErrorCode code, const basq::String& action,
                                                        const basq::CError* cause) const {
  m_inner->throwStorageLostError(code, action, cause);
  throw basq::CError("Internal error: the chest did not throw its storage-lost error.");
}

}  // namespace strx
