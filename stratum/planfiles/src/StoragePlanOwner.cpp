#include "strx/StoragePlanOwner.h"

#include "basq/Error.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanFiles.h"
#include "strx/RunList.h"

namespace strx {

CStoragePlanOwner ownerNamedBy(const IBackupPlanBase* planFile, const basq::String& planID) {
  CStoragePlanOwner owner;
  if (!planFile) return owner;
  owner.hasPlanFile = true;
  owner.planID = planFile->getID();
  owner.planName = planFile->getName();
  // IDs are compared as the plan directory compares them.
  owner.holder =
      owner.planID.equalsNoCase(planID) ? CStoragePlanOwner::Holder::thisPlan : CStoragePlanOwner::Holder::otherPlan;
  return owner;
}

CStoragePlanOwner findStoragePlanOwner(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache& keys,
                                       const basq::String& planID, bool planHasState) {
  constexpr bool kNoWarnings = false, kMayBeMissing = false;
  if (basq::P<IBackupPlan> plan = loadBackupPlanFromStorage(storage, keys, kNoWarnings, kMayBeMissing))
    return ownerNamedBy(plan.get(), planID);
  CStoragePlanOwner owner;
  basq::P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  basq::P<CRunList> runs = basq::castTo<CRunList>(op->getResult());
  if (!runs) throw basq::CCastError("none", "strx::CRunList");
  if (runs->getEntries().getCount() == 0) return owner;
  owner.holder = planHasState ? CStoragePlanOwner::Holder::thisPlan : CStoragePlanOwner::Holder::unnamedRuns;
  return owner;
}

CStoragePlanOwner findFileCopyStoragePlanOwner(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                               const basq::String& planID) {
  constexpr bool kNoWarnings = false, kMayBeMissing = false;
  const basq::P<IBackupPlan> plan =
      CFileCopyStorage::loadBackupPlanFromStorageFolder(fileSystem, folder, kNoWarnings, kMayBeMissing);
  return ownerNamedBy(plan.get(), planID);
}

basq::String storageOfAnotherPlanMessage(const CStoragePlanOwner& owner, const basq::String& shownStorage) {
  const basq::String what =
      owner.holder == CStoragePlanOwner::Holder::otherPlan
          ? "the backups of another plan, '" + owner.planName + "' (ID " + owner.planID + ")"
          : basq::String("backups that another plan made (runs that this plan did not make, from before storages "
                         "named their plan)");
  return "the storage '" + shownStorage + "' holds " + what +
         ", and one storage holds one plan's backups: back this plan up into a storage folder of its own, or run "
         "that plan with its own control folder";
}

basq::String shownStorageOf(const IBackupPlanBase& plan) {
  basq::PC<IBackupLocation> location = plan.getLocation();
  if (const auto* files = dynamic_cast<const CFileSystemBackupLocation*>(location.get())) {
    try {
      const basq::CURI folder = files->getBackupFolderURI();
      if (folder.isFileURI())
        return folder.toFilePath().toString();
    } catch (const basq::CError&) {
      // A folder whose drive is not here is named as the plan names it.
    }
  }
  return plan.getBackupLocationDescription();
}

}  // namespace strx
