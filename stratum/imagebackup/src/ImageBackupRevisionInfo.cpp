/*
 * Reads the state of one backup revision from its folder: the file names present there give its
 * completeness and each volume's type. Loading may also change the disk, because it first finishes
 * interrupted renames, then waits for or undoes volume folder moves that were left half done, and
 * only then parses the volume folders, one thread per folder. With deferred loading a revision
 * just remembers the file system, and the first read of its finished flag or volume list does the
 * work. The helper threads keep their outcome in their own fields, which are read after the join.
 */
#include "strx/ImageBackupRevisionInfo.h"

#include <cstdlib>

#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupFolderNames.h"
#include "strx/ImageBackupSourceVolume.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

String quoted(const CURI& uri) { return "'" + uri.toString() + "'"; }

// Both are the same place once normalised (paths of "file" URIs without
// regard to case, as the file systems there treat them).
bool samePlace(const CURI& a, const CURI& b) { return a.contains(b) && b.contains(a); }

// The digit test comes first, so a name such as "tmp1" is turned down without raising an
// exception; a name that starts with a digit must still parse as a revision folder name.
bool isRevisionFolderName(const String& name) {
  if (name == u"base") return true;
  if (name.isEmpty() || name[0] < u'0' || name[0] > u'9') return false;
  try {
    CImageBackupRevisionInfo::parseRevisionFolderName(name);
    return true;
  } catch (const basq::CError&) {
    return false;
  }
}

// Throws instead of cutting off when the size is out of range. An empty marker gives an empty
// string without a read, and the callers then refuse it as a name or path.
String readMarkerText(basq::IIOStream* stream) {
  const int64_t length = stream->getLength();
  // A marker holds one relative locator; anything larger is not ours.
  // Chosen: 64 KiB, above the length of any path.
  if (length < 0 || length > 65536)
    throw basq::CError("Image backup info: 'move in progress' marker file has an unexpected size (" +
                       basq::toString(length) + " bytes).");
  std::string bytes(static_cast<size_t>(length), '\0');
  if (length > 0) stream->read(bytes.data(), length);
  return String::fromUTF8(bytes);
}

}  // namespace

// ---- volume folders ----

CImageBackupRevisionVolumeInfo::CImageBackupRevisionVolumeInfo(const CURI& folder, const String& volumeID,
                                                               VolumeBackupType type, bool complete, bool autoAdded)
    : m_folder(folder), m_volumeID(volumeID), m_type(type), m_complete(complete), m_autoAdded(autoAdded) {}

bool CImageBackupRevisionVolumeInfo::isDiskMetaVolume() const {
  return CImageBackupDiskMetaSourceVolume::isDiskMetaID(m_volumeID);
}

bool CImageBackupRevisionVolumeInfo::isNonIDVolume() const {
  return CImageBackupSourceVolume::isNonIDVolumeSourceID(m_volumeID);
}

// Covers just the two disk image formats. Any other value throws, so a caller must know that the
// backup is of an image format before asking for the name.
String CImageBackupRevisionVolumeInfo::getDiskFileName(BackupFormat format) {
  if (format == backupFormatImage) return u"disk.vmdk";
  if (format == backupFormatImageVDKE) return u"disk.vdke";
  throw basq::CInvalidArgError("CImageBackupRevisionVolumeInfo::getDiskFileName",
                               "Invalid format: " + basq::toString(static_cast<int>(format)));
}

String CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(const String& volumeName, const String& volumeID) {
  return CImageBackupFolderNames::makeVolumeFolderName(volumeName, volumeID);
}

bool CImageBackupRevisionVolumeInfo::tryParseFolderName(const String& folderName, String& volumeName,
                                                        String& volumeID) {
  return CImageBackupFolderNames::tryParseVolumeFolderName(folderName, volumeName, volumeID);
}

// An empty result means that the name is not a volume folder's. Callers in this code use it as
// that test, to pick volume folders out of a listing and to check names read from markers.
String CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(const String& folderName) {
  String name, id;
  return tryParseFolderName(folderName, name, id) ? id : String();
}

