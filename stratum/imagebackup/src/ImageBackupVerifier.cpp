/*
 * Verifies an image backup folder in small steps that can be stored and resumed. Each call of
 * work() does one piece: first the checks of folder names and backup types, then the preparation,
 * then the reading of each volume's disk grain by grain, and last the spreading of errors to
 * dependent volumes and the sorting. Findings about the backup are collected as errors instead of
 * being thrown, and the walk over the volumes goes on after a bad one. The current revision,
 * volume, disk and hash reader together form the position of that walk, which getStatus reports
 * and storeState saves. A small adapter class at the end offers the verifier through the general
 * part interface.
 */
#include "strx/ImageBackupVerifier.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "reliq/Digests.h"
#include "strx/BackupVerifierOp.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

String num(int64_t v) { return basq::toString(v); }
// The one text form of a folder used for map keys, stored state and comparison. Keys are built
// from normalized URIs; a key made in another way would miss its entry.
String text(const CURI& uri) { return uri.toString(false); }

CURI grainHashFileOf(const CImageBackupRevisionVolumeInfo& volume) {
  return volume.getVolumeBackupFolderURI() << CImageBackupRevisionVolumeInfo::getGrainHashFileName();
}

basq::CError invalidFormat(BackupFormat format) {
  return basq::CError("Internal error: CImageBackupVerifier used with invalid backup format: " + num(format));
}

bool isVMDKFormat(BackupFormat format) { return format == backupFormatImage || format == backupFormatImageVDKE; }

}  // namespace

// ---- CVerifyError

CImageBackupVerifier::CVerifyError::CVerifyError(basq::CDataInStream& in) {
  in.readUInt8();  // its version; every one reads alike
  const uint8_t type = in.readUInt8();
  // Checked before the cast, so that m_type can only hold a known type. A type added after
  // BrokenDependency needs this limit raised, or stored errors of that type cannot be loaded.
  if (type > BrokenDependency)
    throw CStreamFormatError("Invalid image backup verifier error type " + num(type), CStreamFormatError::invalidContent);
  m_type = Type(type);
  m_uri = CURI(in.readString());
}

// Writes version, type and URI in the order in which the constructor above reads them.
void CImageBackupVerifier::CVerifyError::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1).writeUInt8(m_type).writeString(text(m_uri));
}

// Orders by folder first and type second, so errors of one folder stand together and equal errors
// become neighbours in the sorted list.
bool CImageBackupVerifier::CVerifyError::operator<(const CVerifyError& o) const {
  const String a = text(m_uri), b = text(o.m_uri);
  if (a != b) return a < b;
  return m_type < o.m_type;
}

// ---- CImageBackupVerifier

CImageBackupVerifier::CImageBackupVerifier(basq::IFileSystem* fileSystem, const CURI& backupFolder,
                                           BackupFormat format, const String& password)
    : m_fileSystem(fileSystem), m_backupFolder(backupFolder), m_format(format), m_password(password) {
  m_info = new CImageBackupInfo(fileSystem, backupFolder, true);
  m_digest = reliq::CDigestType_MD5().createDigest();
}

// The step number advances only after the step's method has returned, so a step that throws is run
// again by the next call. Step 5 is the exception: it needs many calls and moves on to step 6 by
// itself. The numbers are part of the stored state, so changing their meaning would make older
// states resume in the wrong place.
void CImageBackupVerifier::work() {
  switch (m_step) {
    case 0: work_CheckForRevisionFoldersWithBadNames(); m_step = 1; return;
    case 1: work_CheckForVolumeFoldersWithBadNames(); m_step = 2; return;
    case 2: work_CheckLatestVolumeRevisionsAreFull(); m_step = 3; return;
    case 3: work_InitTotalVolumeContainerFileSize(); m_step = 4; return;
    case 4: work_InitVerifyDiskData(); m_step = 5; return;
    case 5: work_VerifyDiskData(); return;
    case 6: work_PropagateParentErrors(); m_step = 7; return;
    case 7: work_SortErrorsAndRemoveDuplicates(); m_step = 8; return;
    case 8: return;
    // loadState takes the step byte as it comes, so a damaged state is noticed here.
    default:
      throw basq::CError("Internal error: invalid state " + num(m_step) + " for image backup verifier.");
  }
}

