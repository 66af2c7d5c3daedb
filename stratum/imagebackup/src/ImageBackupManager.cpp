/*
 * Creates revision folders, puts volumes into them and marks the revision finished at the end. The
 * order of calls is createNewRevision, then addVolumeToRevision for each volume, then
 * finalizeRevision with the volumes that were really backed up. For VMDK formats the newest
 * revision holds the full disk, so adding a volume often moves that disk forward and leaves a
 * child disk in its old place. For the grist format the data lives in a shared base folder and a
 * revision gets its child disk only on finalizing. State is kept on disk as marker files and
 * folder names, and the order of renames and marker changes decides what the next reader finds
 * after an interruption.
 */
#include "strx/ImageBackupManager.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "diskform/VMDKDisk.h"
#include "grist/GristDisk.h"
#include "strx/GristHashFiles.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupInfo.h"
#include "strx/VolumeBackuper.h"
#include "strx/VolumeRevisionPlanner.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;
using basq::toString;

namespace {

String quoted(const CURI& uri) { return "'" + uri.toString() + "'"; }

basq::CError internal(const String& message, const basq::CProps& props = basq::CProps()) {
  return basq::CError(message, String(), -1, props);
}

// Truncating replaces earlier content, and an empty text leaves an empty file. The stream is
// closed before returning because the file's folder may be renamed soon after.
void writeUTF8File(basq::IFileSystem* fs, const CURI& uri, const std::string& text) {
  P<basq::IIOStream> s =
      fs->createStream(uri, basq::IIOStream::accessReadWrite,
                       basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagCreate | basq::IIOStream::flagTruncate));
  if (!text.empty()) s->write(text.data(), static_cast<int64_t>(text.size()));
  s->close();
}

// Removes a temporary folder on an error after it was named; nothing is
// left at its path once it was moved on.
class CTempFolderGuard {
 public:
  CTempFolderGuard(basq::IFileSystem* fs, const CURI& folder) : m_fs(fs), m_folder(folder) {}
  // Runs during unwinding too, where an escaping exception would end the process, so a failed
  // removal is only logged.
  ~CTempFolderGuard() {
    if (m_done) return;
    try {
      if (m_fs->folderExists(m_folder)) m_fs->unlinkFolder(m_folder);
    } catch (const std::exception& e) {
      basq::logError(e, "Error removing temporary image backup folder " + quoted(m_folder) + ".");
    }
  }
  void done() { m_done = true; }

 private:
  basq::IFileSystem* m_fs;
  CURI m_folder;
  bool m_done = false;
};

}  // namespace

// Reports a named point of progress to the hooks. Most names stand right after a change on disk,
// such as "rev.fullMoved" between the two renames of addReverseIncremental.
void CImageBackupManager::step(const char* name) const { stepReached(m_hooks, name); }

CImageBackupManager::CImageBackupManager(basq::IFileSystem* fileSystem, const CURI& backupFolder, BackupFormat format,
                                         const String& password, basq::P<IRunHooks> hooks)
    : m_fileSystem(fileSystem),
      m_backupFolder(backupFolder.toNormalized()),
      m_format(format),
      m_password(password),
      m_hooks(std::move(hooks)) {}

// Returns a folder name that reads back as later than the newest revision. Revisions are sorted by
// that time, so a name at or before the newest would file the new revision among the old ones. If
// the newest is named 02:30:00 and the clock has been set back to 02:10:00, the search starts at
// 02:30:01. The name is parsed back instead of comparing t itself, since two different moments can
// share one local name.
String CImageBackupManager::makeRevisionFolderName(basq::CTime now, const CImageBackupRevisionInfo* newest) {
  String name = CImageBackupInfo::makeRevisionFolderNameForCreation(now);
  if (!newest) return name;
  const basq::CTime after = newest->getStartTime();
  if (CImageBackupRevisionInfo::parseRevisionFolderName(name) > after) return name;
  // Local names repeat after a fall-back; step on from the newest until a
  // name reads back later than it (at most the repeated stretch).
  basq::CTime t = after + basq::CTimeSpan::fromSeconds(1);
  // Four hours, chosen well above the hour that a daylight-saving fall-back repeats.
  for (int i = 0; i < 4 * 3600; ++i, t = t + basq::CTimeSpan::fromSeconds(1)) {
    name = CImageBackupInfo::makeRevisionFolderNameForCreation(t);
    if (CImageBackupRevisionInfo::parseRevisionFolderName(name) > after) {
      basq::logWarning("The clock reads " + CImageBackupInfo::makeRevisionFolderNameForCreation(now) +
                       ", at or before the newest image backup revision; naming the new revision '" + name + "'.");
      return name;
    }
  }
  throw internal("Internal error: could not name a new image backup revision after the newest one (" +
                 newest->getFolderURI().toString() + ").");
}