// Returns 0 solely when the file is absent. "120\n" gives 120, while an empty file, "abc" or "0"
// gives 1.
int64_t CImageBackupRevisionVolumeInfo::readUnreadableSectorCount(basq::IFileSystem* fs, const CURI& volumeFolder) {
  const CURI file = volumeFolder << getUnreadableSectorsFileName();
  if (!fs->fileExists(file)) return 0;
  P<basq::IIOStream> in = fs->createStream(file, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
  // Zero filled and read one byte short of its size, so that strtoll finds a terminator even when
  // the file holds 31 characters or more.
  char text[32] = {};
  const int64_t n = in->readLax(text, sizeof text - 1);
  const int64_t sectors = n > 0 ? std::strtoll(text, nullptr, 10) : 0;
  // A marker that says nothing readable still says the backup missed some.
  return sectors > 0 ? sectors : 1;
}

// Replaces an earlier count. The file's presence alone already counts as a loss: a 0 written here
// reads back as 1, so a caller with nothing to report should not call this.
void CImageBackupRevisionVolumeInfo::writeUnreadableSectorCount(basq::IFileSystem* fs, const CURI& volumeFolder,
                                                               int64_t sectors) {
  const std::string text = std::to_string(sectors) + "\n";
  P<basq::IIOStream> out = fs->createStream(volumeFolder << getUnreadableSectorsFileName(), basq::IIOStream::accessWrite,
                                            basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagTruncate));
  out->write(text.data(), static_cast<int64_t>(text.size()));
  out->flush();
  out->close();
}

// The type is told by which of two marker files exists, not by their content. Both together are an
// error, since neither can be preferred. With none, the message tells a missing folder from one
// without a type file, and the error is logged as well as thrown.
VolumeBackupType CImageBackupRevisionVolumeInfo::getBackupTypeFromFolder(basq::IFileSystem* fs, const CURI& folder) {
  const bool full = fs->fileExists(folder << getBackupTypeFullFileName());
  const bool reverse = fs->fileExists(folder << getBackupTypeReverseIncrementalFileName());
  if (full && reverse)
    throw basq::CError("Unable to determine volume backup type from folder " + quoted(folder) +
                       ". Multiple type files found.");
  if (full) return volumeBackupFull;
  if (reverse) return volumeBackupReverseIncremental;
  const String message = "Unable to determine volume backup type from folder " + quoted(folder) +
                         (fs->folderExists(folder) ? ". No type file found." : ". Volume folder not found.");
  basq::logError(message);
  throw basq::CError(message);
}

// The name is checked before the disk is touched, because the volume ID comes from the name alone.
// A missing folder or type file throws, but a missing completeness file does not: it yields an
// info marked as incomplete.
P<CImageBackupRevisionVolumeInfo> CImageBackupRevisionVolumeInfo::fromFolder(basq::IFileSystem* fs,
                                                                            const CURI& folder) {
  String name, id;
  if (!tryParseFolderName(folder.getName(), name, id))
    throw basq::CInvalidArgError("CImageBackupRevisionVolumeInfo::fromFolder",
                                 "volume folder name is not in a recognized format (folder: " + quoted(folder) + ")");
  if (!fs->folderExists(folder)) {
    const String message =
        "Cannot create image backup volume revision object: folder " + quoted(folder) + " does not exist.";
    basq::logError(message);
    throw basq::CError(message);
  }
  const VolumeBackupType type = getBackupTypeFromFolder(fs, folder);
  const bool complete = fs->fileExists(folder << getStateCompleteFileName());
  // A disk metadata volume counts as auto added by its ID, even when the folder lacks the marker
  // file.
  const bool autoAdded =
      fs->fileExists(folder << getAutoAddedFileName()) || CImageBackupDiskMetaSourceVolume::isDiskMetaID(id);
  return new CImageBackupRevisionVolumeInfo(folder, id, type, complete, autoAdded);
}

// ---- revisions ----

// The marker wait of the image folder layout: 30 looks, one second apart (tests shorten it).
std::atomic<int> CImageBackupRevisionInfo::s_moveWaitSteps{30};
std::atomic<int64_t> CImageBackupRevisionInfo::s_moveWaitStepMillis{1000};