// Maps each subfolder to false, meaning not recognised yet. The callers then set the folders they
// know to true, and whatever is still false has a bad name. Plain files are left out.
basq::TMap<String, bool> CImageBackupVerifier::listSubFolders(const CURI& folder) {
  basq::TMap<String, bool> found;
  P<basq::IFolderContentsIterator> it = m_fileSystem->getFolderContents(folder);
  while (it->nextItem()) {
    P<basq::IFileInfoBase> info = it->getItemInfo();
    if (info && info->getType() == basq::IFileInfoBase::typeFolder)
      found.set(text((folder << it->getItemName()).toNormalized()), false);
  }
  return found;
}

void CImageBackupVerifier::work_CheckForRevisionFoldersWithBadNames() {
  basq::TMap<String, bool> folders = listSubFolders(m_backupFolder);
  // This may also add a known folder that was not listed. That does no harm, since only entries
  // that are still false are reported.
  for (const auto& r : m_info->getRevisionInfos()) folders.set(text(r->getFolderURI().toNormalized()), true);
  // In this format the "base" folder belongs to the backup without being a revision.
  if (m_format == backupFormatImageGrist) folders.set(text((m_backupFolder << "base").toNormalized()), true);
  for (const auto& [folder, recognised] : folders) {
    if (recognised) continue;
    basq::logError("Image backup verify: found bad revision folder name: '" + folder + "')");
    addError(CVerifyError::BadRevisionFolderName, CURI(folder));
  }
}

void CImageBackupVerifier::work_CheckForVolumeFoldersWithBadNames() {
  auto& revisions = m_info->getRevisionInfos();
  // The newest first: a move interrupted into a newer revision is undone
  // when that one loads, before the older one is read.
  for (size_t i = revisions.size(); i-- > 0;) revisions[i]->getVolumeInfos();
  for (const auto& r : revisions) {
    basq::TMap<String, bool> folders = listSubFolders(r->getFolderURI());
    for (const auto& v : r->getVolumeInfos()) folders.set(text(v->getVolumeBackupFolderURI().toNormalized()), true);
    for (const auto& [folder, recognised] : folders) {
      if (recognised) continue;
      basq::logError("Image backup verify: found bad volume folder name: '" + folder + "')");
      addError(CVerifyError::BadVolumeFolderName, CURI(folder));
    }
  }
}

// Volumes in older revisions may have their parents in newer ones. The newest revision has nothing
// newer to lean on, so each of its volumes must be a full backup.
void CImageBackupVerifier::work_CheckLatestVolumeRevisionsAreFull() {
  if (m_format == backupFormatImageGrist) return;
  P<CImageBackupRevisionInfo> newest = m_info->getNewestRevisionInfo();
  if (!newest) return;
  for (const auto& v : newest->getVolumeInfos()) {
    if (v->getBackupType() == volumeBackupFull) continue;
    basq::logError("Image backup verify: latest volume revision not full backup: '" +
                   v->getVolumeBackupFolderURI().toString() + "'");
    addError(CVerifyError::LatestVolumeRevisionNotFull, v->getVolumeBackupFolderURI());
  }
}