CURI CImageBackupManager::createNewRevision() {
  if (m_format == backupFormatImageGrist) m_fileSystem->ensureFolderExists(m_backupFolder << "base", 511);
  // Start times and the finished state are enough here, so the volume folders are not loaded.
  CImageBackupInfo info(m_fileSystem, m_backupFolder, false);
  P<CImageBackupRevisionInfo> newest = info.getNewestRevisionInfo();
  // The previous revision must have gone through finalizeRevision. readVolumeChain skips
  // unfinished revisions, so a volume moved into one would be absent from the chain of the next.
  if (newest && !newest->isFinished())
    throw internal(
        "Internal error: tried to create a new revision for an image backup that has an unfinished revision "
        "(backup folder: '" +
        m_backupFolder.toString() + "')");
  CURI folder;
  // createFolder itself decides whether the name is free, which leaves no gap between a check and
  // the creation. Only "already exists" leads to another try; other errors end the call.
  for (;;) {
    folder = m_backupFolder << makeRevisionFolderName(basq::CTime::now(), newest.get());
    try {
      m_fileSystem->createFolder(folder, 511);
      break;
    } catch (const basq::CError& e) {
      if (!basq::isFileOrFolderAlreadyExistsError(e)) throw;
    }
    // Revision folder names change with the clock's second.
    basq::CThread::sleep(1000);
  }
  if (!m_fileSystem->folderExists(folder))
    throw basq::CFileSystemError(basq::CFileSystemError::notFound, internal("Could not create a new revision folder for the image backup.",
                                             basq::CProps{{u"uri", folder.toString()}}));
  return folder;
}

// Both VMDK formats share one path. The grist path ignores compressNewFull and accepts no
// maxReverseIncrementals other than -1.
CURI CImageBackupManager::addVolumeToRevision(const CURI& revisionFolder, IImageBackupSourceVolume* volume,
                                              int32_t maxReverseIncrementals, bool compressNewFull) {
  switch (m_format) {
    case backupFormatImage:
    case backupFormatImageVDKE:
      return addVolumeToRevision_VMDK_VDKE(revisionFolder, volume, maxReverseIncrementals, compressNewFull);
    case backupFormatImageGrist:
      return addVolumeToRevision_Grist(revisionFolder, volume, maxReverseIncrementals, compressNewFull);
    default:
      throw internal("Internal error: unexpected backup format in CImageBackupManager::addVolumeToRevision: " +
                     toString(static_cast<int>(m_format)));
  }
}

String CImageBackupManager::getParentDiskRelPath(const CURI& childDisk, const CURI& parentDisk) {
  String childRoot, parentRoot;
  std::vector<String> c, p;
  childDisk.toNormalized().getParent().splitPathIntoRootAndComponents(childRoot, c);
  parentDisk.toNormalized().splitPathIntoRootAndComponents(parentRoot, p);
  // No relative path leads from one root to another.
  if (childRoot != parentRoot)
    throw internal("Internal error: parent disk is not on the same root as its child",
                   basq::CProps{{u"childURI", childDisk.toString()}, {u"parentURI", parentDisk.toString()}});
  // c holds the child's folders without its file name, p ends with the parent's file name. The
  // "common + 1" bound keeps that file name out of the shared part, so the result always ends in
  // it.
  size_t common = 0;
  while (common < c.size() && common + 1 < p.size() && c[common] == p[common]) ++common;
  String out;
  for (size_t i = common; i < c.size(); ++i) out += u"../";
  for (size_t i = common; i < p.size(); ++i) {
    out += p[i];
    if (i + 1 < p.size()) out += u"/";
  }
  return out;
}

// The virtual disk is created from a minimum size and can be larger than the volume, so the exact
// volume size and sector size are recorded as extra values. They reach the file only through
// storeDescriptor.
void CImageBackupManager::updateNewDiskDescriptor(diskform::CVMDKDisk* disk, IImageBackupSourceVolume* volume) {
  disk->getDescriptor()->setValue(u"basq_size", toString(volume->getVolumeSize()), diskform::CVMDKDescriptor::kQuoted,
                                  diskform::CVMDKDescriptor::kAtEnd);
  disk->getDescriptor()->setValue(u"basq_blockSize", toString(volume->getVolumeLogicalSectorSize()),
                                  diskform::CVMDKDescriptor::kQuoted, diskform::CVMDKDescriptor::kAtEnd);
  disk->storeDescriptor();
}

