#pragma once
// Wraps a chest and repairs the access rights of its folder once, before
// the first operation that works on the folder's contents. A failed repair
// is tried again by the next such operation.

#include "strx/ImageBackupAccessor.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CPermissionFixingBackupChest : public basq::CBase, public virtual IBackupChest {
 public:
  explicit CPermissionFixingBackupChest(IBackupChest* inner);

  basq::P<IChestResources> beginReserveResources() const override { return m_inner->beginReserveResources(); }
  basq::P<IChestResources> syncReserveResources() const override { return m_inner->syncReserveResources(); }
  basq::PC<IBackupLocation> getLocation() const override { return m_inner->getLocation(); }
  basq::P<basq::IFileSystem> getFileSystem() const override { return m_inner->getFileSystem(); }
  BackupFormat getBackupFormat() const override;
  void detectAndFixChestProblems(IBackupPlanBase* plan) override;
  bool isAvailable(basq::P<IChestResources>* resources, CStorageLostError::ErrorCode* reason) const override;
  bool hasReasonableFreeSpace() const override;
  basq::P<IBackupStorage> createWritableStorageObject(const CNativePath& workFolder, basq::TFlags<int> flags) override;
  basq::P<IReadOnlyBackupStorage> createReadOnlyStorageObject() const override;
  basq::P<IFileCopyStorage> createFileCopyStorageObject(const basq::CURI& folder, BackupFormat format, bool flag,
                                                        const basq::String& password) const override;
  basq::P<CImageBackupAccessor> createImageBackupAccessor(BackupFormat format) const override;
  [[noreturn]] void throwStorageLostError(CStorageLostError::ErrorCode code, const basq::String& action,
                                          const basq::CError* cause) const override;

 protected:
  void fixPermissions(basq::P<IChestResources>& reservation) const;

 private:
  // The reservation taken for a repair, held until the operation returned;
  // empty when the permissions were fixed already.
  basq::P<IChestResources> repairFirst() const;

  const basq::P<IBackupChest> m_inner;
  mutable bool m_permissionsFixed = false;  // one thread at a time
};

}  // namespace strx
