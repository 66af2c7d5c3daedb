/*
 * Gives the API access to a backup in a storage, from its format down to the data of single
 * volumes. BackupAccessor holds location and file system and settles the format; openImageBackup
 * builds an ImageBackup with all its revisions, and these make their volumes and disks when first
 * asked and keep them. Classes that fill members late guard them with a mutex of their own, and
 * methods ending in "Locked" expect the caller to hold it. The objects share the accessor's file
 * system, and with it the logins.
 */
#include "hgwy/BackupAccessor.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/NativeInStream.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strx/SecretFiles.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageSystemInfo.h"

namespace hgwy {

using basq::CMutexLock;
using basq::P;
using basq::String;

namespace {

bool isImageFormat(int format) {
  return format == strx::backupFormatImage || format == strx::backupFormatImageGrist ||
         format == strx::backupFormatImageVDKE;
}

// The distinct signatures of the disks the volume lies on, ascending.
std::set<std::string> diskSignaturesOf(const strx::CVolumeInfo& volume) {
  std::set<std::string> signatures;
  for (const P<strx::CDiskExtentInfo>& extent : volume.getDiskExtents())
    signatures.insert(extent->getDiskSignature().toUTF8());
  return signatures;
}

}  // namespace

// --- volumes

ImageBackupVolume::ImageBackupVolume(const strx::CImageBackupRevisionVolumeInfo& volume,
                                     basq::IFileSystem* fileSystem, int backupFormat, const String& diskSignature)
    : m_fileSystem(fileSystem),
      m_backupFormat(backupFormat),
      m_folder(volume.getVolumeBackupFolderURI()),
      m_uriText(m_folder.toString(false).toUTF8()),
      m_volumeId(volume.getVolumeID()),
      m_fullBackup(volume.getBackupType() == strx::volumeBackupFull),
      m_complete(volume.isComplete()),
      m_diskMetaVolume(volume.isDiskMetaVolume()),
      m_autoAdded(volume.getAutoAdded()),
      m_diskSignature(diskSignature) {}

// Serves both openStream and copyDataToFile. Each call makes a new accessor and a new stream, so
// readers do not share a position.
P<basq::IInStream> ImageBackupVolume::openData(const String& password) {
  P<strx::CImageBackupVolumeDataAccessor> accessor(new strx::CImageBackupVolumeDataAccessor(
      m_fileSystem.get(), m_folder, static_cast<strx::BackupFormat>(m_backupFormat), password));
  return accessor->createInStream(false);
}

std::shared_ptr<NativeInStream> ImageBackupVolume::openStream(const String& password) {
  return std::make_shared<NativeBasqInStream>(openData(password).get());
}

void ImageBackupVolume::copyDataToFile(const basq::TPathImpl<basq::CWindowsPathTraits>& file,
                                       const String& password) {
  P<basq::IInStream> in = openData(password);
  P<basq::CWindowsFileOutStream> out(new basq::CWindowsFileOutStream(file, true));
  // One 1 MiB buffer: few reads, bounded memory.
  std::vector<unsigned char> buffer(1 << 20);
  // The end of the stream ends the loop, not a short or empty read: readLax may deliver less than
  // asked, and only the bytes it reports are written.
  while (!in->isEndOfStream()) {
    const int64_t got = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got > 0) out->write(buffer.data(), got);
  }
  // Closed explicitly, so that an error on closing reaches the caller and is not left to the
  // release of the stream.
  out->close();
}

// --- revisions

ImageBackupRevision::ImageBackupRevision(strx::CImageBackupRevisionInfo* revision, basq::IFileSystem* fileSystem,
                                         int backupFormat)
    : m_fileSystem(fileSystem),
      m_backupFormat(backupFormat),
      m_folderUriText(revision->getFolderURI().toNormalized().toString(false).toUTF8()),
      m_revisionId(folderUriToRevisionId(m_folderUriText)),
      m_startTime(toUnixSeconds(revision->getStartTime())),
      m_revision(revision) {}

ImageBackupRevision::~ImageBackupRevision() = default;

// The engine's revision object is shared by the calls on this revision, so even this query takes
// the mutex.
bool ImageBackupRevision::isFinished() {
  CMutexLock lock(m_mutex);
  return m_revision->isFinished();
}

