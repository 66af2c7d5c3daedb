#include "strx/ImageBackupGarbageCollector.h"

#include <set>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

const char kConstructor[] = "CImageBackupGarbageCollector constructor";

String num(int64_t v) { return basq::toString(v); }

// Revisions read their volume folders when first asked; an interrupted
// move into a newer revision is undone when that one loads, so the newer
// ones are read before any older one is looked at.
void loadNewestFirst(CImageBackupInfo& info) {
  auto& revisions = info.getRevisionInfos();
  for (size_t i = revisions.size(); i-- > 0;) revisions[i]->getVolumeInfos();
}

// IDs of the revision's volume folders that did not load (named like one,
// but no volume info): the collector never deletes them, nor their
// revision.
std::set<String> unloadedVolumeFolderIDs(CImageBackupRevisionInfo& revision, basq::IFileSystem* fs) {
  std::set<String> loaded, unloaded;
  for (const auto& v : revision.getVolumeInfos()) loaded.insert(v->getVolumeBackupFolderURI().getName());
  P<basq::IFolderContentsIterator> it = fs->getFolderContents(revision.getFolderURI());
  while (it->nextItem()) {
    P<basq::IFileInfoBase> item = it->getItemInfo();
    if (!item || item->getType() != basq::IFileInfoBase::typeFolder || loaded.count(it->getItemName())) continue;
    const String id = CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(it->getItemName());
    if (!id.isEmpty()) unloaded.insert(id);
  }
  return unloaded;
}

}  // namespace

CImageBackupGarbageCollector::CImageBackupGarbageCollector(basq::IFileSystem* fileSystem, int maxRevisions,
                                                           int desiredFullRevisions,
                                                           const basq::TArray<String>& planVolumeIDs)
    : m_fileSystem(fileSystem), m_maxRevisions(maxRevisions), m_desiredFullRevisions(desiredFullRevisions) {
  if (maxRevisions < 1)
    throw basq::CInvalidArgError(kConstructor, "maxRevisions must be >=1 (maxRevisions: " + num(maxRevisions) + ")");
  if (desiredFullRevisions < 1 && desiredFullRevisions != -1)
    throw basq::CInvalidArgError(kConstructor, "desiredFullRevisions must be >=1 or -1 (desiredFullRevisions: " +
                                                   num(desiredFullRevisions) + ")");
  if (desiredFullRevisions > maxRevisions)
    throw basq::CInvalidArgError(kConstructor, "desiredFullRevisions must be <=maxRevisions (desiredFullRevisions: " +
                                                   num(desiredFullRevisions) + ", maxRevisions: " + num(maxRevisions) +
                                                   ")");
  for (const String& id : planVolumeIDs) m_planVolumeIDs.set(id, true);
}

void CImageBackupGarbageCollector::garbageCollectBackup(const CURI& backupFolder) {
  {
    CImageBackupInfo info(m_fileSystem, backupFolder, true);
    basq::logInfo("Starting image backup garbage collection in '" + backupFolder.toString() +
                  "' (maxRevisions: " + num(m_maxRevisions) + ", desiredFull: " + num(m_desiredFullRevisions) + ").");
    basq::TArray<String> ids;
    info.getAllNonAutoAddedVolumeIDs(ids);
    basq::logInfo("Found " + num(int64_t(ids.size())) + " volumes in image backup.");
    for (const String& id : ids) garbageCollectVolume(backupFolder, info, id);
  }
  doSpecialGCForVolumesThatAreNotInThePlanAnymore(backupFolder);
  basq::logInfo("Finished garbage collecting image backup volumes.");
  {
    // Before the empty revisions: one that held only such a folder is one.
    CImageBackupInfo info(m_fileSystem, backupFolder, true);
    for (const auto& revision : info.getRevisionInfos())
      CImageBackupRevisionInfo::deleteAbandonedTempFolders(m_fileSystem, revision->getFolderURI());
  }
  deleteEmptyBackupRevisions(backupFolder);
  basq::logInfo("Finished image backup garbage collection.");
}

void CImageBackupGarbageCollector::garbageCollectVolume(const CURI& /*backupFolder*/, CImageBackupInfo& info,
                                                        const String& volumeID) {
  basq::logInfo("Starting garbage collection for volume '" + volumeID + "'.");
  loadNewestFirst(info);
  std::vector<P<CImageBackupRevisionVolumeInfo>> gathered;
  for (const auto& revision : info.getRevisionInfos())
    if (P<CImageBackupRevisionVolumeInfo> v = revision->findVolumeInfo(volumeID)) gathered.push_back(v);

  // The newest incomplete ones (a run in progress or interrupted) are never
  // candidates; an incomplete one older than a complete one is.
  std::vector<P<CImageBackupRevisionVolumeInfo>> list;
  bool passedComplete = false;
  for (size_t i = gathered.size(); i-- > 0;) {
    const P<CImageBackupRevisionVolumeInfo>& v = gathered[i];
    if (v->isComplete()) {
      passedComplete = true;
    } else if (!passedComplete) {
      continue;
    } else {
      basq::logWarning("Found incomplete volume revision ('" + v->getVolumeBackupFolderURI().toString() +
                       "') with at least one complete one following it.");
    }
    list.insert(list.begin(), v);
  }

  int64_t total = int64_t(list.size()), complete = 0, full = 0;
  for (const auto& v : list) {
    if (!v->isComplete()) continue;
    ++complete;
    if (v->getBackupType() == volumeBackupFull) ++full;
  }
  basq::logInfo("Found " + num(total) + " revisions for volume, " + num(complete) + " of them complete and " +
                num(full) + " of them complete and full.");

  const bool noWish = m_desiredFullRevisions == -1;
  for (const auto& v : list) {
    if (total <= m_maxRevisions && (noWish || full <= m_desiredFullRevisions)) break;
    if (v->isComplete()) {
      if (complete <= m_maxRevisions && (noWish || full <= m_desiredFullRevisions)) break;
      const bool isFull = v->getBackupType() == volumeBackupFull;
      // A full one kept for the wish does not stop the walk.
      if (isFull && !noWish && full <= m_desiredFullRevisions) continue;
      deleteVolumeRevision(*v);
      --total;
      --complete;
      if (isFull) --full;
    } else {
      deleteVolumeRevision(*v);
      --total;
    }
  }
  basq::logInfo("Finished garbage collection for volume '" + volumeID + "'.");
}

