/*
 * Sets up the threads that restore image backups to volumes or to whole disks. Both build a chest
 * over the backup folder for their base class, and later take the detected format from that chest
 * to create the restorer that does the copying. They differ in when destinations are checked: the
 * disk thread does it in its constructor, while the volume thread leaves it to the constructor of
 * the multi-volume restorer. The disk thread also loads its password up front, whereas the volume
 * restorer loads it for each volume.
 */
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupAccessor.h"
#include "strx/ImageBackupDiskRestoreThread.h"
#include "strx/ImageBackupDiskRestorer.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/ImageBackupVolumeRestorer.h"
#include "strx/ImageRestoreDestinations.h"
#include "strx/SecretFiles.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

// The chest over an image backup folder; the format is found out from the
// folder. what: "disks" or "volumes", for the refusal of a root.
P<IBackupChest> makeImageChest(basq::IFileSystem* fileSystem, const CURI& backupFolderURI,
                               const CRestoreThreadBase::WindowsPath& controlFolder, bool chestFlag, const char* what) {
  // The chest is addressed by a parent location and a name within it, so ".../backups/img1" is
  // split into ".../backups" and "img1". A root folder has no parent to split off and is refused.
  const CURI parent = backupFolderURI.getParent();
  if (parent.isEmpty())
    throw basq::CError(String("Cannot restore image backup ") + what +
                           ". Backup folder does not have a parent (backupFolder: '" + backupFolderURI.toString() +
                           "')",
                       String(), -1);
  CFileSystemBackupLocation location(backupFolderURI.getName(), CVolumeBasedURI(basq::CVolumeID(), parent), parent);
  return new CFileSystemBackupChest(fileSystem, location, controlFolder, CFileSystemBackupChest::kDetectFormat,
                                    chestFlag, CFileSystemBackupChest::kWritableChest);
}

// Returns an empty string for formats other than the two named here, without looking for a stored
// password. For those two, a failure to load it passes to the caller as an exception.
String loadImagePassword(BackupFormat format, const CRestoreThreadBase::WindowsPath& controlFolder) {
  if (format != backupFormatImageGrist && format != backupFormatImageVDKE) return String();
  basq::TCryptBuffer<char> buffer;
  loadEncryptPasswordFromFileSystemLocation(buffer, controlFolder);
  return String::fromUTF8(std::string(buffer.data(), buffer.size()));
}

}  // namespace

// ---- CImageBackupVolumeRestoreThread

P<IBackupChest> CImageBackupVolumeRestoreThread::createChest(basq::IFileSystem* fileSystem,
                                                             const CImageBackupVolumeRestoreParams* params,
                                                             bool chestFlag) {
  return makeImageChest(fileSystem, params->getBackupFolderURI(), params->getControlFolder(), chestFlag, "volumes");
}

// The chest is created while the base class is being initialized, before the members of this class
// exist. createChest therefore has to work from its arguments alone and must not be made to use
// m_params or m_fileSystem.
CImageBackupVolumeRestoreThread::CImageBackupVolumeRestoreThread(const CImageBackupVolumeRestoreParams* params,
                                                                 IStorageSystem* storageSystem,
                                                                 basq::IFileSystem* fileSystem, bool chestFlag,
                                                                 bool forceDismount, int64_t admittedUID)
    : CRestoreThreadBase(createChest(fileSystem, params, chestFlag).get(), params->getControlFolder(),
                         params->getControlServerNameSuffix(), admittedUID),
      m_params(params),
      m_storageSystem(storageSystem),
      m_fileSystem(fileSystem),
      m_forceDismount(forceDismount) {
  setThreadName(String("strx.imageBasedVolumeRestoreThread"));
}

// Building the restorer also checks each volume's folder and destination, so a refusal is thrown
// from here and not from the thread's constructor.
P<IRestorer> CImageBackupVolumeRestoreThread::createRestorer(CRestoreLogWriter* log) {
  const BackupFormat format = getChest()->getBackupFormat();
  P<CImageBackupAccessor> accessor = getChest()->createImageBackupAccessor(format);
  // The detected format decodes: the parameters may name another.
  return new CImageBackupMultiVolumeRestorer(m_params.get(), format, m_fileSystem.get(), m_storageSystem.get(), log,
                                             m_forceDismount);
}

// ---- CImageBackupDiskRestoreThread

