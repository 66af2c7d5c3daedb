/*
 * Finds out whose backups a storage holds, so that one plan does not write over another's. The
 * plan file in the storage decides if there is one; otherwise a standard storage is judged by its
 * runs, the state that the caller passes in and the folders the runs backed up. The result also
 * carries the name, source folders and last run that the refusal message shows.
 */
#include "strx/StoragePlanOwner.h"

#include <algorithm>
#include <cstdio>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanFiles.h"
#include "strx/PlanSources.h"
#include "strx/RootFolderLoader.h"
#include "strx/RunList.h"

namespace strx {

namespace {

// The newest run's end, or its begin where it did not end; invalid for none.
basq::CTime lastRunOf(const CRunList& runs) {
  basq::P<CRunListEntry> newest;
  // The newest run is the one with the highest run ID, so the order of the list does not matter.
  for (const basq::P<CRunListEntry>& run : runs.getEntries())
    if (!newest || run->getRunID() > newest->getRunID()) newest = run;
  if (!newest) return basq::CTime();
  // The first valid time wins, in this order; the legacy store time serves runs that have neither
  // of the other two.
  for (const basq::CTime& t : {newest->getEndTime(), newest->getBeginTime(), newest->getLegacyStoreTime()})
    if (t.isValid()) return t;
  return basq::CTime();
}

basq::P<CRunList> listRuns(IReadOnlyBackupStorage* storage) {
  basq::P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  basq::P<CRunList> runs = basq::castTo<CRunList>(op->getResult());
  // A missing list must be an error here: taken as an empty one, it would make a storage full of
  // runs look unused.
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
  // Two folders A and B give 'A', 'B', each in single quotes.
  for (const basq::String& folder : folders) list += (list.isEmpty() ? "'" : ", '") + folder + "'";
  return list;
}

}  // namespace

CStoragePlanOwner ownerNamedBy(const IBackupPlanBase* planFile, const basq::String& planID) {
  CStoragePlanOwner owner;
  // Without a plan file the owner keeps its default values, and the caller decides what the runs
  // say.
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

CStoragePlanOwner findStoragePlanOwner(IReadOnlyBackupStorage* storage, const basq::TCryptBuffer<char>& password,
                                       const basq::String& planID, StateOfStorage state,
                                       const std::vector<basq::String>& freshPlanFolders) {
  constexpr bool kNoWarnings = false, kMayBeMissing = false;
  const basq::P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(password));
  const basq::P<IBackupPlan> plan = loadBackupPlanFromStorage(storage, *keys, kNoWarnings, kMayBeMissing);
  CStoragePlanOwner owner = ownerNamedBy(plan.get(), planID);
  const basq::P<CRunList> runs = listRuns(storage);
  owner.lastRun = lastRunOf(*runs);
  // A plan file settles the question, and without runs there is nothing to judge. The last run is
  // filled in before this return, so that it can appear in the message in either case.
  if (plan || runs->getEntries().getCount() == 0) return owner;
  // What the user knows of them: the folders their runs backed up.
  try {
    CRootFolderLoader roots(storage, keys.get(), basq::CTime());
    while (!roots.isFinished()) roots.work();
    for (const CBackupPath& root : roots.getRootFolders()) owner.sourceFolders.push_back(root.getPath());
  } catch (const CStreamFormatError& e) {
    // Run files that do not read name no folders; the runs are no one's.
    basq::logWarning(e, "Could not read which folders the storage's runs backed up.");
    // Folders read before the error are dropped as well. A partial list could match a plan's
    // folders by chance, while an empty one never does in sameFolders.
    owner.sourceFolders.clear();
  }
  // Matching folders count only if the plan has no state about a storage and the caller passed its
  // folders. So belongs gives thisPlan without a comparison, none with the same folders gives
  // thisPlan and sets the flag, and none with other folders or foreign gives unnamedRuns.
  owner.takenByItsFolders = state == StateOfStorage::none && !freshPlanFolders.empty() &&
                            sameFolders(owner.sourceFolders, freshPlanFolders);
  owner.holder = state == StateOfStorage::belongs || owner.takenByItsFolders ? CStoragePlanOwner::Holder::thisPlan
                                                                             : CStoragePlanOwner::Holder::unnamedRuns;
  return owner;
}

CStoragePlanOwner findFileCopyStoragePlanOwner(basq::IFileSystem* fileSystem, const basq::CURI& folder,
                                               const basq::String& planID) {
  constexpr bool kNoWarnings = false, kMayBeMissing = false;
  const basq::P<IBackupPlan> plan =
      CFileCopyStorage::loadBackupPlanFromStorageFolder(fileSystem, folder, kNoWarnings, kMayBeMissing);
  // Runs are not listed for file copy folders, so lastRun stays unset and the message leaves it
  // out.
  return ownerNamedBy(plan.get(), planID);
}

basq::String storageOfAnotherPlanMessage(const CStoragePlanOwner& owner, const basq::String& shownStorage) {
  // Meant for an owner that was refused: each holder except otherPlan gets the wording for unnamed
  // runs, even thisPlan.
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

bool sameFolders(const std::vector<basq::String>& a, const std::vector<basq::String>& b) {
  const auto within = [](const std::vector<basq::String>& some, const std::vector<basq::String>& all) {
    return std::all_of(some.begin(), some.end(), [&](const basq::String& folder) {
      return std::any_of(all.begin(), all.end(), [&](const basq::String& other) { return other.equalsNoCase(folder); });
    });
  };
  // Each list must contain the other, so order, case and repeats do not matter: A, a, B equals b,
  // A. Two empty lists are not the same, because knowing no folders proves nothing.
  return !a.empty() && within(a, b) && within(b, a);
}

bool backsUpTheSameFolders(const CStoragePlanOwner& owner, const std::vector<basq::String>& sources) {
  // Folders known only from runs do not count here; a plan file must have named them.
  return owner.hasPlanFile && sameFolders(owner.sourceFolders, sources);
}

basq::String shownStorageOf(const IBackupPlanBase& plan) {
  basq::PC<IBackupLocation> location = plan.getLocation();
  if (const auto* files = dynamic_cast<const CFileSystemBackupLocation*>(location.get())) {
    // Turning the folder into a path can fail, and the message must still be made. In that case,
    // as for locations that are not local files, the plan's own description is used.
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