// Collects the volume's history for planVolumeRevision. Each link pushed to newestFirst has its
// volume info pushed to infos in the same step, so the plan's indexes are valid for both lists.
// The returned chain refers to infos by reference, so the caller must keep infos alive and
// unchanged while the chain is in use.
CVolumeChain CImageBackupManager::readVolumeChain(IImageBackupSourceVolume* volume, int32_t maxReverseIncrementals,
                                                  VolumeInfos& infos) {
  CVolumeChain chain;
  chain.volumeID = volume->getID();
  // Converted the way a new disk's size would be, so that it can be compared with getSizeBytes of
  // the existing disk.
  chain.wantedDiskSize = diskform::CVMDKDisk::getVirtualDiskSizeBytesFromMinSizeBytes(volume->getVolumeSize());
  chain.maxReverseIncrementals = maxReverseIncrementals;
  {
    CImageBackupInfo info(m_fileSystem, m_backupFolder, true);
    auto& revisions = info.getRevisionInfos();
    for (int i = int(revisions.size()) - 1; i >= 0; --i) {
      // This also passes over the revision being filled right now, which has no finished file
      // until finalizeRevision writes it.
      if (!revisions[i]->isFinished()) continue;
      P<CImageBackupRevisionVolumeInfo> v = revisions[i]->findVolumeInfo(chain.volumeID);
      if (!v) continue;
      infos.push_back(v);
      chain.newestFirst.push_back({v->getBackupType(), v->isComplete(), v->getVolumeBackupFolderURI().toString()});
    }
  }
  const String diskName = CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  // Opening the disk is put off until the planner asks, as many plans don't depend on its size.
  // The call needs at least one entry in infos. A missing file and a failed open both give -1, so
  // a damaged latest disk doesn't stop the backup here.
  chain.latestDiskSize = [this, &infos, diskName]() -> int64_t {
    const CURI latestDisk = infos.front()->getVolumeBackupFolderURI() << diskName;
    if (!m_fileSystem->fileExists(latestDisk)) {
      basq::logError("Main disk file of latest full volume revision does not exist. Treating as if size has changed.");
      return -1;
    }
    try {
      P<diskform::CVMDKDisk> d =
          new diskform::CVMDKDisk(m_fileSystem, latestDisk, basq::IIOStream::accessRead, m_password,
                                  diskform::CVMDKDisk::kDefaultCompressionLevel, diskform::CVMDKDisk::kOwnCache,
                                  diskform::CVMDKDisk::kOpenParentItself, m_backupFolder);
      return d->getSizeBytes();
    } catch (const basq::CError& e) {
      basq::logError(e,
                     "Error retrieving the size of the latest full volume virtual disk. Treating as if size has "
                     "changed.");
      return -1;
    }
  };
  return chain;
}

// Carries out the plan for one volume and returns its folder in the new revision. The disk comes
// first, then the auto-added flag, then the readme. The complete marker is not set here but in
// finalizeRevision, once the data has been written.
CURI CImageBackupManager::addVolumeToRevision_VMDK_VDKE(const CURI& revisionFolder, IImageBackupSourceVolume* volume,
                                                        int32_t maxReverseIncrementals, bool compressNewFull) {
  const String id = volume->getID();
  const bool autoAdded = volume->getAutoAdded();
  // The garbage collector treats a revision with nothing but auto-added volumes as empty. Disk
  // meta without the flag would keep such a revision alive.
  if (CImageBackupDiskMetaSourceVolume::isDiskMetaID(id) && !autoAdded)
    throw basq::CInvalidArgError("CImageBackupManager::addVolumeToRevision",
                                 "source volume is disk meta, but bAutoAdded is false.");
  // Declared before the chain is built because the chain's size callback reads it during planning.
  VolumeInfos infos;
  const CVolumeRevisionPlan plan = planVolumeRevision(readVolumeChain(volume, maxReverseIncrementals, infos));
  const P<CImageBackupRevisionVolumeInfo> latest = plan.latest >= 0 ? infos[size_t(plan.latest)] : nullptr;
  const P<CImageBackupRevisionVolumeInfo> secondLatest =
      plan.secondLatest >= 0 ? infos[size_t(plan.secondLatest)] : nullptr;
  // Only the name is made here; the folder appears through a move or a rename.
  const CURI newFolder =
      CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(revisionFolder, volume->getFriendlyNameForPathComponent(), id);

  // moveLatestToRevision can decline, which turns the plan into a new full disk. It declines
  // before touching the folders, so newFolder is still free for addNewFull.
  bool newFull = plan.action == CVolumeRevisionPlan::newFull;
  if (plan.action == CVolumeRevisionPlan::moveLatest)
    newFull = !moveLatestToRevision(id, *latest, plan.updateDependent ? secondLatest.get() : nullptr, newFolder);
  else if (plan.action == CVolumeRevisionPlan::reverseIncremental)
    addReverseIncremental(volume, *latest, newFolder);
  if (newFull) addNewFull(revisionFolder, volume, compressNewFull, latest.get(), newFolder);

  // The flag is written in both cases because a moved folder brings along the one it had. A volume
  // that was once auto-added and has since joined the plan must lose it, or the collector would
  // not count it as a volume of its own.
  if (autoAdded) {
    basq::logInfo("Setting 'auto-added' flag file.");
    m_fileSystem->ensureFileExists(newFolder << CImageBackupRevisionVolumeInfo::getAutoAddedFileName());
  } else {
    basq::logInfo("Clearing 'auto-added' flag file.");
    m_fileSystem->deleteFile(newFolder << CImageBackupRevisionVolumeInfo::getAutoAddedFileName(), true);
  }
  basq::logInfo("Done creating volume revision (folder: " + quoted(newFolder) + "). Creating 'How to access' file.");
  // The text describes plain VMDK files, so other formats and auto-added volumes go without it. A
  // backup is complete without the readme, so an error here is only logged.
  if (m_format == backupFormatImage && !CImageBackupDiskMetaSourceVolume::isDiskMetaID(id) && !autoAdded) {
    try {
      writeReadme(newFolder);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error writing 'how to open' file. Ignoring.");
    }
  }
  return newFolder;
}