// The sum is used only for progress figures, so read errors do not stop the verification. A file
// whose size cannot be read is left out, and a folder that cannot be listed counts as 0. An
// unsupported format still throws.
int64_t CImageBackupVerifier::tryGetVolumeContainerFileSize(const CURI& volumeFolder) {
  if (m_format == backupFormatImageGrist) return 0;
  if (!isVMDKFormat(m_format))
    throw basq::CError("Internal Error: CImageBackupVerifier used with invalid format: " + num(m_format));
  const String extension = m_format == backupFormatImage ? u".vmdk" : u".vdke";
  int64_t sum = 0;
  try {
    P<basq::IFolderContentsIterator> it = m_fileSystem->getFolderContents(volumeFolder);
    while (it->nextItem()) {
      const String name = it->getItemName().toLower();
      if (!name.startsWith(u"disk") && !name.endsWith(extension)) continue;
      try {
        P<basq::IFileInfoBase> info = it->getItemInfo();
        if (info && info->getType() == basq::IFileInfoBase::typeFile) sum += info->getSize();
      } catch (const basq::CError& e) {
        basq::logError(e, "Error determining size of data file volume folder '" + volumeFolder.toString() +
                              "'. Ignoring.");
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, "Error determining size of volume folder '" + volumeFolder.toString() + "'. Ignoring.");
    return 0;
  }
  return sum;
}

void CImageBackupVerifier::work_InitTotalVolumeContainerFileSize() {
  int64_t total = 0;
  for (const auto& r : m_info->getRevisionInfos())
    for (const auto& v : r->getVolumeInfos()) total += tryGetVolumeContainerFileSize(v->getVolumeBackupFolderURI());
  m_totalContainerSize = total;
}

void CImageBackupVerifier::work_InitVerifyDiskData() {
  // Step 5 raises an index before using it, so -1 makes the first call start at 0.
  m_revisionIndex = -1;
  m_revision = nullptr;
  m_volumeIndex = -1;
  m_volume = nullptr;
  m_hashReader = nullptr;
  m_currentContainerSize = 0;
}

bool CImageBackupVerifier::isNewestRevision() const {
  return m_revision && m_revision == m_info->getNewestRevisionInfo();
}

// Each call does one small piece of work, so that status and stored state stay current. With one
// revision of two volumes, a call opens volume 0, further calls check a grain each, and a last one
// finishes the volume; volume 1 follows in the same way. The next call finds index 2 past the end
// and drops the revision, and the one after raises the revision index to 1 and sets step 6.
void CImageBackupVerifier::work_VerifyDiskData() {
  if (!m_revision) {
    m_volumeIndex = -1;
    m_volume = nullptr;
    ++m_revisionIndex;
    if (m_revisionIndex >= int(m_info->getRevisionInfos().size())) m_step = 6;
    else m_revision = m_info->getRevisionInfos()[size_t(m_revisionIndex)];
  }
  if (m_format == backupFormatImageGrist)
    throw basq::CNotImplementedError("CImageBackupVerifier::verifyDiskData for grist format");
  if (!isVMDKFormat(m_format)) throw invalidFormat(m_format);
  // Reached without a revision when all of them are done and the step has just been set to 6.
  if (!m_revision) return;

  bool opening = false;
  if (!m_volume) {
    // finishVolume leaves the old disk open, so it is released here before the next volume is
    // taken.
    m_disk = nullptr;
    ++m_volumeIndex;
    if (m_volumeIndex >= int(m_revision->getVolumeInfos().size())) {
      // Without a revision, the next call moves on to the following one and starts its volumes
      // from the beginning.
      m_revision = nullptr;
      return;
    }
    m_volume = m_revision->getVolumeInfos()[size_t(m_volumeIndex)];
    m_hashReader = nullptr;
    opening = true;
  } else if (!m_disk) {
    // Left so by a state whose disk was not open.
    m_volume = nullptr;
    return;
  }
  try {
    if (opening) openCurrentVolume();
    else verifyNextGrain();
  } catch (const basq::CError& e) {
    // A volume that cannot be opened or read becomes a single BadVolumeData error. The folder is
    // fetched first because m_volume is cleared below. As the index has already moved on, the next
    // call continues with the following volume.
    const CURI folder = m_volume->getVolumeBackupFolderURI();
    basq::logError(e, "Image backup verify: Exception while verifying volume data. Reporting as BadVolumeData error "
                      "(volumeFolder: '" + folder.toString() + "')");
    addError(CVerifyError::BadVolumeData, folder);
    m_volume = nullptr;
    m_hashReader = nullptr;
    m_disk = nullptr;
    m_currentContainerSize = 0;
  }
}

// Used both for a fresh volume, at position 0, and by loadState, at the stored position.
void CImageBackupVerifier::openDisk(int64_t position) {
  const CURI diskFile =
      m_volume->getVolumeBackupFolderURI() << CImageBackupRevisionVolumeInfo::getDiskFileName(m_format);
  // Parents lie in newer revisions of this backup folder; they are opened
  // only when a read needs one.
  m_disk = new diskform::CVMDKDisk(m_fileSystem, diskFile, basq::IIOStream::accessRead, m_password,
                                   diskform::CVMDKDisk::kDefaultCompressionLevel, diskform::CVMDKDisk::kOwnCache,
                                   diskform::CVMDKDisk::kOpenParentItself, m_backupFolder);
  // The buffer holds exactly one grain. verifyNextGrain takes its step width from this size, so it
  // has to be set each time a disk is opened.
  m_grainBuffer.setUsed(size_t(m_disk->getGrainSizeBytes()));
  m_disk->seek(position);
}

void CImageBackupVerifier::openCurrentVolume() {
  const CURI folder = m_volume->getVolumeBackupFolderURI();
  m_currentContainerSize = tryGetVolumeContainerFileSize(folder);
  openDisk(0);
  const CURI hashFile = grainHashFileOf(*m_volume);
  // Hashes are compared only in the newest revision. Volumes of older revisions, and volumes
  // without a hash file, are checked just by reading their data.
  if (isNewestRevision() && m_fileSystem->fileExists(hashFile)) {
    m_hashReader = new CVolumeGrainHashReader_SingleFile(m_fileSystem, hashFile, m_digest->getSize());
    m_hashBuffer.setUsed(size_t(m_digest->getSize()));
  }
  const CURI parent = m_disk->getParentDiskMainURI().toNormalized();
  // No parent means the volume stands alone, and there is no dependency to record.
  if (parent.isEmpty()) return;
  // The error does not end the work on this volume: the dependency is still recorded below, and
  // the volume's own grains are still read.
  if (!m_fileSystem->fileExists(parent)) {
    basq::logError("Image backup verify: volume's parent disk not found (volumeFolder: '" + folder.toString() + "')");
    addError(CVerifyError::ParentDiskNotFound, folder.toNormalized());
  }
  const CURI parentFolder = parent.getParent().toNormalized();
  if (parentFolder.isEmpty()) return;
  // Maps a parent's folder to the folders that depend on it, which is the direction
  // work_PropagateParentErrors follows. If volume folder A has its parent disk in folder B, then A
  // is added to the list under B.
  basq::TList<CURI>* list = m_dependents.find(text(parentFolder));
  if (!list) {
    m_dependents.set(text(parentFolder), basq::TList<CURI>());
    list = m_dependents.find(text(parentFolder));
  }
  list->add(folder.toNormalized());
}

// Handles one grain per call. The position of the disk is the only cursor, so every path before
// the end has to move it forward, or the step would never finish.
void CImageBackupVerifier::verifyNextGrain() {
  const int64_t size = m_disk->getSizeBytes();
  const int64_t position = m_disk->getPosition();
  if (position < size) {
    if (m_hashReader) {
      // The last grain may be short, and only its real bytes are read and hashed. A disk of 150000
      // bytes with grains of 65536 gives two full reads and one of 18928 bytes.
      const int64_t n = std::min<int64_t>(int64_t(m_grainBuffer.getUsed()), size - position);
      m_disk->read(m_grainBuffer.getData(), int32_t(n));
      // One digest object serves all grains, so it must be reset before each. That is also why the
      // stored state needs no digest: between two calls nothing in it is still needed.
      m_digest->reset();
      m_digest->update(m_grainBuffer.getData(), size_t(n));
      m_digest->finish();
      if (m_hashReader->tryReadHash(m_hashBuffer)) {
        if (std::memcmp(m_hashBuffer.getData(), m_digest->getResult(), m_hashBuffer.getUsed()) != 0) reportMismatch();
        return;
      }
      // A hash file that ends before the disk does is not reported as a mismatch. The reader is
      // dropped, and the remaining grains take the path without hashes.
      if (!m_hashReader->mightHaveMoreHashes()) m_hashReader = nullptr;
      return;
    }
    const int64_t n = std::min<int64_t>(int64_t(m_grainBuffer.getUsed()), size - position);
    // Without a hash, reading is the test: a grain that cannot be read throws and ends up as
    // BadVolumeData. Grains that are missing here or need the parent are passed over with a seek,
    // which spares opening the parent; the parent's data is checked when its own volume has its
    // turn.
    if (m_disk->isGrainWrittenAndIndependentOfParent()) m_disk->read(m_grainBuffer.getData(), int32_t(n));
    else m_disk->seek(position + n);
    return;
  }
  // At the end of the disk no hash may be left over. One more means that the hash file describes
  // more grains than the disk has.
  if (m_hashReader && m_hashReader->tryReadHash(m_hashBuffer)) reportMismatch();
  finishVolume();
}

void CImageBackupVerifier::reportMismatch() {
  const CURI folder = m_volume->getVolumeBackupFolderURI();
  basq::logError("Image backup verify: found grain hash mismatch (volumeFolder: '" + folder.toString() + "')");
  addError(CVerifyError::GrainHashMismatch, folder);
  // Dropping the reader ends the comparison for this volume, so it gets one mismatch error and not
  // one for every grain. The remaining grains are still read.
  m_hashReader = nullptr;
}

void CImageBackupVerifier::finishVolume() {
  // The whole container size counts as done only now. Until then getStatus adds the share that
  // matches the position in the disk, and clearing the current size keeps it from being counted
  // twice.
  m_bytesDone += m_currentContainerSize;
  m_volume = nullptr;
  m_hashReader = nullptr;
  m_currentContainerSize = 0;
}

// Follows the dependents downwards and collects them in the set, which also marks what has been
// visited, so that even a circular chain ends. If A depends on B and B on C, starting from C
// yields B and A, but not C itself.
void CImageBackupVerifier::markDependenciesBroken(const String& folder, basq::TSet<String>& broken) {
  const basq::TList<CURI>* dependents = m_dependents.find(folder);
  if (!dependents) return;
  for (const CURI& d : *dependents) {
    const String key = text(d);
    if (broken.contains(key)) continue;
    broken.add(key);
    markDependenciesBroken(key, broken);
  }
}

// Only errors that make a folder unusable as a parent are passed on. A hash mismatch or a latest
// revision that is not full stays with its own volume.
void CImageBackupVerifier::work_PropagateParentErrors() {
  basq::TSet<String> broken;
  for (const CVerifyError& e : m_errors)
    if (e.getType() == CVerifyError::BadVolumeFolderName || e.getType() == CVerifyError::BadVolumeData ||
        e.getType() == CVerifyError::ParentDiskNotFound)
      markDependenciesBroken(text(e.getURI().toNormalized()), broken);
  // The new errors are added after the loop over m_errors, because addError extends that same
  // list. Since the folders form a set, each gets one BrokenDependency error however many of its
  // ancestors are bad.
  for (const String& folder : broken) {
    basq::logError("Image backup verify: volume backup has a broken dependency (volumeFolder: '" + folder + "')");
    addError(CVerifyError::BrokenDependency, CURI(folder));
  }
}

void CImageBackupVerifier::work_SortErrorsAndRemoveDuplicates() {
  std::vector<CVerifyError> sorted(m_errors.begin(), m_errors.end());
  std::stable_sort(sorted.begin(), sorted.end());
  m_errors.clear();
  for (size_t i = 0; i < sorted.size(); ++i) {
    m_errors.add(sorted[i]);
    // An error equal to the one before it goes, and the walk goes on after it.
    if (i + 1 < sorted.size() && sorted[i] == sorted[i + 1]) ++i;
  }
}

// Needs a current volume and revision; getStatus calls it only while a volume is open. The text is
// the revision folder's name, a dash and the volume's name.
String CImageBackupVerifier::getCurrentItemText() const {
  const CURI folder = m_volume->getVolumeBackupFolderURI();
  try {
    String name, id;
    CImageBackupRevisionVolumeInfo::tryParseFolderName(folder.getName(), name, id);
    // A single character is taken as a drive letter, so "C" is shown as "C:". Without a name the
    // volume ID is shown.
    if (name.size() == 1) name += u":";
    if (name.isEmpty()) name = m_volume->getVolumeID();
    return m_revision->getFolderURI().getName() + u" - " + name;
  } catch (const basq::CError&) {
    return folder.isFileURI() ? folder.toFilePath().toString() : folder.toString();
  }
}

// Progress is the size of the finished volumes plus an estimate for the current one. With 3000
// bytes done, a current container of 1000 bytes read halfway and a total of 8000, the done size is
// 3500 and the progress 0.4375.
CBackupStatus CImageBackupVerifier::getStatus() {
  CBackupStatus status;
  if (isFinished()) {
    status.setAction(CBackupStatus::idle);
    return status;
  }
  status.setAction(CBackupStatus::working);
  status.setTotalFileSizeSum(m_totalContainerSize);
  int64_t itemDone = 0;
  if (m_step == 5 && m_volume) {
    status.setCurrentItem(getCurrentItemText());
    if (m_format == backupFormatImageGrist)
      throw basq::CNotImplementedError("CImageBackupVerifier::getStatus for grist format");
    if (!isVMDKFormat(m_format)) throw invalidFormat(m_format);
    if (m_disk && m_currentContainerSize >= 0) {
      const int64_t size = m_disk->getSizeBytes();
      // Scales the position in the disk to the container's size, because the files may be smaller
      // than the disk they describe. An empty disk would divide by zero and counts as 0.
      itemDone = size < 1 ? 0 : int64_t(double(m_currentContainerSize) * (double(m_disk->getPosition()) / double(size)));
      status.setCurrentItemSize(m_currentContainerSize);
      status.setCurrentItemDoneSize(itemDone);
    }
  }
  const int64_t done = m_bytesDone + itemDone;
  status.setFileSizeDone(done);
  // With a total of 0 no progress is set, which avoids another division by zero.
  if (m_totalContainerSize > 0) status.setProgress(double(done) / double(m_totalContainerSize));
  return status;
}

// loadState has to read these fields in the same order and with the same types; a change to either
// needs a new version number. Revision, volume, disk and hash reader are stored as flags next to
// indexes and positions, and are looked up or opened again on loading.
void CImageBackupVerifier::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1).writeUInt8(uint8_t(m_step)).writeInt64(m_totalContainerSize);
  out.writeInt32(m_revisionIndex).writeBool(bool(m_revision));
  out.writeInt32(m_volumeIndex).writeBool(bool(m_volume));
  out.writeInt64(m_currentContainerSize);
  out.writeBool(bool(m_disk));
  if (m_disk) out.writeInt64(m_disk->getPosition());
  out.writeBool(bool(m_hashReader));
  if (m_hashReader) m_hashReader->storeState(out);
  out.writeInt64(m_bytesDone);
  out.writeUInt32(uint32_t(m_dependents.size()));
  for (const auto& [parent, dependents] : m_dependents) {
    out.writeString(parent).writeUInt32(uint32_t(dependents.size()));
    for (const CURI& d : dependents) out.writeString(text(d));
  }
  out.writeUInt32(uint32_t(m_errors.size()));
  for (const CVerifyError& e : m_errors) e.store(out);
}