// The two values are stored one after the other, and a checking thread reads them once, when it
// finds a marker. Set them before loading starts: a wait already under way keeps its old values.
void CImageBackupRevisionInfo::setMoveMarkerWait(int steps, int64_t stepMillis) {
  s_moveWaitSteps = steps;
  s_moveWaitStepMillis = stepMillis;
}

CImageBackupRevisionInfo::CImageBackupRevisionInfo(const CURI& folder, basq::CTime startTime, bool finished)
    : m_folder(folder), m_startTime(startTime), m_finished(finished) {}

// With noTimeFromName the folder may have any name and the start time stays at its default.
// Otherwise a name that does not parse throws here, even for a deferred load, before the file
// system is used.
P<CImageBackupRevisionInfo> CImageBackupRevisionInfo::fromFolder(basq::IFileSystem* fs, const CURI& folder,
                                                                 bool loadVolumeInfos, bool noTimeFromName,
                                                                 bool deferred) {
  const basq::CTime start = noTimeFromName ? basq::CTime() : parseRevisionFolderName(folder.getName());
  P<CImageBackupRevisionInfo> info = new CImageBackupRevisionInfo(folder, start, false);
  info->initFromFolder(fs, loadVolumeInfos, deferred);
  return info;
}

CURI CImageBackupRevisionInfo::getFinishedFileURI(const CURI& revisionFolder) { return revisionFolder << "Finished"; }

CURI CImageBackupRevisionInfo::getStorageSystemInfoFileURI(const CURI& revisionFolder) {
  return revisionFolder << "StorageSystemInfo.xml";
}

basq::CTime CImageBackupRevisionInfo::parseRevisionFolderName(const String& name) {
  return CImageBackupFolderNames::parseRevisionFolderName(name);
}

CURI CImageBackupRevisionInfo::makeVolumeFolderURIForCreation(const CURI& revisionFolder, const String& volumeName,
                                                              const String& volumeID) {
  return revisionFolder << CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(volumeName, volumeID);
}

// The deferred form records what to load and touches no file. A later call with deferred set to
// false does the reading.
void CImageBackupRevisionInfo::initFromFolder(basq::IFileSystem* fs, bool withVolumeInfos, bool deferred) {
  if (deferred) {
    m_deferredFS = fs;
    m_deferredLoadVolumeInfos = withVolumeInfos;
    return;
  }
  // m_deferredFS is cleared after the loading, not before. If a step throws, the info stays
  // deferred and the next access tries again. Code called from here must therefore use
  // m_volumeInfos directly, since getVolumeInfos would start the loading anew.
  m_finished = fs->fileExists(getFinishedFileURI(m_folder));
  if (withVolumeInfos) loadVolumeInfos(fs);
  m_deferredFS = nullptr;
  m_deferredLoadVolumeInfos = false;
}

void CImageBackupRevisionInfo::handleOnDemandInit() {
  if (!m_deferredFS) return;
  basq::logInfo("Loading image backup revision info on demand: " + m_folder.toString());
  // A reference of its own keeps the file system alive for the whole call, although initFromFolder
  // clears the member.
  P<basq::IFileSystem> fs = m_deferredFS;
  initFromFolder(fs.get(), m_deferredLoadVolumeInfos, false);
}

bool CImageBackupRevisionInfo::isFinished() {
  handleOnDemandInit();
  return m_finished;
}

// May block for the length of the marker wait, and may throw, when the info was deferred. The list
// is empty if the info was created without loadVolumeInfos, which looks the same as a revision
// without volumes.
basq::TArray<P<CImageBackupRevisionVolumeInfo>>& CImageBackupRevisionInfo::getVolumeInfos() {
  handleOnDemandInit();
  return m_volumeInfos;
}

const basq::TArray<P<CImageBackupRevisionVolumeInfo>>& CImageBackupRevisionInfo::getVolumeInfos() const {
  // Revision infos live on the heap and are never const themselves; the
  // deferred loading belongs to reading them.
  const_cast<CImageBackupRevisionInfo*>(this)->handleOnDemandInit();
  return m_volumeInfos;
}