// Moves the never completed full disk into the new revision as it is. If an older disk depends on
// it, that disk's parent reference is rewritten to follow. Returns false, with nothing moved, when
// the dependent disk turns out to have another parent.
bool CImageBackupManager::moveLatestToRevision(const String& id, const CImageBackupRevisionVolumeInfo& latest,
                                               CImageBackupRevisionVolumeInfo* dependent, const CURI& newFolder) {
  const String diskName = CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  const CURI latestFolder = latest.getVolumeBackupFolderURI();
  basq::logInfo("Moving previous backup of '" + id + "' to new revision folder (source: " + quoted(latestFolder) +
                ", dest: " + quoted(newFolder) + ").");
  if (!dependent) {
    basq::logInfo("No dependent revision needs to be updated. So, just moving the folder.");
    moveVolumeRevisionFolderWithFallback(latestFolder, newFolder);
    step("move.done");
    return true;
  }
  const CURI dependentDisk = dependent->getVolumeBackupFolderURI() << diskName;
  const CURI latestDisk = (latestFolder << diskName).toNormalized();
  // Opened before the move, while its parent can still be found at the recorded path, and kept
  // open so that the reference can be rewritten right after it.
  P<diskform::CVMDKDisk> d =
      new diskform::CVMDKDisk(m_fileSystem, dependentDisk, basq::IIOStream::accessReadWrite, m_password,
                              diskform::CVMDKDisk::kDefaultCompressionLevel, diskform::CVMDKDisk::kOwnCache,
                              diskform::CVMDKDisk::kOpenParentItself, m_backupFolder);
  const CURI parent = d->getParentDiskMainURI().toNormalized();
  // Rewriting the reference of a disk that belongs to another parent would tie its blocks to the
  // wrong data. The check therefore comes before the move.
  if (parent != latestDisk) {
    basq::logError("Second latest revision does NOT reference the latest revision as its parent (expected: '" +
                   latestDisk.toString() + "', actual: '" + parent.toString() +
                   "'). This should not happen. Aborting current action and creating independent full backup "
                   "instead.");
    return false;
  }
  // Worked out ahead of the move because it can throw; failing between the move and the rewrite
  // would leave the dependent disk without its parent.
  const String relative = getParentDiskRelPath(dependentDisk, newFolder << diskName);
  basq::logInfo("Moving folder, then updating the parent reference of the second latest revision " +
                quoted(dependent->getVolumeBackupFolderURI()) + " to '" + relative + "'.");
  moveVolumeRevisionFolderWithFallback(latestFolder, newFolder);
  step("move.done");
  // From the move until this call the dependent disk names a folder that is no longer there.
  d->changeParentRelPath(relative);
  return true;
}

// Turns the latest full disk into the base of a new child and moves it into the new revision. With
// a full disk in r1 and a new revision r2, the child is built in a temporary folder inside r1, the
// full disk moves from r1 to r2, and the temporary folder takes over the old name in r1.
// Afterwards r1 reads through "../../r2/...", and the coming backup writes to the disk in r2.
void CImageBackupManager::addReverseIncremental(IImageBackupSourceVolume* volume,
                                                const CImageBackupRevisionVolumeInfo& latest, const CURI& newFolder) {
  basq::logInfo("Creating new reverse incremental revision for volume '" + volume->getID() + "'.");
  const String diskName = CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  const CURI latestFolder = latest.getVolumeBackupFolderURI();
  // An earlier add of this volume that ended before it moved anything
  // left its temporary folder; beside ours, a reader could put that one
  // into place.
  CImageBackupRevisionInfo::deleteLeftPendingFolders(m_fileSystem, latestFolder.getParent(), latestFolder.getName());
  // Created beside the folder it will replace, so the last rename stays within one revision and
  // the relative path to the parent is the same from either name.
  const CURI temp = m_fileSystem->createUniqueFolderName(latestFolder.getParent(), u"tmp");
  CTempFolderGuard guard(m_fileSystem, temp);
  // The name it is to take: should the process end between the two
  // renames below, the revision's next reader puts it into place.
  writeUTF8File(m_fileSystem, temp << getPendingNameFileName(), latestFolder.getName().toUTF8());
  m_fileSystem->ensureFileExists(temp << CImageBackupRevisionVolumeInfo::getBackupTypeReverseIncrementalFileName());
  // The child takes over the old revision's place and so its state as well: a flag that the full
  // disk lacks is not invented for the child.
  for (const String& marker : {CImageBackupRevisionVolumeInfo::getStateCompleteFileName(),
                               CImageBackupRevisionVolumeInfo::getAutoAddedFileName()})
    if (m_fileSystem->fileExists(latestFolder << marker)) m_fileSystem->ensureFileExists(temp << marker);
  // The full disk is opened where it lies now, while the child records where it will lie after the
  // move.
  createChildDisk(volume, latestFolder << diskName, temp << diskName, newFolder << diskName);
  step("rev.tmpDone");
  // If this move fails, the full disk has kept its place or been put back by the fallback's undo,
  // and the guard removes the temporary folder.
  moveVolumeRevisionFolderWithFallback(latestFolder, newFolder);
  step("rev.fullMoved");
  // At this point the old revision has no folder for the volume. If the child cannot take the
  // place, the full disk is moved back so that the old revision is whole again.
  try {
    moveVolumeRevisionFolderWithFallback(temp, latestFolder);
  } catch (const basq::CError& e) {
    basq::logError(e,
                   "Serious error while creating new reverse incremental revision. Could not rename temp "
                   "revision to make it the previous revision (tempFolder: '" +
                       temp.toString() + "', destFolder: '" + latestFolder.toString() +
                       "'. Trying to restore the original full revision.");
    try {
      moveVolumeRevisionFolderWithFallback(newFolder, latestFolder);
    } catch (const basq::CError& e2) {
      basq::logError(e2,
                     "Unable to restore original state. The full revision will remain renamed to the current "
                     "date.");
    }
    // Thrown on whether or not the full disk could be moved back, since the volume has not been
    // added to the new revision either way.
    throw;
  }
  step("rev.tempMoved");
  // The pending name came along inside the renamed folder and has served its purpose now that the
  // folder bears that name.
  m_fileSystem->deleteFile(latestFolder << getPendingNameFileName(), true);
  try {
    // The full disk is about to receive new data, so it must not count as complete until
    // finalizeRevision sets the marker again. That is why a failure to delete it ends the call and
    // is not just logged.
    m_fileSystem->deleteFile(newFolder << CImageBackupRevisionVolumeInfo::getStateCompleteFileName(), true);
  } catch (const basq::CError& e) {
    basq::logError(e,
                   "Error deleting 'Complete' file of moved full revision after creating reverse incremental "
                   "revision (moved full rev: '" +
                       newFolder.toString() + "')");
    throw;
  }
  step("rev.completeDeleted");
  guard.done();
}