// Expects a newly created verifier, because the dependents and errors that are read are added to
// those already present. Each stored field is read even if its object cannot be restored, since
// skipping one would shift everything after it.
void CImageBackupVerifier::loadState(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid image backup verifier state version " + num(version),
                             CStreamFormatError::unsupportedVersion);
  m_step = in.readUInt8();
  m_totalContainerSize = in.readInt64();
  m_revisionIndex = in.readInt32();
  const bool hasRevision = in.readBool();
  m_revision = nullptr;
  const auto& revisions = m_info->getRevisionInfos();
  // The steps count on from these indexes. A negative one is a damaged state; one past the
  // end means revisions went since, and counts as the end.
  if (m_revisionIndex < -1)
    throw CStreamFormatError("Invalid image backup verifier state: revision " + num(m_revisionIndex),
                             CStreamFormatError::invalidContent);
  m_revisionIndex = std::min(m_revisionIndex, int(revisions.size()));
  if (hasRevision && m_revisionIndex >= 0 && m_revisionIndex < int(revisions.size()))
    m_revision = revisions[size_t(m_revisionIndex)];
  m_volumeIndex = in.readInt32();
  if (m_volumeIndex < -1)
    throw CStreamFormatError("Invalid image backup verifier state: volume " + num(m_volumeIndex),
                             CStreamFormatError::invalidContent);
  const bool hasVolume = in.readBool();
  m_volume = nullptr;
  // The volume index is limited in the same way, but only when its revision was found, because
  // otherwise there is no list to measure it against.
  if (m_revision) m_volumeIndex = std::min(m_volumeIndex, int(m_revision->getVolumeInfos().size()));
  if (hasVolume && m_revision && m_volumeIndex >= 0 && m_volumeIndex < int(m_revision->getVolumeInfos().size()))
    m_volume = m_revision->getVolumeInfos()[size_t(m_volumeIndex)];
  m_currentContainerSize = in.readInt64();
  m_disk = nullptr;
  if (in.readBool()) {
    // The position is taken from the stream in any case, but the disk is opened only if its volume
    // still exists.
    const int64_t position = in.readInt64();
    if (m_volume) openDisk(position);
  }
  m_hashReader = nullptr;
  if (in.readBool()) {
    const CVolumeGrainHashReader_SingleFile::State reader = CVolumeGrainHashReader_SingleFile::loadState(in);
    // The hashes are compared with this verifier's digest, so they are of its size.
    if (reader.hashSize != int32_t(m_digest->getSize()))
      throw CStreamFormatError("Invalid image backup verifier state: hash size " + num(reader.hashSize),
                               CStreamFormatError::invalidContent);
    // The hashes read are those beside the volume, not a file the state names: the state lies in the
    // storage, where anyone who can write there could name another file or host.
    if (m_volume) {
      m_hashReader = new CVolumeGrainHashReader_SingleFile(m_fileSystem, grainHashFileOf(*m_volume), reader);
      // The comparison uses the length of this buffer, so it must match the digest size, as it
      // does after openCurrentVolume.
      m_hashBuffer.setUsed(size_t(reader.hashSize));
    }
  }
  m_bytesDone = in.readInt64();
  for (uint32_t n = in.readUInt32(); n > 0; --n) {
    const String parent = in.readString();
    basq::TList<CURI> dependents;
    for (uint32_t k = in.readUInt32(); k > 0; --k) dependents.add(CURI(in.readString()));
    // The list is looked up again after it was inserted, so that the additions go to the list
    // inside the map and not to a copy.
    basq::TList<CURI>* list = m_dependents.find(parent);
    if (!list) {
      m_dependents.set(parent, basq::TList<CURI>());
      list = m_dependents.find(parent);
    }
    for (const CURI& d : dependents) list->add(d);
  }
  for (uint32_t n = in.readUInt32(); n > 0; --n) m_errors.add(CVerifyError(in));
}

