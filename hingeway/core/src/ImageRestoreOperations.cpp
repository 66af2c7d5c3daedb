// Restores of image backups onto the machine's disks and volumes (or, for
// tests, into volumes in memory), and a backed-up volume's data as a stream.

#include "basq/Error.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/NativeInStream.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/RestoreSupport.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/ImageBackupDiskRestoreParams.h"
#include "strx/ImageBackupDiskRestoreThread.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strx/ImageBackupVolumeRestoreParams.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/PlanInterfaces.h"
#include "strx/RestoreClient.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageSystem.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

// Holds together what a restore needs while it is being set up. The accessor supplies the backup
// format and the engine's file system, and the revision supplies the folders to restore from.
struct OpenedImageBackup {
  std::shared_ptr<BackupAccessor> accessor;
  std::shared_ptr<ImageBackup> backup;
  std::shared_ptr<ImageBackupRevision> revision;
  CURI folder;  // the image backup's
};

// Throws when the revision id is unknown instead of returning a null revision, so the callers use
// opened.revision without a check of their own.
OpenedImageBackup openRevision(const CURI& storageUri, const Ziza::WStringMap& logins, const String& revisionId) {
  OpenedImageBackup opened;
  opened.accessor = std::make_shared<BackupAccessor>(storageUri.toString(false), logins);
  opened.backup = opened.accessor->openImageBackup();
  opened.revision = opened.backup->tryFindRevisionWithId(revisionId);
  if (!opened.revision) throw makeImageBackupRevisionNotFoundError();
  // This is the base against which the callers make the revision's and volumes' URIs relative
  // before they hand them to the engine.
  opened.folder = CURI(String::fromUTF8(opened.backup->getStorageUri()));
  return opened;
}

// A template, because the disk and volume params need nothing in common here beyond these four
// setters.
template <class Params>
void setCommonParams(Params& params, const RestoreControlFolder& control, const CURI& storageUri, int format) {
  params.setControlFolder(control.path);
  // Generated anew for each restore and set before the thread is created from the params.
  // startDetached later asks that thread for the control server's address.
  params.setControlServerNameSuffix(strx::CRestoreThreadBase::generateControlServerNameSuffix());
  params.setBackupFolderURI(storageUri);
  params.setBackupFormat(static_cast<strx::BackupFormat>(format));
}

// The caller gets no thread to join. It follows the restore through the client, which is built
// from the thread's control server address, and receives the temp folder's path along with it. The
// thread is started before its address is asked for.
template <class Thread>
StartedRestore startDetached(P<Thread> thread, const RestoreControlFolder& control) {
  thread->start();
  thread->detach();
  StartedRestore started;
  started.client = new strx::CRestoreClient(thread->getControlServerAddress());
  started.tempFolder = control.tempFolder;
  return started;
}

}  // namespace

StartedRestore ApiCore::startRestoreImageBackupDisks(const CURI& backupStorageUri,
                                                     const String& backupEncryptionPassword,
                                                     const Ziza::WStringMap& logins, const String& revisionId,
                                                     const Ziza::ImageRestoreDiskMappingList& diskMappings) {
  return withConnectionErrors([&] {
    const OpenedImageBackup opened = openRevision(backupStorageUri, logins, revisionId);
    // The disks are named by their signatures within this one revision folder, so it is worked out
    // once and passed with every mapping.
    const CURI revisionFolder = CURI(String::fromUTF8(opened.revision->getFolderUri())).toRelative(opened.folder);
    const RestoreControlFolder control =
        prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    P<strx::CImageBackupDiskRestoreParams> params(new strx::CImageBackupDiskRestoreParams());
    setCommonParams(*params, control, backupStorageUri, opened.accessor->getBackupFormat());
    // Source and destination are identified differently: the source by the disk signature stored
    // in the backup, the destination by a device id that arrives in URL-safe short form and has to
    // be decoded first.
    for (const auto& mapping : diskMappings)
      params->addDisk(revisionFolder, String::fromUTF8(mapping->getSourceDiskSignature()),
                      decodeUrlSafeShortId(String::fromUTF8(mapping->getDestStorageDeviceId())));
    P<strx::CStorageSystem> machine(new strx::CStorageSystem());
    // This constructor takes the backup's file system before the machine's storage system. The
    // volume restore thread takes the two the other way round, so the argument lists cannot be
    // copied from one to the other.
    return startDetached(P<strx::CImageBackupDiskRestoreThread>(new strx::CImageBackupDiskRestoreThread(
                             params.get(), opened.accessor->getFileSystem().get(), machine.get(), false,
                             m_rescueSystem)),
                         control);
  });
}