// Creates the child disk for addReverseIncremental. It follows the full disk's compression,
// whatever was asked for new full disks, and records the full disk's content ID as that of its
// parent.
void CImageBackupManager::createChildDisk(IImageBackupSourceVolume* volume, const CURI& fullDisk, const CURI& childDisk,
                                          const CURI& fullDiskAfterMove) {
  const String parentRelPath = getParentDiskRelPath(childDisk, fullDiskAfterMove);
  uint32_t contentID = 0;
  bool compressed = false;
  {
    // The inner scope lets go of the full disk before the method returns, as the caller renames
    // its folder next.
    P<diskform::CVMDKDisk> full = new diskform::CVMDKDisk(
        m_fileSystem, fullDisk, basq::IIOStream::accessRead, m_password, diskform::CVMDKDisk::kDefaultCompressionLevel,
        diskform::CVMDKDisk::kOwnCache, diskform::CVMDKDisk::kOpenParentItself, m_backupFolder);
    contentID = full->getDescriptor()->getContentID();
    compressed = full->getCompressed();
  }
  P<diskform::CVMDKDisk> child = diskform::CVMDKDisk::create(m_fileSystem, childDisk,
                                                             {.minSizeBytes = volume->getVolumeSize(),
                                                              .password = m_password,
                                                              .compressed = compressed,
                                                              .parentRelPath = parentRelPath,
                                                              .parentContentID = contentID,
                                                              .containingFolder = m_backupFolder});
  // The new child has no data of its own yet and reads the same as its parent, so it carries the
  // same content ID.
  child->getDescriptor()->setContentID(contentID);
  updateNewDiskDescriptor(child.get(), volume);
}

// Builds the disk and its type marker in a temporary folder and renames it at the end, so
// newFolder never shows up with half a disk in it. On an error before the rename the guard removes
// the temporary folder.
void CImageBackupManager::addNewFull(const CURI& revisionFolder, IImageBackupSourceVolume* volume, bool compressed,
                                     const CImageBackupRevisionVolumeInfo* latest, const CURI& newFolder) {
  basq::logInfo("Creating new independent full revision for volume '" + volume->getID() + "'.");
  const CURI temp = m_fileSystem->createUniqueFolderName(revisionFolder, u"tmp");
  CTempFolderGuard guard(m_fileSystem, temp);
  {
    // The disk is released at the end of this scope, before its folder is renamed.
    P<diskform::CVMDKDisk> disk =
        diskform::CVMDKDisk::create(m_fileSystem, temp << CImageBackupRevisionVolumeInfo::getDiskFileName(m_format),
                                    {.minSizeBytes = volume->getVolumeSize(),
                                     .password = m_password,
                                     .compressed = compressed,
                                     .containingFolder = m_backupFolder});
    updateNewDiskDescriptor(disk.get(), volume);
  }
  m_fileSystem->ensureFileExists(temp << CImageBackupRevisionVolumeInfo::getBackupTypeFullFileName());
  step("full.created");
  m_fileSystem->moveFileOrFolder(temp, newFolder, false);
  step("full.moved");
  guard.done();
  // A new full disk does not continue the old one's grain hash list.
  if (latest)
    m_fileSystem->deleteFile(
        latest->getVolumeBackupFolderURI() << CImageBackupRevisionVolumeInfo::getGrainHashFileName(), true);
}

