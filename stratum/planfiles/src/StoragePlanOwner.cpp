#include "strx/StoragePlanOwner.h"

#include <algorithm>
#include <cstdio>

#include "basq/Error.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanFiles.h"
#include "strx/PlanSources.h"
#include "strx/RunList.h"

namespace strx {

namespace {

// The newest run's end, or its begin where it did not end; invalid for none.
basq::CTime lastRunOf(const CRunList& runs) {
  basq::P<CRunListEntry> newest;
  for (const basq::P<CRunListEntry>& run : runs.getEntries())
    if (!newest || run->getRunID() > newest->getRunID()) newest = run;
  if (!newest) return basq::CTime();
  for (const basq::CTime& t : {newest->getEndTime(), newest->getBeginTime(), newest->getLegacyStoreTime()})
    if (t.isValid()) return t;
  return basq::CTime();
}

basq::P<CRunList> listRuns(IReadOnlyBackupStorage* storage) {
  basq::P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  basq::P<CRunList> runs = basq::castTo<CRunList>(op->getResult());
  if (!runs) throw basq::CCastError("none", "strx::CRunList");
  return runs;
}

// "YYYY-MM-DD HH:MM" in local time.
basq::String localMinute(const basq::CTime& t) {
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", f.year, f.month, f.day, f.hour, f.minute);
  return basq::String(text);
}

basq::String folderList(const std::vector<basq::String>& folders) {
  basq::String list;
  for (const basq::String& folder : folders) list += (list.isEmpty() ? "'" : ", '") + folder + "'";
  return list;
}

}  // namespace

CStoragePlanOwner ownerNamedBy(const IBackupPlanBase* planFile, const basq::String& planID) {
  CStoragePlanOwner owner;
  if (!planFile) return owner;
  owner.hasPlanFile = true;
  owner.planID = planFile->getID();
  owner.planName = planFile->getName();
  // IDs are compared as the plan directory compares them.
  owner.holder =
      owner.planID.equalsNoCase(planID) ? CStoragePlanOwner::Holder::thisPlan : CStoragePlanOwner::Holder::otherPlan;
  if (const auto* filePlan = dynamic_cast<const IBackupPlan*>(planFile)) {
    basq::P<basq::ITEnum<basq::String>> folders = getBaseFolderPathStringsFromBackupPlan(filePlan);
    basq::String folder;
    while (folders && folders->next(folder)) owner.sourceFolders.push_back(folder);
  }
  return owner;
}

CStoragePlanOwner findStoragePlanOwner(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache& keys,
                                       const basq::String& planID, StateOfStorage state) {
  constexpr bool kNoWarnings = false, kMayBeMissing = false;
  const basq::P<IBackupPlan> plan = loadBackupPlanFromStorage(storage, keys, kNoWarnings, kMayBeMissing);
  CStoragePlanOwner owner = ownerNamedBy(plan.get(), planID);
  const basq::P<CRunList> runs = listRuns(storage);
  owner.lastRun = lastRunOf(*runs);
  if (plan || runs->getEntries().getCount() == 0) return owner;
  owner.holder =
      state == StateOfStorage::belongs ? CStoragePlanOwner::Holder::thisPlan : CStoragePlanOwner::Holder::unnamedRuns;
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
  basq::String what =
      owner.holder == CStoragePlanOwner::Holder::otherPlan
          ? "the backups of another plan" + (owner.planName.isEmpty() ? basq::String() : ", '" + owner.planName + "'") +
                " (ID " + owner.planID + ")"
          : basq::String("backups that another plan made (runs that this plan's state does not know, from before "
                         "storages named their plan)");
  if (!owner.sourceFolders.empty()) what += " of " + folderList(owner.sourceFolders);
  if (owner.lastRun.isValid()) what += ", last run " + localMinute(owner.lastRun);
  return "the storage '" + shownStorage + "' holds " + what +
         ", and one storage holds one plan's backups: back this plan up into a storage folder of its own";
}

bool backsUpTheSameFolders(const CStoragePlanOwner& owner, const std::vector<basq::String>& sources) {
  if (!owner.hasPlanFile || owner.sourceFolders.size() != sources.size()) return false;
  return std::all_of(sources.begin(), sources.end(), [&](const basq::String& source) {
    return std::any_of(owner.sourceFolders.begin(), owner.sourceFolders.end(),
                       [&](const basq::String& folder) { return folder.equalsNoCase(source); });
  });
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