// The ID is the encoded folder URI, so revisionIdToFolderUri gets the folder back without a table.
// The constructor normalizes the URI first, so that different spellings of one folder give the
// same ID.
String ImageBackupRevision::folderUriToRevisionId(const std::string& folderUri) {
  return encodeUrlSafeShortId(String(folderUri));
}

std::string ImageBackupRevision::revisionIdToFolderUri(const String& revisionId) {
  return decodeUrlSafeShortId(revisionId).toUTF8();
}

P<strx::CStorageSystemInfo> ImageBackupRevision::storageSystemInfoLocked() {
  if (!m_storageSystemInfoTried) {
    // Set before the attempt, so a failed load is not repeated with every call. The result then
    // stays null, and the callers have to cope with that.
    m_storageSystemInfoTried = true;
    try {
      m_storageSystemInfo = m_revision->loadStorageSystemInfo(m_fileSystem.get());
    } catch (const std::exception& e) {
      basq::logWarning(e, "Unable to load storage system info from image backup revision. Ignoring.");
    }
  }
  return m_storageSystemInfo;
}

P<strx::CStorageSystemInfo> ImageBackupRevision::getStorageSystemInfo() {
  CMutexLock lock(m_mutex);
  return storageSystemInfoLocked();
}

// Throws for an unknown ID, unlike tryFindVolumeByVolumeId, so its callers can use the result
// unchecked.
P<strx::CImageBackupRevisionVolumeInfo> ImageBackupRevision::volumeInfoLocked(const String& volumeId) {
  for (const P<strx::CImageBackupRevisionVolumeInfo>& volume : m_revision->getVolumeInfos())
    if (volume->getVolumeID() == volumeId) return volume;
  throw basq::CError("Volume with ID '" + volumeId + "' not found in backup revision.");
}

void ImageBackupRevision::buildVolumesLocked() {
  // Built volumes are kept, so callers get the same objects each time. For a revision without
  // volumes the list stays empty and the short walk is simply repeated.
  if (!m_volumes.empty()) return;
  P<strx::CStorageSystemInfo> system = storageSystemInfoLocked();
  for (const P<strx::CImageBackupRevisionVolumeInfo>& volume : m_revision->getVolumeInfos()) {
    String signature;
    if (P<strx::CVolumeInfo> record = system ? system->findVolumeByID(volume->getVolumeID()) : nullptr) {
      const std::set<std::string> signatures = diskSignaturesOf(*record);
      // Only a volume on exactly one disk gets a signature. One that spans two disks, or has no
      // record, keeps an empty one, as no single disk could stand for it.
      if (signatures.size() == 1) signature = String(*signatures.begin());
    }
    m_volumes.push_back(std::make_shared<ImageBackupVolume>(*volume, m_fileSystem.get(), m_backupFormat, signature));
  }
}

// The list is copied under the mutex, so the caller can walk it without holding the lock. The
// volumes themselves are shared.
std::list<std::shared_ptr<ImageBackupVolume>> ImageBackupRevision::getVolumes() {
  CMutexLock lock(m_mutex);
  buildVolumesLocked();
  return m_volumes;
}

// getVolumes takes the mutex, so it must not be held here; the loop runs on the returned copy.
std::shared_ptr<ImageBackupVolume> ImageBackupRevision::tryFindVolumeByVolumeId(const String& volumeId) {
  for (const std::shared_ptr<ImageBackupVolume>& volume : getVolumes())
    if (volume->getVolumeId() == volumeId) return volume;
  return nullptr;
}

std::string ImageBackupRevision::getFriendlyVolumeDescription(const std::string& volumeId) {
  CMutexLock lock(m_mutex);
  P<strx::CImageBackupRevisionVolumeInfo> volume = volumeInfoLocked(String(volumeId));
  return describeRevisionVolume(*volume, storageSystemInfoLocked().get()).toUTF8();
}

std::shared_ptr<ImageBackupRevision::VolumeDetails> ImageBackupRevision::getVolumeDetails(
    const std::string& volumeId) {
  CMutexLock lock(m_mutex);
  P<strx::CImageBackupRevisionVolumeInfo> volume = volumeInfoLocked(String(volumeId));
  P<strx::CStorageSystemInfo> system = storageSystemInfoLocked();
  P<strx::CVolumeInfo> record = system ? system->findVolumeByID(String(volumeId)) : nullptr;
  // Without a record the size is -1 and the file system empty; the description then falls back to
  // the folder name.
  return std::make_shared<VolumeDetails>(describeRevisionVolumeWithInfo(*volume, record.get()).toUTF8(),
                                         record ? record->getSizeBytes() : -1,
                                         record ? record->getFileSystem().toUTF8() : std::string());
}