void CImageBackupManager::writeReadme(const CURI& folder) {
  std::string text =
      "How to open these backup files\n"
      "\n"
      "These backups are stored in the standard VMDK format, which many applications understand. If you want to\n"
      "open them with other software, please keep these points in mind:\n"
      "\n"
      "1.  The easiest way to reach the data in these files is this backup software itself. These instructions\n"
      "    are only meant for people who want to use another application.\n"
      "\n"
      "2.  Never modify the backup files. Copy them and open the copy instead: changes made by another\n"
      "    application can corrupt the backup.\n"
      "\n"
      "3.  The data may be split into several files. The main file to open is called \"disk.vmdk\" (without a\n"
      "    number in its name). The other files are just as important: do not delete, move or rename them.\n"
      "\n"
      "4.  Data stored compressed (the default) may not open in some applications, although the compressed\n"
      "    format is standard. In particular VMware cannot use compressed VMDK files directly and needs them\n"
      "    converted first with a tool it provides. Other applications may read them directly. Otherwise ask\n"
      "    us for instructions to convert the backup files to an uncompressed format.\n"
      "\n";
  // The text above uses bare line feeds, and each gets a carriage return here: "a\nb" becomes
  // "a\r\nb". A line ending in the literal that already had one would come out with two.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  writeUTF8File(m_fileSystem, folder << "-- How to open these files --.txt", crlf);
}

CURI CImageBackupManager::getSpecialBaseFolderForGristVolume(basq::IFileSystem* fileSystem, const CURI& backupFolder,
                                                             IImageBackupSourceVolume* volume, bool* exists) {
  return CVolumeBackuper::getGristBaseFolder(fileSystem, backupFolder, volume, exists);
}

// Prepares the volume's folder in the revision and its disk in the shared base folder. An existing
// base is reused and adjusted to the volume's present size; otherwise a new one is created. The
// revision folder receives only marker files here, as finalizeRevision adds the child disk after
// the backup has run.
CURI CImageBackupManager::addVolumeToRevision_Grist(const CURI& revisionFolder, IImageBackupSourceVolume* volume,
                                                    int32_t maxReverseIncrementals, bool) {
  const String id = volume->getID();
  // Revisions in this format are children of the base disk and not of each other, so there is no
  // chain whose length could be limited.
  if (maxReverseIncrementals != -1)
    throw basq::CInvalidArgError("CImageBackupManager::addVolumeToRevision",
                                 "maxReverseIncrementalBackupsBeforeMostRecentFull must be -1 for backups in grist "
                                 "format.");
  if (CImageBackupDiskMetaSourceVolume::isDiskMetaID(id) && !volume->getAutoAdded())
    throw basq::CInvalidArgError("CImageBackupManager::addVolumeToRevision",
                                 "source volume is disk meta, but bAutoAdded is false.");
  P<CImageBackupRevisionInfo> revision =
      CImageBackupRevisionInfo::fromFolder(m_fileSystem, revisionFolder, CImageBackupRevisionInfo::kWithVolumeInfos,
                                           CImageBackupRevisionInfo::kTimeFromName, CImageBackupRevisionInfo::kReadNow);
  P<CImageBackupRevisionVolumeInfo> existing = revision->findVolumeInfo(id);
  CURI folder;
  // A volume folder may already be there from an earlier attempt. It is taken up again only if it
  // is incomplete and a reverse incremental; a complete one or one of another type means the call
  // is wrong and nothing is changed.
  if (existing && existing->isComplete()) {
    throw internal("Internal error: cannot add volume '" + id + "' to revision '" + revisionFolder.toString() +
                   "'. It already exists there and is complete.");
  } else if (existing && existing->getBackupType() != volumeBackupReverseIncremental) {
    throw internal("Internal error: cannot add volume '" + id + "' to revision '" + revisionFolder.toString() +
                       "'. It already exists there and its type is not reverse incremental.",
                   basq::CProps{{u"type", toString(static_cast<int>(existing->getBackupType()))}});
  } else if (existing) {
    folder = existing->getVolumeBackupFolderURI();
    basq::logInfo("Incomplete volume '" + id + "' found in revision. Using existing volume folder " + quoted(folder) +
                  ".");
  } else {
    folder = CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(revisionFolder,
                                                                      volume->getFriendlyNameForPathComponent(), id);
    basq::logInfo("Creating new volume folder for '" + id + "': " + quoted(folder));
    m_fileSystem->ensureFolderExists(folder, 511);
    // The type marker is written along with the folder, so that a later attempt can recognize it
    // and carry on with it.
    m_fileSystem->ensureFileExists(folder << CImageBackupRevisionVolumeInfo::getBackupTypeReverseIncrementalFileName());
  }
  bool existed = false;
  const CURI base = getSpecialBaseFolderForGristVolume(m_fileSystem, revisionFolder.toNormalized().getParent(), volume,
                                                       &existed);
  if (existed) {
    basq::logInfo("Volume '" + id + "' exists in base folder: " + quoted(base));
    grist::CGristDiskHeader header;
    try {
      header.load(m_fileSystem, base);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error loading grist disk header from base folder. This cannot be fixed - backup needs to be "
                        "recreated. Letting error through.");
      // Older revisions are children of this base, so putting a fresh one in its place would leave
      // them without their data. The error goes to the caller instead.
      throw;
    }
    // Growth and shrinkage are handled alike. Only the header is stored again at this point; no
    // volume data is written.
    if (header.getSize() != volume->getVolumeSize()) {
      basq::logWarning("Size of volume '" + id + "' has changed (old: " + toString(header.getSize()) +
                       ", new: " + toString(volume->getVolumeSize()) + "). Updating size of base disk.");
      header.setSize(volume->getVolumeSize());
      header.store(m_fileSystem, base);
      basq::logInfo("Base disk size successfully updated.");
    }
  } else {
    basq::logInfo("Creating new base revision entry for volume '" + id + "'.");
    // The base disk, its type marker and its hash header are put together under a temporary name.
    // The rename makes them visible at once, so an interrupted creation is not taken for an
    // existing base next time.
    const CURI temp = m_fileSystem->createUniqueFolderName(base.getParent(), u"tmp");
    CTempFolderGuard guard(m_fileSystem, temp);
    grist::CGristDisk::create(m_fileSystem, temp, volume->getVolumeSize(),
                              static_cast<int>(volume->getVolumeLogicalSectorSize()), m_password, "lz4", -1);
    m_fileSystem->ensureFileExists(temp << CImageBackupRevisionVolumeInfo::getBackupTypeFullFileName());
    CGristDiskHashHeader hashHeader;
    hashHeader.store(m_fileSystem, temp);
    m_fileSystem->moveFileOrFolder(temp, base, false);
    guard.done();
    basq::logInfo("New base revision entry for volume '" + id + "' successfully created: " + quoted(base) + ".");
  }
  // Both cases are written out because a folder taken over from an earlier attempt may carry the
  // flag of that attempt.
  if (volume->getAutoAdded()) {
    basq::logInfo("Setting 'auto-added' flag file.");
    m_fileSystem->ensureFileExists(folder << CImageBackupRevisionVolumeInfo::getAutoAddedFileName());
  } else {
    basq::logInfo("Clearing 'auto-added' flag file.");
    m_fileSystem->deleteFile(folder << CImageBackupRevisionVolumeInfo::getAutoAddedFileName(), true);
  }
  basq::logInfo("Done creating volume revision (folder: " + quoted(folder) + ").");
  return folder;
}