P<IBackupChest> CImageBackupDiskRestoreThread::createChest(basq::IFileSystem* fileSystem, const CURI& backupFolderURI,
                                                           const WindowsPath& controlFolder, bool chestFlag) {
  return makeImageChest(fileSystem, backupFolderURI, controlFolder, chestFlag, "disks");
}

// Turns the disks named in the parameters into restore plans, then shares the rest of the setup
// with the constructor that is handed finished plans.
CImageBackupDiskRestoreThread::CImageBackupDiskRestoreThread(const CImageBackupDiskRestoreParams* params,
                                                             basq::IFileSystem* fileSystem,
                                                             IStorageSystem* storageSystem, bool chestFlag,
                                                             bool forceDismount, int64_t admittedUID)
    : CRestoreThreadBase(
          createChest(fileSystem, params->getBackupFolderURI(), params->getControlFolder(), chestFlag).get(),
          params->getControlFolder(), params->getControlServerNameSuffix(), admittedUID),
      m_backupFolderURI(params->getBackupFolderURI()) {
  // One plan per disk, in the order of the parameters. The plans share the backup folder and
  // differ in revision folder, source signature and destination.
  OpsList ops;
  for (const auto& disk : params->getDisks())
    ops.add(new CImageBackupDiskRestoreOps(fileSystem, params->getBackupFolderURI(),
                                           disk.getRelativeRevisionFolderURI(), disk.getSourceDiskSignature(),
                                           disk.getDestDiskPath(), storageSystem));
  construct(ops, storageSystem, fileSystem, forceDismount);
}

// For callers that have already built their plans; the folders and the name suffix come as
// separate arguments because there is no parameter object to take them from.
CImageBackupDiskRestoreThread::CImageBackupDiskRestoreThread(const OpsList& ops, basq::IFileSystem* fileSystem,
                                                             const CURI& backupFolderURI,
                                                             const WindowsPath& controlFolder,
                                                             const String& controlServerNameSuffix,
                                                             IStorageSystem* storageSystem, bool chestFlag,
                                                             bool forceDismount, int64_t admittedUID)
    : CRestoreThreadBase(createChest(fileSystem, backupFolderURI, controlFolder, chestFlag).get(), controlFolder,
                         controlServerNameSuffix, admittedUID),
      m_backupFolderURI(backupFolderURI) {
  construct(ops, storageSystem, fileSystem, forceDismount);
}

// Common end of both constructors. It relies on the base class and m_backupFolderURI being set,
// since it reads the control folder, the chest and that URI.
void CImageBackupDiskRestoreThread::construct(const OpsList& ops, IStorageSystem* storageSystem,
                                              basq::IFileSystem* fileSystem, bool forceDismount) {
  setThreadName(String("strx.imageBasedDiskRestoreThread"));
  m_opsList = ops;
  m_storageSystem = storageSystem;
  m_fileSystem = fileSystem;
  m_forceDismount = forceDismount;
  // A disk that holds what the restore reads or writes is refused before
  // the thread exists.
  basq::TArray<WindowsPath> folders;
  folders.add(getControlFolder());
  // A backup reached by another kind of URI has no local path to compare, so then only the control
  // folder is checked.
  if (m_backupFolderURI.isFileURI()) folders.add(m_backupFolderURI.toFilePath());
  // The flag true has the path resolved as a whole disk, so a folder on any of its partitions is
  // enough for a refusal. One refused disk throws out of the constructor, and none of the others
  // is restored either.
  for (const auto& plan : ops)
    checkImageRestoreDestinationHoldsNone(storageSystem, plan->getDestDiskPath(), true, folders);
  // Uses the format the chest detected, as createRestorer does, so password and decoding agree.
  // Loading it here makes a missing password fail the constructor, before a disk is touched.
  m_password = loadImagePassword(getChest()->getBackupFormat(), getControlFolder());
}

// Hands over the plans and the password that construct() prepared; the destinations were checked
// there and are not checked again here.
P<IRestorer> CImageBackupDiskRestoreThread::createRestorer(CRestoreLogWriter* log) {
  const BackupFormat format = getChest()->getBackupFormat();
  P<CImageBackupAccessor> accessor = getChest()->createImageBackupAccessor(format);
  return new CImageBackupMultiDiskRestorer(m_opsList, m_storageSystem.get(), m_fileSystem.get(), format, m_password,
                                           log, m_forceDismount);
}

}  // namespace strx