std::list<std::shared_ptr<Ziza::ImageBackupDisk>> ImageBackupRevision::getDisks() {
  CMutexLock lock(m_mutex);
  if (!m_disks.empty()) return m_disks;
  P<strx::CStorageSystemInfo> system = storageSystemInfoLocked();
  // Without system info no volume can be assigned to a disk, so the list is empty and no error is
  // raised.
  if (!system) return m_disks;
  std::map<std::string, Ziza::ImageBackupDisk> disks;
  for (const P<strx::CDiskInfo>& disk : system->getDisks()) {
    Ziza::ImageBackupDisk record;
    record.setDiskSignature(disk->getSignature().toUTF8());
    record.setSize(disk->getSizeBytes());
    // Keyed by signature, which the volumes below refer to; with equal signatures the later disk
    // replaces the earlier.
    disks[record.getDiskSignature()] = record;
  }
  struct OnDisk {
    Ziza::StringList ids;
    std::vector<std::string> descriptions;  // of the volumes not auto-added
  };
  std::map<std::string, OnDisk> volumes;
  for (const P<strx::CImageBackupRevisionVolumeInfo>& volume : m_revision->getVolumeInfos()) {
    P<strx::CVolumeInfo> record = system->findVolumeByID(volume->getVolumeID());
    // A volume the system info does not know cannot be placed on a disk and is left out.
    if (!record) continue;
    for (const std::string& signature : diskSignaturesOf(*record)) {
      OnDisk& on = volumes[signature];
      // A volume that spans two disks is entered under both. Its ID counts even if it was added
      // automatically, while the label text takes only the volumes that were not.
      on.ids.AddLast(volume->getVolumeID().toUTF8());
      if (!volume->getAutoAdded()) on.descriptions.push_back(describeRevisionVolume(*volume, system.get()).toUTF8());
      // A signature that a volume names but the disk list lacks still gets an entry, with -1 for
      // the unknown size.
      if (!disks.count(signature)) {
        Ziza::ImageBackupDisk unknown;
        unknown.setDiskSignature(signature);
        unknown.setSize(-1);
        disks[signature] = unknown;
      }
    }
  }
  // Runs over the disks that carry a volume of this revision, so a disk without one is not
  // returned. The map yields them in ascending order of signature.
  for (auto& [signature, on] : volumes) {
    // Sorted so that the label does not depend on the order of the volumes: "System (C:)" and
    // "Data (D:)" give "Data (D:), System (C:)".
    std::sort(on.descriptions.begin(), on.descriptions.end());
    std::string label;
    for (const std::string& d : on.descriptions) label += (label.empty() ? "" : ", ") + d;
    auto disk = std::make_shared<Ziza::ImageBackupDisk>(disks[signature]);
    disk->setDisplayLabel(label);
    disk->setVolumeIds(on.ids);
    m_disks.push_back(disk);
  }
  // The records are shared with the caller and with later calls, so changing one would change the
  // kept result.
  return m_disks;
}

// --- image backups

ImageBackup::ImageBackup(strx::CImageBackupInfo* info, basq::IFileSystem* fileSystem, int backupFormat)
    : m_fileSystem(fileSystem),
      m_backupFormat(backupFormat),
      m_info(info),
      m_storageUri(info->getBackupFolderURI().toString(false).toUTF8()) {
  // All revisions are built here and the list is not changed afterwards, which is why
  // tryFindRevisionWithId can search it without the mutex.
  for (const P<strx::CImageBackupRevisionInfo>& revision : info->getRevisionInfos())
    m_revisions.push_back(std::make_shared<ImageBackupRevision>(revision.get(), fileSystem, backupFormat));
}

ImageBackup::~ImageBackup() = default;

std::list<std::string> ImageBackup::getNonAutoAddedVolumeIds() {
  CMutexLock lock(m_mutex);
  // A flag and not a test for emptiness, so that an empty result is remembered as well.
  if (!m_nonAutoAddedRead) {
    basq::TArray<String> ids;
    m_info->getAllNonAutoAddedVolumeIDs(ids);
    for (const String& id : ids) m_nonAutoAddedVolumeIds.push_back(id.toUTF8());
    m_nonAutoAddedRead = true;
  }
  return m_nonAutoAddedVolumeIds;
}