// Closes a revision. Volumes in backedUp are marked complete, the others found in the folder lose
// their complete marker, and the finished file is written last. An error on the way leaves the
// revision unfinished, and createNewRevision will then refuse to start another.
void CImageBackupManager::finalizeRevision(const CURI& revisionFolder,
                                           const basq::TArray<P<IImageBackupSourceVolume>>& backedUp) {
  P<CImageBackupRevisionInfo> revision =
      CImageBackupRevisionInfo::fromFolder(m_fileSystem, revisionFolder, CImageBackupRevisionInfo::kWithVolumeInfos,
                                           CImageBackupRevisionInfo::kTimeFromName, CImageBackupRevisionInfo::kReadNow);
  std::map<String, bool> recorded;
  for (const auto& v : revision->getVolumeInfos()) {
    const CURI folder = v->getVolumeBackupFolderURI();
    P<IImageBackupSourceVolume> source;
    for (const auto& s : backedUp)
      if (s->getID() == v->getVolumeID()) source = s;
    if (source) {
      if (m_format == backupFormatImageGrist) {
        const CURI base = getSpecialBaseFolderForGristVolume(m_fileSystem, revisionFolder.toNormalized().getParent(),
                                                             source.get());
        // The frozen map is taken from the base after the backup has written to it. It is created
        // before the complete marker, so a failure here doesn't leave a volume marked complete
        // without its disk.
        grist::CGristDisk::createChild(m_fileSystem, folder, base, grist::CGristDisk::childTypeFrozenMap);
      }
      m_fileSystem->ensureFileExists(folder << CImageBackupRevisionVolumeInfo::getStateCompleteFileName());
    } else if (m_format == backupFormatImage || m_format == backupFormatImageVDKE) {
      // The folder itself stays, because it may hold a full disk that was moved here and that
      // older child disks still read through.
      m_fileSystem->deleteFile(folder << CImageBackupRevisionVolumeInfo::getStateCompleteFileName(), true);
    } else if (m_format == backupFormatImageGrist) {
      // Without a child disk the folder normally holds only these markers. They have to go first
      // for the folder to count as empty below.
      m_fileSystem->deleteFile(folder << CImageBackupRevisionVolumeInfo::getStateCompleteFileName(), true);
      m_fileSystem->deleteFile(folder << CImageBackupRevisionVolumeInfo::getAutoAddedFileName(), true);
      m_fileSystem->deleteFile(folder << CImageBackupRevisionVolumeInfo::getBackupTypeReverseIncrementalFileName(),
                               true);
      // A folder that can't be removed has already lost its complete marker, so a warning is
      // enough.
      try {
        if (m_fileSystem->isFolderEmpty(folder)) m_fileSystem->deleteEmptyFolder(folder, true);
      } catch (const basq::CError& e) {
        basq::logWarning(e, "Unable to delete folder of unfinished grist volume backup. Leaving folder there - it "
                            "should not be a problem (uri: " +
                                folder.toString() + ")");
      }
    } else {
      throw internal("Internal error: invalid format passed to CImageBackupManager: " +
                     toString(static_cast<int>(m_format)));
    }
    // Volumes that were not backed up are recorded too, with false, so that the log at the end
    // lists them.
    recorded[v->getVolumeID()] = bool(source);
  }
  // The opposite check: a volume reported as backed up must have a folder in the revision. It runs
  // before the finished file is written, so a mismatch leaves the revision unfinished.
  for (const auto& s : backedUp) {
    if (recorded.count(s->getID())) continue;
    const basq::CError e = internal(
        "Image backup error. Source volume is part of volume set upon revision completion, but no corresponding "
        "volume backup was found in revision folder (volume ID: '" +
        s->getID() + "')");
    basq::logError(e);
    throw e;
  }
  m_fileSystem->ensureFileExists(CImageBackupRevisionInfo::getFinishedFileURI(revisionFolder));
  String text = "Finished image backup revision '" + revisionFolder.toString() + "'.";
  for (const auto& [id, complete] : recorded)
    text += "\n    Volume '" + id + "' - complete: " + (complete ? "true" : "false");
  basq::logInfo(text);
}