void CImageBackupGarbageCollector::doSpecialGCForVolumesThatAreNotInThePlanAnymore(const CURI& backupFolder) {
  CImageBackupInfo info(m_fileSystem, backupFolder, true);
  basq::TArray<String> ids;
  info.getAllNonAutoAddedVolumeIDs(ids);
  for (const String& id : ids)
    if (!m_planVolumeIDs.find(id)) doSpecialGCForVolumeThatIsNotInThePlanAnymore(info, backupFolder, id);
}

void CImageBackupGarbageCollector::doSpecialGCForVolumeThatIsNotInThePlanAnymore(CImageBackupInfo& info,
                                                                                 const CURI& /*backupFolder*/,
                                                                                 const String& volumeID) {
  basq::logInfo("Doing special garbage collection for volume that was removed from the plan: '" + volumeID + "'.");
  std::vector<P<CImageBackupRevisionVolumeInfo>> remembered;
  int finishedPassed = 0;
  auto& revisions = info.getRevisionInfos();
  for (size_t i = revisions.size(); i-- > 0;) {
    if (finishedPassed >= m_maxRevisions)
      if (P<CImageBackupRevisionVolumeInfo> v = revisions[i]->findVolumeInfo(volumeID)) remembered.push_back(v);
    if (revisions[i]->isFinished()) ++finishedPassed;
  }
  for (size_t i = remembered.size(); i-- > 0;) deleteVolumeRevision(*remembered[i]);
}

void CImageBackupGarbageCollector::deleteEmptyBackupRevisions(const CURI& backupFolder) {
  basq::logInfo("Beginning pruning empty backup revisions.");
  CImageBackupInfo info(m_fileSystem, backupFolder, true);
  auto& revisions = info.getRevisionInfos();
  // Everything older than the newest finished revision.
  size_t older = 0;
  for (size_t i = revisions.size(); i-- > 0;)
    if (revisions[i]->isFinished()) {
      older = i;
      break;
    }
  // A revision of auto-added volumes only can still hold the parent of an
  // older revision's child ("dm:" objects are chained like volumes): it
  // goes only once no older revision kept holds a reverse incremental of
  // one of its volumes. Oldest first, so that a chain of empty revisions
  // goes in one collection. Hash-file revisions are children of the base
  // disks alone, so none reads through another.
  const bool chained = !info.getBaseRevisionInfo();
  std::set<String> keptChildren;  // volume IDs an older kept revision may read through a newer one
  for (size_t i = 0; i < older; ++i) {
    const P<CImageBackupRevisionInfo>& revision = revisions[i];
    std::set<String> unloaded = unloadedVolumeFolderIDs(*revision, m_fileSystem);
    bool needed = revision->containsAnyNonAutoAddedVolumes() || !unloaded.empty();
    for (const auto& v : revision->getVolumeInfos())
      if (chained && keptChildren.count(v->getVolumeID())) needed = true;
    if (!needed) {
      basq::logInfo("Found empty backup revision: '" + revision->getFolderURI().toString() + "'. Deleting it.");
      deleteBackupRevision(*revision);
      continue;
    }
    if (!unloaded.empty() && !revision->containsAnyNonAutoAddedVolumes())
      basq::logWarning("Keeping backup revision '" + revision->getFolderURI().toString() +
                       "': it holds volume folders that cannot be read.");
    for (const auto& v : revision->getVolumeInfos())
      if (v->getBackupType() == volumeBackupReverseIncremental) keptChildren.insert(v->getVolumeID());
    keptChildren.insert(unloaded.begin(), unloaded.end());
  }
  basq::logInfo("Finished pruning empty backup revisions.");
}

void CImageBackupGarbageCollector::deleteBackupRevision(CImageBackupRevisionInfo& revision) {
  basq::logInfo("Deleting backup revision '" + revision.getFolderURI().toString() + "'");
  m_fileSystem->unlinkFolder(revision.getFolderURI());
}

void CImageBackupGarbageCollector::deleteVolumeRevision(CImageBackupRevisionVolumeInfo& volume) {
  const CURI folder = volume.getVolumeBackupFolderURI();
  basq::logInfo("Deleting volume revision '" + folder.toString() + "'");
  // Those first: once the folder is gone, the next reader would put one
  // of them into its place.
  CImageBackupRevisionInfo::deleteLeftPendingFolders(m_fileSystem, folder.getParent(), folder.getName());
  m_fileSystem->unlinkFolder(folder);
}

}  // namespace strx