std::shared_ptr<ImageBackupRevision> ImageBackup::tryFindRevisionWithId(const String& revisionId) const {
  for (const std::shared_ptr<ImageBackupRevision>& revision : m_revisions)
    if (revision->getRevisionId() == revisionId) return revision;
  return nullptr;
}

// --- accessors

BackupAccessor::BackupAccessor(const String& uri, const Ziza::WStringMap& logins) {
  // No format is given, so it is detected when a getter first needs it.
  setUp(uri, makeLoginManagerFromLoginMap(basq::CURI(uri), logins).get(), nullptr);
}

BackupAccessor::BackupAccessor(const String& uri, const Ziza::WStringMap& logins,
                               const Ziza::BackupStorageFormat& format) {
  setUp(uri, makeLoginManagerFromLoginMap(basq::CURI(uri), logins).get(), &format);
}

BackupAccessor::BackupAccessor(const String& uri, const WindowsPath& controlFolder,
                               const Ziza::BackupStorageFormat& format) {
  setUp(uri, strx::loadBackupLogins(controlFolder).get(), &format);
}

void BackupAccessor::setUp(const String& uri, basq::IFileSystemLoginManager* logins,
                           const Ziza::BackupStorageFormat* format) {
  m_location = uri.isEmpty() ? basq::CURI() : basq::CURI(uri);
  m_fileSystem = strx::createFileSystemForBackup();
  m_fileSystem->setLoginManager(logins);
  // A null or empty format counts as not given and leaves the detection to the first getter. A
  // given one is taken as it is, without a look at the storage.
  if (format && !format->isNull() && !format->getValue().empty()) {
    CMutexLock lock(m_mutex);
    setFormatLocked(toEngineBackupFormat(*format));
  }
}

void BackupAccessor::setFormatLocked(int backupFormat) {
  // The range check relies on the engine's formats being numbered without gaps from the standard
  // one to this last one.
  if (backupFormat < strx::backupFormatStandard || backupFormat > strx::backupFormatImageVDKE)
    throw std::runtime_error("Unknown strx::BackupFormat value: " + std::to_string(backupFormat));
  m_storageFormat = toApiStorageFormat(static_cast<strx::BackupFormat>(backupFormat));
  m_backupFormat = backupFormat;
  m_planType = isImageFormat(backupFormat) ? Ziza::BackupPlanType::Image() : Ziza::BackupPlanType::File();
  // Set last: if a conversion above throws, the format still counts as undetected.
  m_detected = true;
}

void BackupAccessor::detectLocked() {
  // A known format is not looked up again. A failed detection throws and leaves m_detected false,
  // so the next call tries once more.
  if (m_detected) return;
  strx::BackupFormat format{};
  int32_t dataVersion = 0;
  if (!strx::CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(m_fileSystem.get(), m_location, format,
                                                                        dataVersion))
    throw basq::CError("Unable to determine the format of backup '" + m_location.toString(true) + "'.");
  setFormatLocked(format);
}

// Like the two getters below, the first call may read the storage and can therefore throw.
int BackupAccessor::getBackupFormat() {
  CMutexLock lock(m_mutex);
  detectLocked();
  return m_backupFormat;
}

Ziza::BackupPlanType BackupAccessor::getPlanType() {
  CMutexLock lock(m_mutex);
  detectLocked();
  return m_planType;
}

Ziza::BackupStorageFormat BackupAccessor::getStorageFormat() {
  CMutexLock lock(m_mutex);
  detectLocked();
  return m_storageFormat;
}

// Goes through getPlanType and so may trigger the detection. setFormatLocked picks one of two plan
// types, so exactly one of this and isImageBackup is true.
bool BackupAccessor::isFileBackup() { return getPlanType().getValue() == Ziza::BackupPlanType::File().getValue(); }
bool BackupAccessor::isImageBackup() { return getPlanType().getValue() == Ziza::BackupPlanType::Image().getValue(); }

// Reads the backup's information anew on each call and returns a separate object with its own kept
// volumes and disks. Callers that want to profit from these have to hold on to it.
std::shared_ptr<ImageBackup> BackupAccessor::openImageBackup() {
  P<strx::CImageBackupInfo> info(new strx::CImageBackupInfo(m_fileSystem.get(), m_location, true));
  return std::make_shared<ImageBackup>(info.get(), m_fileSystem.get(), getBackupFormat());
}

}  // namespace hgwy