// Tries a plain rename first. An open file can block the rename of its folder while the other
// files could still be moved, so an error that may come from locking leads to moving the items one
// by one. Other errors are passed on unchanged.
void CImageBackupManager::moveVolumeRevisionFolderWithFallback(const CURI& source, const CURI& destination) {
  try {
    m_fileSystem->moveFileOrFolder(source, destination, false);
  } catch (const basq::CError& e) {
    if (!basq::couldBeFileLockingError(e)) throw;
    basq::logError(e, "Got file locking error while trying to rename image backup folder. Trying to move folder "
                      "contents individually.");
    moveVolumeRevisionFolderBitByBit(source, destination);
    basq::logInfo("Move folder fallback successful. Folder was successfully moved.");
  }
}

// Moves the folder's files one at a time and leaves a marker in the destination while doing so. If
// an item fails, those already moved are taken back and the original error is thrown on. If the
// process ends midway, the marker tells the next reader where the files came from.
void CImageBackupManager::moveVolumeRevisionFolderBitByBit(const CURI& source, const CURI& destination) {
  // The names are gathered in full before the first move, as moving items while listing them could
  // upset the listing. A sub folder or an item of unexpected type is thus refused before anything
  // has changed.
  std::vector<String> names;
  {
    P<basq::IFolderContentsIterator> it = m_fileSystem->getFolderContents(source);
    while (it->nextItem()) {
      P<basq::IFileInfoBase> info = it->getItemInfo();
      // An item without file info gets type 0 and is refused below.
      const int type = info ? static_cast<int>(info->getType()) : 0;
      if (type == basq::IFileInfoBase::typeFolder)
        throw internal("Cannot move volume revision folder bit-by-bit. It contains a sub folder.",
                       basq::CProps{{u"volumeFolderURI", source.toString()}, {u"subFolderName", it->getItemName()}});
      if (type != 1 && type != 3)
        throw internal("Cannot move volume revision folder bit-by-bit. It contains an item of unknown type.",
                       basq::CProps{{u"itemType", toString(type)},
                                    {u"volumeFolderURI", source.toString()},
                                    {u"itemName", it->getItemName()}});
      names.push_back(it->getItemName());
    }
  }
  const CURI marker = destination << CImageBackupRevisionVolumeInfo::getMoveInProgressFromFileName();
  std::vector<String> moved;
  try {
    m_fileSystem->createFolder(destination, 511);
    // Leads from the destination folder up past its revision and down into the source: for a move
    // from r1/vol to r2/vol it is "../../r1/vol". It assumes that both are volume folders in
    // revisions of the same backup. The marker is written before the first file moves, so no stage
    // of the move goes without it.
    const String relative = "../../" + CURI::escape(source.getParent().getName()) + "/" + CURI::escape(source.getName());
    writeUTF8File(m_fileSystem, marker, relative.toUTF8());
    for (const String& n : names) {
      m_fileSystem->moveFileOrFolder(source << n, destination << n, true);
      // Noted only after the move has succeeded, so the undo below doesn't reach for files still
      // in the source.
      moved.push_back(n);
      step("bit.itemMoved");
    }
    // The marker goes last. As long as it exists the move counts as unfinished, even with all
    // files in place.
    m_fileSystem->deleteEmptyFolder(source, false);
    m_fileSystem->deleteFile(marker, false);
  } catch (const basq::CError& e) {
    basq::logError(e, "Image Backup: Error moving volume revision folder bit-by-bit. Undoing what we have done so "
                      "far.");
    // One file that can't be moved back doesn't stop the others, but it clears this flag. The
    // marker and the destination folder then stay, so that the undo can be completed later.
    bool all = true;
    for (const String& n : moved) {
      try {
        m_fileSystem->moveFileOrFolder(destination << n, source << n, true);
      } catch (const basq::CError& e2) {
        all = false;
        basq::logError(e2, "Image Backup: Error moving file back while trying to undo failed bit-by-bit move. "
                           "Operation will have to be undone the next time the folder is accessed.");
      }
    }
    if (all) {
      try {
        // The marker has to go before the folder, which would not be empty with it.
        m_fileSystem->deleteFile(marker, true);
        m_fileSystem->deleteEmptyFolder(destination, true);
        basq::logInfo("Image Backup: Bit-by-bit move successfully undone. Letting original error through.");
      } catch (const basq::CError& e3) {
        basq::logError(e3, "Image Backup: Error deleting empty new volume revision folder after undoing bit-by-bit "
                           "move. Manual repair will be needed!");
      }
    }
    // The caller gets the error that broke the move, even if the undo failed as well.
    throw;
  }
}

}  // namespace strx