// Returns null if no volume matches; with two folders of the same ID the first in listing order
// wins. getVolumeInfo is the variant that throws instead.
P<CImageBackupRevisionVolumeInfo> CImageBackupRevisionInfo::findVolumeInfo(const String& volumeID) {
  for (const auto& v : getVolumeInfos())
    if (v->getVolumeID() == volumeID) return v;
  return nullptr;
}

P<CImageBackupRevisionVolumeInfo> CImageBackupRevisionInfo::getVolumeInfo(const String& volumeID) {
  P<CImageBackupRevisionVolumeInfo> v = findVolumeInfo(volumeID);
  if (!v)
    throw basq::CError("Volume with id '" + volumeID + "' not found in image backup revision " + quoted(m_folder) +
                       ".");
  return v;
}

// False for a revision without volumes, and also for one that holds nothing but disk metadata, as
// fromFolder marks those volumes as auto added.
bool CImageBackupRevisionInfo::containsAnyNonAutoAddedVolumes() {
  for (const auto& v : getVolumeInfos())
    if (!v->getAutoAdded()) return true;
  return false;
}

// Needs just the folder's location, so it does not set off a deferred load.
P<CStorageSystemInfo> CImageBackupRevisionInfo::loadStorageSystemInfo(basq::IFileSystem* fs) const {
  return CStorageSystemInfo::loadFromXMLFile(fs, getStorageSystemInfoFileURI(m_folder));
}

namespace {
// Waits for every thread before it throws, so that none is still working on the folders when the
// caller gives up. The error kept is the first in list order, not the first in time.
template <class T>
void joinAllThenRethrow(std::vector<P<T>>& threads) {
  basq::PC<basq::CError> first;
  for (auto& t : threads) {
    t->join(false);
    if (!first) first = t->getError();
  }
  if (first) first->throwClone();
}
}  // namespace

namespace {

// The marker the manager's reverse incremental add writes.
const char16_t kPendingName[] = u"PendingName";

// Both are plain names inside the revision folder, not paths: the folder as it is called now and
// the name it is to get.
struct PendingFolder {
  String temp, target;
};

// The revision's temporary folders holding the name they are to take.
std::vector<PendingFolder> pendingFolders(basq::IFileSystem* fs, const CURI& revisionFolder,
                                          std::vector<String>* volumes) {
  // Names are gathered first and the markers opened afterwards, when the listing has been
  // released. If volumes is given, it also receives the names of the volume folders seen on the
  // way.
  const String markerName = kPendingName;
  std::vector<String> temps;
  {
    P<basq::IFolderContentsIterator> it = fs->getFolderContents(revisionFolder);
    while (it->nextItem()) {
      P<basq::IFileInfoBase> info = it->getItemInfo();
      if (!info || info->getType() != basq::IFileInfoBase::typeFolder) continue;
      const String name = it->getItemName();
      if (name.startsWith(u"tmp")) temps.push_back(name);
      else if (volumes && !CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(name).isEmpty())
        volumes->push_back(name);
    }
  }
  std::vector<PendingFolder> out;
  for (const String& name : temps) {
    const CURI temp = revisionFolder << name;
    if (!fs->fileExists(temp << markerName)) continue;
    P<basq::IIOStream> stream = fs->createStream(temp << markerName, basq::IIOStream::accessRead,
                                                 basq::IIOStream::flagNone);
    // The stream is dropped straight after reading, because callers rename or delete this folder
    // and Windows refuses that while a file inside is open.
    const String target = readMarkerText(stream.get());
    stream = nullptr;
    // Only a volume folder name of this revision.
    if (target.contains(u"/") || target.contains(u"\\") ||
        CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(target).isEmpty()) {
      basq::logWarning("Image backup info: temporary folder " + quoted(temp) + " names no volume folder ('" + target +
                       "'). Leaving it alone.");
      continue;
    }
    out.push_back({name, target});
  }
  return out;
}

}  // namespace