// ---- CImageBackupVerifierParts

namespace {

// An adapter without state of its own: every call goes to the verifier, which it keeps alive
// through its pointer.
class CImageVerifierPart : public basq::CBase, public virtual IImageBackupVerifierPart {
 public:
  explicit CImageVerifierPart(CImageBackupVerifier* verifier) : m_verifier(verifier) {}
  void work() override { m_verifier->work(); }
  bool isFinished() override { return m_verifier->isFinished(); }
  CBackupStatus getStatus() override { return m_verifier->getStatus(); }
  void storeState(basq::CDataOutStream& out) const override { m_verifier->storeState(out); }
  void loadState(basq::CDataInStream& in) override { m_verifier->loadState(in); }
  // Copies the errors into the interface's plain form, with the type as a number, so that callers
  // need not know the verifier's own error class.
  std::vector<CVerifyError> getErrorList() const override {
    std::vector<CVerifyError> errors;
    for (const auto& e : m_verifier->getErrorList()) errors.push_back({int32_t(e.getType()), e.getURI()});
    return errors;
  }

 private:
  P<CImageBackupVerifier> m_verifier;
};

}  // namespace

// The verifier's constructor already creates the backup info for the folder. No checking happens
// before the first call of work().
P<IImageBackupVerifierPart> CImageBackupVerifierParts::createImageBackupVerifier(basq::IFileSystem* fs,
                                                                                 const CURI& storageFolder,
                                                                                 BackupFormat format,
                                                                                 const String& password) {
  return new CImageVerifierPart(new CImageBackupVerifier(fs, storageFolder, format, password));
}

void CImageBackupVerifierParts::installAsDefault() { CBackupVerifierOp::setDefaultPartsFactory(new CImageBackupVerifierParts()); }

}  // namespace strx
