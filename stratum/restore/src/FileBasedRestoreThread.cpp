#include "strx/FileBasedRestoreThread.h"

#include <typeinfo>

#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/FileCopyRestorer.h"
#include "strx/FileCopyStorage.h"
#include "strx/RestoreNames.h"
#include "strx/RestoreController.h"
#include "strx/RestoreSelectedItemsController.h"
#include "strx/StoragePassword.h"

namespace strx {

using basq::P;
using basq::String;

CFileBasedRestoreThread::CFileBasedRestoreThread(IBackupChest* chest, const WindowsPath& controlFolder,
                                                 basq::IFileSystem* destFileSystem, const basq::CURI& destFolderURI,
                                                 CBackupItem* selectionBaseItem, bool restorePermissions,
                                                 reliq::ICipher* cipher, const basq::CTime& ignoreStartTime,
                                                 const String& controlServerNameSuffix, bool includeUnlistedItems,
                                                 int64_t admittedUID)
    : CRestoreThreadBase(chest, controlFolder, controlServerNameSuffix, admittedUID),
      m_destFileSystem(destFileSystem),
      m_destFolderURI(destFolderURI),
      m_ignoreStartTime(ignoreStartTime),
      m_selectionBaseItem(selectionBaseItem),
      m_cipher(cipher),
      m_restorePermissions(restorePermissions),
      m_includeUnlistedItems(includeUnlistedItems) {
  setThreadName(String("strx.fileBasedRestoreThread"));
}

P<IRestorer> CFileBasedRestoreThread::createRestorer(CRestoreLogWriter* log) {
  const BackupFormat format = getChest()->getBackupFormat();
  // Every write goes relative to the destination, held from here on.
  m_destFileSystem = holdRestoreDestination(m_destFileSystem.get(), m_destFolderURI);
  if (format == backupFormatStandard) {
    P<IReadOnlyBackupStorage> storage = getChest()->createReadOnlyStorageObject();
    basq::TCryptBuffer<char> password;
    try {
      loadEncryptPasswordForStorage(password, storage.get(), getControlFolder());
    } catch (const basq::CError& e) {
      basq::logError(e, "Error loading restore decrypt password (control folder: '" + getControlFolder().toString() +
                            "', storage class: " + String(typeid(*storage).name()) + ").");
      throw;
    }
    P<reliq::CPasswordKeyCache> keys = new reliq::CPasswordKeyCache(password);
    P<IRestoreController> controller;
    const bool everything = !m_selectionBaseItem || m_selectionBaseItem->getSubItemCount() == 0 ||
                            m_selectionBaseItem->getSelected() == CBackupItem::SelectedAll;
    if (m_includeUnlistedItems && everything)
      controller = new CRestoreAllController(storage.get(), keys.get(), m_destFileSystem.get(), m_destFolderURI,
                                             m_ignoreStartTime);
    else
      controller = new CRestoreSelectedItemsController(storage.get(), keys.get(), m_destFileSystem.get(),
                                                       m_destFolderURI, m_selectionBaseItem.get(), m_cipher.get(),
                                                       m_ignoreStartTime, m_includeUnlistedItems);
    // The service's restores write one file after another on this thread.
    CRunOptions oneWriter;
    oneWriter.workers = 1;
    return new CRestorer(storage.get(), keys.get(), controller.get(), m_destFileSystem.get(), m_destFolderURI, log,
                         m_restorePermissions, oneWriter);
  }
  if (format == backupFormatFileCopy || format == backupFormatFileZIP) {
    const String password = format == backupFormatFileZIP
                                ? CFileCopyStorage::loadEncryptPasswordFromSecretsFolder(getControlFolder())
                                : String();
    const basq::CURI staging(basq::CSystemPaths::getTempFolder(true), false);
    P<IFileCopyStorage> storage = getChest()->createFileCopyStorageObject(staging, format, false, password);
    return new CFileCopyRestorer(storage.get(), m_destFileSystem.get(), m_destFolderURI, m_selectionBaseItem.get(),
                                 m_ignoreStartTime, log, m_includeUnlistedItems);
  }
  throw basq::CError("Internal error: CFileBasedRestoreThread used with chest with an incompatible format (" +
                         basq::toString(static_cast<int>(format)) + ")",
                     String(), -1);
}

}  // namespace strx