// A temporary folder that was to take a volume folder's name (the reverse
// incremental add renames the full folder away, then the temporary one into
// its place) is put into place when the process ended between the two.
void putPendingFoldersIntoPlace(basq::IFileSystem* fs, const CURI& revisionFolder) {
  std::vector<String> volumes;
  for (const PendingFolder& p : pendingFolders(fs, revisionFolder, &volumes)) {
    const CURI temp = revisionFolder << p.temp;
    const CURI destination = revisionFolder << p.target;
    if (fs->pathExists(destination)) continue;  // an add that ended before it moved anything
    basq::logWarning("Image backup info: putting temporary folder " + quoted(temp) + " into place as " +
                     quoted(destination) + " (an add was interrupted between its renames).");
    fs->moveFileOrFolder(temp, destination, false);
    // The moved folder still carries its marker, so it joins the list whose markers are removed
    // below. The marker goes last: if the process ends between the move and the deletion, the next
    // load finds it in a volume folder and removes it then.
    volumes.push_back(p.target);
  }
  for (const String& name : volumes) {
    const CURI marker = (revisionFolder << name) << String(kPendingName);
    if (fs->fileExists(marker)) fs->deleteFile(marker, true);
  }
}

// Deals with the case putPendingFoldersIntoPlace leaves alone, a temporary folder whose target
// name is already taken. It does not itself check that the target exists, so the caller must know
// that the temporary copy is no longer needed.
void CImageBackupRevisionInfo::deleteLeftPendingFolders(basq::IFileSystem* fs, const CURI& revisionFolder,
                                                        const String& volumeFolderName) {
  for (const PendingFolder& p : pendingFolders(fs, revisionFolder, nullptr)) {
    if (p.target != volumeFolderName) continue;
    const CURI temp = revisionFolder << p.temp;
    basq::logWarning("Image backup info: deleting temporary folder " + quoted(temp) +
                     " left by an interrupted add of " + quoted(revisionFolder << p.target) + ".");
    fs->unlinkFolder(temp);
  }
}

// Handles temporary folders without a name marker. One with a marker is kept, since it may be the
// folder that is still to take a volume's place. Only the marker is checked, so the caller must
// know that no add is still filling such a folder.
void CImageBackupRevisionInfo::deleteAbandonedTempFolders(basq::IFileSystem* fs, const CURI& revisionFolder) {
  std::vector<String> temps;
  {
    P<basq::IFolderContentsIterator> it = fs->getFolderContents(revisionFolder);
    while (it->nextItem()) {
      P<basq::IFileInfoBase> info = it->getItemInfo();
      if (info && info->getType() == basq::IFileInfoBase::typeFolder && it->getItemName().startsWith(u"tmp"))
        temps.push_back(it->getItemName());
    }
  }
  for (const String& name : temps) {
    const CURI temp = revisionFolder << name;
    if (fs->fileExists(temp << String(kPendingName))) continue;
    basq::logWarning("Image backup info: deleting temporary folder " + quoted(temp) + " that an interrupted run left.");
    fs->unlinkFolder(temp);
  }
}