StartedRestore ApiCore::startRestoreImageBackupVolumes(const CURI& backupStorageUri,
                                                       const String& backupEncryptionPassword,
                                                       const Ziza::WStringMap& logins, const String& revisionId,
                                                       const Ziza::ImageRestoreVolumeMappingList& volumeMappings) {
  return withConnectionErrors([&] {
    const OpenedImageBackup opened = openRevision(backupStorageUri, logins, revisionId);
    const RestoreControlFolder control =
        prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    P<strx::CImageBackupVolumeRestoreParams> params(new strx::CImageBackupVolumeRestoreParams());
    setCommonParams(*params, control, backupStorageUri, opened.accessor->getBackupFormat());
    // Each mapping is looked up in the revision before anything starts. If the third of three ids
    // is unknown, the error leaves this loop and the first two volumes are not restored either,
    // because the thread is created only after the loop.
    for (const auto& mapping : volumeMappings) {
      const std::shared_ptr<ImageBackupVolume> volume =
          opened.revision->tryFindVolumeByVolumeId(String::fromUTF8(mapping->getVolumeIdInBackup()));
      if (!volume) throw makeImageBackupVolumeNotFoundError();
      // Unlike a disk, a volume is named by its own URI, made relative to the backup's folder.
      params->addVolume(CURI(String::fromUTF8(volume->getUri())).toRelative(opened.folder),
                        decodeUrlSafeShortId(String::fromUTF8(mapping->getDestStorageVolumeId())));
    }
    P<strx::CStorageSystem> machine(new strx::CStorageSystem());
    return startDetached(P<strx::CImageBackupVolumeRestoreThread>(new strx::CImageBackupVolumeRestoreThread(
                             params.get(), machine.get(), opened.accessor->getFileSystem().get(), false,
                             m_rescueSystem)),
                         control);
  });
}

// Goes straight to the volume's folder, without a BackupAccessor or a revision lookup, so the
// caller must supply the storage format and the folder's URI. There is no withConnectionErrors
// around this body, so exceptions leave it as they were thrown.
std::shared_ptr<NativeInStream> ApiCore::openImageBackupVolumeData(const CURI& backupStorageUri,
                                                                   const Ziza::BackupStorageFormat& storageFormat,
                                                                   const String& backupEncryptionPassword,
                                                                   const Ziza::WStringMap& logins,
                                                                   const String& volumeFolderUri) {
  P<basq::IFileSystem> fileSystem = strx::createFileSystemForBackup();
  fileSystem->setLoginManager(makeLoginManagerFromLoginMap(backupStorageUri, logins).get());
  // A null or unknown format throws here, before the data accessor is created.
  const strx::BackupFormat format = toEngineBackupFormat(storageFormat);
  P<strx::CImageBackupVolumeDataAccessor> data(
      new strx::CImageBackupVolumeDataAccessor(fileSystem.get(), CURI(volumeFolderUri), format, backupEncryptionPassword));
  return std::make_shared<NativeBasqInStream>(data->createInStream(false).get());
}

// Takes neither a revision id nor mappings. The plan is loaded from the storage just to learn its
// backup format, and restoreImageVolumesToFakeStorage does the rest.
StartedRestore ApiCore::startRestoreImageBackupVolumesToFakeStorage(const CURI& backupStorageUri,
                                                                    const String& backupEncryptionPassword,
                                                                    const Ziza::WStringMap& logins) {
  return withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = loadPlanFromStorageUri(backupStorageUri, backupEncryptionPassword, logins);
    return restoreImageVolumesToFakeStorage(backupStorageUri, plan->getBackupFormat(), backupEncryptionPassword,
                                            logins);
  });
}

}  // namespace hgwy