// Starts from an empty list, so a repeated load does not double the entries. Pending folders are
// put into place before the listing, so that it shows them under their final names.
void CImageBackupRevisionInfo::loadVolumeInfos(basq::IFileSystem* fs) {
  m_volumeInfos.clear();
  putPendingFoldersIntoPlace(fs, m_folder);
  std::vector<String> folders;
  // Lists and checks again until a pass meets no marker, because a move that ended or was undone
  // changes which folders exist. With two interrupted moves there are three passes: the first
  // undoes one, the second waits for and undoes the other, the third finds nothing and leaves the
  // loop.
  for (;;) {
    folders.clear();
    P<basq::IFolderContentsIterator> it = fs->getFolderContents(m_folder);
    while (it->nextItem()) {
      P<basq::IFileInfoBase> info = it->getItemInfo();
      if (info && info->getType() == basq::IFileInfoBase::typeFolder) folders.push_back(it->getItemName());
    }
    std::vector<P<CCheckMoveInProgressThread>> checks;
    for (const String& name : folders)
      if (!CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(name).isEmpty())
        checks.push_back(new CCheckMoveInProgressThread(fs, m_folder << name));
    for (auto& t : checks) t->start();
    joinAllThenRethrow(checks);

    bool repeat = false, undone = false;
    for (auto& t : checks) {
      // At most one move is undone per pass. After that the listing and the other threads'
      // findings are out of date, so the remaining markers are left to the next pass.
      if (t->isStillPresent() && !undone) {
        try {
          undoVolumeFolderMoveInProgress(fs, t->getVolumeFolder(),
                                         t->getVolumeFolder() <<
                                             CImageBackupRevisionVolumeInfo::getMoveInProgressFromFileName());
        } catch (const basq::CError& e) {
          throw CImageBackupInIntermediateStateError(m_folder.getParent(), &e);
        }
        undone = true;
        basq::logWarning("Image backup info: move has been undone. Restarting enumeration");
      }
      if (t->wasFound() || undone) repeat = true;
    }
    if (!repeat) break;
  }

  // The folder names come from the last pass, which saw no marker. Results are added in listing
  // order, whichever thread ends first, and from this thread alone, so the list needs no lock.
  std::vector<P<CParseVolumeThread>> parses;
  for (const String& name : folders) {
    String volumeName, volumeID;
    if (CImageBackupRevisionVolumeInfo::tryParseFolderName(name, volumeName, volumeID))
      parses.push_back(new CParseVolumeThread(fs, m_folder << name));
  }
  for (auto& t : parses) t->start();
  for (auto& t : parses) {
    try {
      t->join(true);
      m_volumeInfos.add(t->getResult());
    } catch (const basq::CError& e) {
      // One unreadable folder does not fail the revision: its volume is simply absent from the
      // list, and the log holds the reason.
      basq::logError(e, "Error while loading image backup revision volume info from " + quoted(m_folder) +
                            ". Ignoring this volume folder.");
    }
  }
}

// Moves the files back to the folder that the marker names relative to this one. In backup/R/X, a
// marker of "../../base/X" leads to backup/base/X, which passes the checks if X is a volume folder
// name. The checks all come before the first change on disk, so a refused marker leaves everything
// as it was.
void CImageBackupRevisionInfo::undoVolumeFolderMoveInProgress(basq::IFileSystem* fs, const CURI& volumeFolder,
                                                              const CURI& marker) {
  P<basq::IIOStream> stream = fs->createStream(marker, basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  const String relative = readMarkerText(stream.get());

  const CURI destination = volumeFolder.toNormalized();
  const CURI backupFolder = volumeFolder.getParent().getParent();
  if (backupFolder.isEmpty())
    throw basq::CError("Internal error: image backup volume revision folder is apparently not part of a proper "
                       "backup folder",
                       String(), -1, basq::CProps{{u"uri", volumeFolder.toString()}});
  auto invalid = [&]() {
    return basq::CError("Internal error: image backup info: invalid 'move in progress' source folder path.",
                        String(), -1,
                        basq::CProps{{u"volumeFolderURI", volumeFolder.toString()}, {u"moveRelURI", relative}});
  };
  CURI source;
  try {
    source = (volumeFolder << CURI(relative)).toNormalized();
  } catch (const basq::CError&) {
    throw invalid();
  }
  // The containment tests need a full location. Source and destination may not lie within each
  // other either, as the files would then be moved into their own tree.
  const bool absolute = source.hasScheme() || source.getPath().startsWith(u"/");
  if (!absolute || !backupFolder.contains(source) || source.contains(destination) || destination.contains(source))
    throw invalid();
  // The marker drives moves with overwrite: it may only name where this
  // folder came from, a folder of the same volume in another revision of
  // this backup folder. Anything else would let a stored text overwrite
  // another volume's backup.
  const CURI sourceRevision = source.getParent();
  // The IDs are compared, not the whole folder names, so the volume name part may differ between
  // the two revisions.
  const String volumeID = CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(destination.getName());
  if (!samePlace(sourceRevision.getParent(), backupFolder) || samePlace(sourceRevision, destination.getParent()) ||
      !isRevisionFolderName(sourceRevision.getName()) || volumeID.isEmpty() ||
      CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(source.getName()) != volumeID)
    throw invalid();

  // A move killed after it removed the emptied source leaves only the
  // marker to say where the files belong.
  if (!fs->folderExists(source)) fs->createFolder(source, 511);

  // The marker is left out of the moves, compared without regard to case, and stays until the
  // other items are back. If this is interrupted, the next load finds it and goes on with what
  // remains. The names are collected first because moving items changes the folder being listed.
  const String markerName = marker.getName().toLower();
  std::vector<String> names;
  P<basq::IFolderContentsIterator> it = fs->getFolderContents(volumeFolder);
  while (it->nextItem())
    if (it->getItemName().toLower() != markerName) names.push_back(it->getItemName());
  for (const String& name : names) fs->moveFileOrFolder(volumeFolder << name, source << name, true);
  // Closed before the deletion, which Windows may refuse for an open file.
  stream->close();
  stream = nullptr;
  fs->deleteFile(marker, true);
  try {
    // The marker is gone by now, so a later load will not try this again. The error is passed on,
    // and loadVolumeInfos reports it as an intermediate state of the backup.
    fs->deleteEmptyFolder(volumeFolder, true);
  } catch (const basq::CError& e) {
    basq::logError(e, "Image backup info: Error deleting dest folder after undoing move operation. Manual repair "
                      "needed!.");
    throw;
  }
}

// ---- loader threads ----

CImageBackupRevisionInfo::CCheckMoveInProgressThread::CCheckMoveInProgressThread(basq::IFileSystem* fs,
                                                                                 const CURI& volumeFolder)
    : basq::CThread(u"strx.imgBckRevNfo.chkmvprgrs"), m_fs(fs), m_volumeFolder(volumeFolder) {}

// The thread has to be ended here and not in the base class: runImpl uses this class's members,
// which are destroyed before the base destructor runs.
CImageBackupRevisionInfo::CCheckMoveInProgressThread::~CCheckMoveInProgressThread() { stop(true); }

// Leaves one of three outcomes: no marker, a marker that vanished during the wait, or one that
// outlasted it. The last is taken as an interrupted move. With zero steps there is no wait, and a
// marker counts as interrupted at once.
void CImageBackupRevisionInfo::CCheckMoveInProgressThread::runImpl() {
  const CURI marker = m_volumeFolder << CImageBackupRevisionVolumeInfo::getMoveInProgressFromFileName();
  // A failure of this first look is passed on unchanged; failures during the wait below become an
  // intermediate state error that names the backup folder, two levels up.
  if (!m_fs->fileExists(marker)) return;
  m_stillPresent = true;
  try {
    const int steps = getMoveMarkerWaitSteps();
    const int64_t stepMillis = getMoveMarkerWaitStepMillis();
    // Whole seconds, rounded down: 30 steps of 1000 ms show as 30, 3 steps of 100 ms as 0.
    basq::logWarning("Image backup info: Found 'move in progress' marker file in folder " + quoted(m_volumeFolder) +
                     ". Waiting " + basq::toString(steps * stepMillis / 1000) + " seconds.");
    for (int i = 0; i < steps; ++i) {
      basq::CThread::sleep(stepMillis);
      if (!m_fs->fileExists(marker)) {
        m_stillPresent = false;
        basq::logWarning("Image backup info: 'move in progress' file has vanished. Move is either finished or has "
                         "been undone by someone else. Restarting enumeration.");
        break;
      }
    }
    if (m_stillPresent)
      basq::logWarning("Image backup info: 'move in progress' file still exists. Assuming that the process was "
                       "interrupted.");
  } catch (const basq::CError& e) {
    throw CImageBackupInIntermediateStateError(m_volumeFolder.getParent().getParent(), &e);
  }
  // Set for a vanished marker too, so that loadVolumeInfos lists the folders again.
  m_found = true;
}

CImageBackupRevisionInfo::CParseVolumeThread::CParseVolumeThread(basq::IFileSystem* fs, const CURI& volumeFolder)
    : basq::CThread(u"strx.imgBckRevNfo.parseVol"), m_fs(fs), m_volumeFolder(volumeFolder) {}

CImageBackupRevisionInfo::CParseVolumeThread::~CParseVolumeThread() { stop(true); }

// An exception from here reaches loadVolumeInfos through the join, and m_result is read after that
// join has succeeded.
void CImageBackupRevisionInfo::CParseVolumeThread::runImpl() {
  m_result = CImageBackupRevisionVolumeInfo::fromFolder(m_fs.get(), m_volumeFolder);
}

}  // namespace strx
