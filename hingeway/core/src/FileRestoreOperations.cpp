// The core's operations on file backups: folder listings, the restore of
// a selection by the backup service, and the copy of one item on a restore
// thread of this process.

#include <functional>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Signal.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/JsonText.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/RestoreSupport.h"
#include "hgwy/UrlSafeShortId.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupItemLoader.h"
#include "strx/BackupOptions.h"
#include "strx/BackupParams.h"
#include "strx/FileBasedRestoreThread.h"
#include "strx/FileCopyBackupItemLoader.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanFiles.h"
#include "strx/RestoreClient.h"
#include "strx/RestoreRootDestPathGenerator.h"
#include "strx/RestoreSelectedItemsController.h"
#include "strx/RestoreTimeKept.h"
#include "strx/StorageFileSystems.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;
using strx::CBackupItem;

namespace {

// Adds each batch the loader delivers to its parent item, in batch order.
class ListFolderContentsHandler : public basq::CBase,
                                  public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  // Attaching to the item that was asked for is what lets listFileBackupFolder read the result
  // from its parent item once loading has ended.
  void handleLoadedSubItems(CBackupItem* item, strx::IBackupItemLoader::ItemArray* subItems) override {
    for (const P<CBackupItem>& sub : *subItems) item->addSubItem(sub.get());
  }
};

// In requests 0 stands for no given time. It becomes an invalid CTime, which refuseTimeNotKept
// recognises and lets pass.
basq::CTime fromUnixSeconds(int64_t atTime) {
  return atTime == 0 ? basq::CTime::invalid() : basq::CTime::fromCTime(atTime);
}

// These two formats share one loader, CFileCopyBackupItemLoader.
bool isFileCopyFormat(const Ziza::BackupStorageFormat& format) {
  return format.getValue() == "fileCopy" || format.getValue() == "fileZip";
}

// The chest of a file backup at the storage, through the control folder.
P<strx::IBackupChest> openFileBackupChest(const CURI& storageUri, const Ziza::BackupStorageFormat& storageFormat,
                                          const RestoreControlFolder& control) {
  P<strx::CFileSystemBackupLocation> location = makeFileSystemBackupLocation(storageUri, false);
  // The format is the one the request names, while refuseTimeNotKept has the factory detect it.
  const strx::BackupFormat format = toEngineBackupFormat(storageFormat);
  P<strx::CBackupChestFactory> factory(new strx::CBackupChestFactory(nullptr, strx::kNoChestCreatorsFlag));
  return factory->createChestObject(location.get(), control.path, format);
}

// Picks the loader by format. The file copy loader takes the password itself; the standard one
// takes a key cache made from it. Any other format is an error, so a new one needs a branch here.
P<strx::IBackupItemLoader> makeItemLoader(const Ziza::BackupStorageFormat& format,
                                          strx::IBackupItemLoader::ILoadedSubItemHandler* handler,
                                          strx::IBackupChest* chest, const String& password) {
  if (isFileCopyFormat(format)) return P<strx::IBackupItemLoader>(new strx::CFileCopyBackupItemLoader(handler, chest, password));
  if (format.getValue() == "fileStandard") {
    P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password.toUTF8())));
    return P<strx::IBackupItemLoader>(new strx::CBackupItemLoader(handler, chest, keys.get()));
  }
  throw basq::CError(
      "Internal error: unsupported backup storage format encountered in CRestoreSelectPage::initItemLoader: " +
      String::fromUTF8(format.getValue()));
}

// The folders a request reads first as of its time.
using FoldersRead =
    std::function<std::vector<strx::CBackupPath>(strx::IReadOnlyBackupStorage*, reliq::CPasswordKeyCache*)>;

// A time whose data the storage no longer keeps (the maintenance removed
// the state of a folder the request reads, as its plan's retention lets
// it, or no run had finished by then) is a request the storage cannot
// answer, said as what is so: not a damaged storage, not an empty backup.
void refuseTimeNotKept(const CURI& storageUri, const RestoreControlFolder& control, const String& password,
                       const basq::CTime& time, const FoldersRead& foldersRead) {
  // Without a time there is nothing to check, and the storage is not opened for it.
  if (!time.isValid()) return;
  P<strx::CFileSystemBackupLocation> location = makeFileSystemBackupLocation(storageUri, false);
  P<strx::CBackupChestFactory> factory(new strx::CBackupChestFactory(nullptr, strx::kNoChestCreatorsFlag));
  // The check is also made for startRestoreFileBackup, which is given no storage format, so the
  // format is taken from the storage.
  constexpr auto kDetectFormat = static_cast<strx::BackupFormat>(-1);
  P<strx::IBackupChest> chest = factory->createChestObject(location.get(), control.path, kDetectFormat);
  // Just the standard format is checked; a request on another format goes on unchecked, even with
  // a time.
  if (chest->getBackupFormat() != strx::backupFormatStandard) return;
  P<strx::IReadOnlyBackupStorage> store = chest->createReadOnlyStorageObject();
  P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password.toUTF8())));
  // Stays invalid if there is no plan or it cannot be read. The check below runs all the same, so
  // a damaged plan file does not block a restore.
  basq::CTimeSpan retention = basq::CTimeSpan::invalid();
  try {
    constexpr bool kNoWarnings = false, kMayBeMissing = false;
    if (P<strx::IBackupPlan> plan = strx::loadBackupPlanFromStorage(store.get(), *keys, kNoWarnings, kMayBeMissing))
      retention = plan->getOptions()->getDataRetentionPeriod(false);
  } catch (const basq::CError& e) {
    // Covers the loading of the plan alone; errors from the check itself go on to the caller.
    basq::logWarning(e, "Could not read the storage's plan file for its retention period.");
  }
  // The folders are worked out here and not by the caller, since finding them may need the store
  // and keys opened above.
  const std::string refusal =
      strx::refusalOfTimeNotKept(store.get(), keys.get(), time, retention, foldersRead(store.get(), keys.get()));
  // An empty text means the time can be served. Otherwise the text goes to the client as an error
  // in the request, with the field's name in front.
  if (!refusal.empty()) throw ApiCoreError::invalidRequestData("atTime: " + refusal);
}

// Wraps a list that is already known. The returned function owns the list, so the caller's
// temporary may go, and it ignores the store and keys it is given.
FoldersRead theFolders(std::vector<strx::CBackupPath> folders) {
  return [folders = std::move(folders)](strx::IReadOnlyBackupStorage*, reliq::CPasswordKeyCache*) { return folders; };
}

// Loads the folder's items into parent and waits for the loader's end.
void loadFolder(strx::IBackupItemLoader& loader, const strx::CBackupPath& path, CBackupItem* parent,
                const basq::CTime& time) {
  // The signal makes a blocking call out of a loader that reports its end through a callback. The
  // callback refers to these local variables, so the function must not return before the signal is
  // set.
  basq::CSignal done;
  basq::P<basq::CError> failure;
  loader.loadFolderContents(path, parent, time, [&](const std::exception* e) {
    // Keeps a copy of the message instead of the pointer, and stores it before the signal is set,
    // so the waiting side finds it as soon as it wakes.
    if (e) failure = new basq::CError(String::fromUTF8(e->what()));
    done.set();
  });
  done.wait();
  // Thrown here and not in the callback, so that it reaches the code that called loadFolder.
  if (failure) throw basq::CError(*failure);
}

}  // namespace

// Lists one folder of the backup, or its roots for the item id "root". The listing is loaded into
// a temporary parent item and then copied to records, whose ids can be passed back in to go one
// level deeper.
Ziza::FolderItemList ApiCore::listFileBackupFolder(const CURI& backupStorageUri,
                                                   const String& backupEncryptionPassword,
                                                   const Ziza::WStringMap& logins,
                                                   const Ziza::BackupStorageFormat& storageFormat,
                                                   const String& itemId, int64_t atTime) {
  return withConnectionErrors([&] {
    // The word "root" is no encoded id, so it must be recognised before anything is decoded; its
    // folder path is empty.
    const bool rootListing = itemId == u"root";
    const String folderPath = rootListing ? String() : decodeFileBackupItemId(itemId).path;
    // Comes first, since both the time check and the chest below work through this control folder.
    const RestoreControlFolder control = prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    // The list of roots reads no folder's index; a folder listed, its own.
    refuseTimeNotKept(backupStorageUri, control, backupEncryptionPassword, fromUnixSeconds(atTime),
                      theFolders(rootListing ? std::vector<strx::CBackupPath>()
                                             : std::vector{strx::CBackupPath::fromBackupPathString(folderPath)}));
    P<strx::IBackupChest> chest = openFileBackupChest(backupStorageUri, storageFormat, control);
    P<ListFolderContentsHandler> handler(new ListFolderContentsHandler());
    P<strx::IBackupItemLoader> loader = makeItemLoader(storageFormat, handler.get(), chest.get(), backupEncryptionPassword);
    // Exists just to collect the sub items that the handler adds during loadFolder.
    P<CBackupItem> parent(new CBackupItem());
    parent->setName(folderPath);
    loadFolder(*loader, strx::CBackupPath::fromBackupPathString(folderPath), parent.get(), fromUnixSeconds(atTime));

    Ziza::FolderItemList items;
    for (int32_t i = 0; i < parent->getSubItemCount(); ++i) {
      P<CBackupItem> sub = parent->getSubItem(i);
      Ziza::FolderItem record;
      record.setItemType(toFolderItemType(sub->getType()));
      // The id carries one letter in front of the path: r for each entry of the root listing
      // whatever its type, otherwise d for a folder and f for anything else.
      // startCopyFileBackupItemToFolder cuts exactly one character off to get the path back, so
      // the prefix must remain one character long.
      const char16_t letter = rootListing ? u'r' : sub->getType() == basq::IFileInfoBase::typeFolder ? u'd' : u'f';
      record.setItemId(encodeFileBackupItemId(letter, sub->getExternalBackupPath().getPath()).toUTF8());
      record.setDisplayName(getFolderItemDisplayName(*sub, rootListing).toUTF8());
      record.setSize(sub->getSize());
      record.setModifiedTime(toUnixSeconds(sub->getModifiedTime()));
      items.AddLast(record);
    }
    return items;
  });
}

// Hands the restore to the backup service and returns once it has been requested. The caller
// follows it through the client in the result, to which the control folder's temporary folder is
// added.
StartedRestore ApiCore::startRestoreFileBackup(const CURI& backupStorageUri, const String& backupEncryptionPassword,
                                               const Ziza::WStringMap& logins, const CURI& destFolderUri,
                                               bool restorePermissions, int64_t atTime,
                                               const Ziza::FileRestoreSelectionEntryList& selectionRoots) {
  return withConnectionErrors([&] {
    basq::logInfo("Beginning file restore from " + backupStorageUri.toString(true));
    const RestoreControlFolder control = prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    P<strx::CFileSystemBackupLocation> location = makeFileSystemBackupLocation(backupStorageUri, false);
    P<CBackupItem> root(new CBackupItem());
    root->setType(basq::IFileInfoBase::typeFolder);
    // An empty selection means the whole backup, not nothing.
    if (selectionRoots.empty()) {
      root->setSelected(CBackupItem::SelectedAll);
    } else {
      // The root is marked as partly selected and the entries become its sub items. This must be
      // done before the time check, which reads the selected folders from this tree.
      root->setSelected(CBackupItem::SelectedSomeSubItems);
      addSelectionEntriesAsSubItems(*root, selectionRoots);
    }
    const basq::CTime time = fromUnixSeconds(atTime);
    // For a selection the folders are known now. For a whole restore they are the roots as they
    // were at that time, which can be found only with the store open, hence the function. It
    // refers to local variables, which is possible because it is called before this statement
    // ends.
    refuseTimeNotKept(backupStorageUri, control, backupEncryptionPassword, time,
                      selectionRoots.empty()
                          ? FoldersRead([&](strx::IReadOnlyBackupStorage* store, reliq::CPasswordKeyCache* keys) {
                              return strx::rootFoldersAsOf(store, keys, time);
                            })
                          : theFolders(strx::CRestoreSelectedItemsController::selectedFolders(root.get())));
    // Made by the service controller once the service is reached.
    P<basq::IFileSystem> destination = strx::createFileSystemForBackup();
    StartedRestore started;
    started.client = m_serviceController->restoreBackup(location.get(), control.path, destination.get(), destFolderUri,
                                                        basq::CProps(), root.get(), restorePermissions,
                                                        time);
    started.tempFolder = control.tempFolder;
    return started;
  });
}

// Copies a single file or folder with a restore thread in this process, where
// startRestoreFileBackup uses the service. It builds a selection tree holding just that item,
// works out the resulting path in advance and returns a client connected to the thread.
StartedRestore ApiCore::startCopyFileBackupItemToFolder(const CURI& backupStorageUri,
                                                        const String& backupEncryptionPassword,
                                                        const Ziza::WStringMap& logins,
                                                        const Ziza::BackupStorageFormat& storageFormat,
                                                        const String& itemId, int64_t atTime,
                                                        const String& destFolderPath) {
  return withConnectionErrors([&] {
    const RestoreControlFolder control = prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    const basq::CTime time = fromUnixSeconds(atTime);
    const DecodedFileBackupItemId id = decodeFileBackupItemId(itemId);
    const strx::CBackupPath path = strx::CBackupPath::fromBackupPathString(id.path);
    // A file is read from its folder's index.
    refuseTimeNotKept(backupStorageUri, control, backupEncryptionPassword, time,
                      theFolders({id.isFolder ? path : path.getParent()}));
    P<strx::IBackupChest> chest = openFileBackupChest(backupStorageUri, storageFormat, control);
    // Made absolute and normalized first, so the restore and the reported path do not depend on
    // the current folder.
    const CURI destFolderUri(WindowsPath(destFolderPath).toAbsolute().toNormalized(), false);
    // Refuses an item whose path has no parent. An id marked as a root gets past this if its path
    // has more than one component, which is why isRoot is still looked at below.
    if (path.getParent().isEmpty())
      throw basq::CError(
          "Invalid item path specified to beginCopyFileBackupItemToFolder. Cannot be a root item: " + id.path);

    P<CBackupItem> item(new CBackupItem());
    item->setName(path.getName());
    // For such a root the last name alone would not identify it, so the full path is used as its
    // single path component.
    if (id.isRoot) item->setOverridePathComponent(id.path);
    item->setSelected(CBackupItem::SelectedAll);
    item->setType(id.isFolder ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile);

    // Tells wrapItemInAncestorFolders which paths are roots of the backup. For formats other than
    // fileStandard it stays empty.
    std::set<String> rootLevelPaths;
    // Asks for the root listing at the same time, so the roots match the state being restored.
    // Each id decodes to a letter and a path; dropping the first character turns "r" plus path
    // into the path.
    if (storageFormat.getValue() == "fileStandard")
      for (const std::shared_ptr<Ziza::FolderItem>& rootItem :
           listFileBackupFolder(backupStorageUri, backupEncryptionPassword, logins, storageFormat, u"root", atTime))
        rootLevelPaths.insert(decodeUrlSafeShortId(String::fromUTF8(rootItem->getItemId())).substr(1));
    // The thread is given this tree, which leads from the top down to the item, and not the item
    // alone.
    P<CBackupItem> selection = wrapItemInAncestorFolders(item.get(), id.path, rootLevelPaths);

    // Uses the logins of the request, as the destination is opened in this process and not by the
    // service.
    P<basq::IFileSystem> destination =
        makeStorageFileSystem(makeLoginManagerFromLoginMap(backupStorageUri, logins).get());

    // Has to be the name the restore will write: a root is named by the generator for root
    // destinations, any other item keeps its own name.
    const String name = id.isRoot ? strx::CRestoreRootDestPathGenerator::getSingleRootDestURI(CURI(), path).getName()
                                  : path.getName();
    const String target = basq::CWindowsPathTraits::toAPIPath((destFolderUri << name).toFilePath());
    // Fixed before the restore begins: for the item "report.txt" the path is the destination
    // folder joined with that name. It says where the item will be, not that the copy succeeded.
    const std::string resultJson = Ziza::toJsonText(nlohmann::json{{"path", target.toUTF8()}});

    P<strx::CBackupParams> params(new strx::CBackupParams());
    P<strx::CFileBasedRestoreThread> thread(new strx::CFileBasedRestoreThread(
        chest.get(), control.path, destination.get(), destFolderUri, selection.get(), false,
        params->getIDCipher().get(), time, String(), false));
    // Started after the id, the time and the target have been dealt with, so a request refused for
    // one of them leaves no thread running.
    thread->start();
    // Nothing here joins the thread; it runs on after this call returns.
    thread->detach();

    StartedRestore started;
    // The client reaches the thread through its control server's address, so callers follow this
    // copy with the same StartedRestore type as a restore by the service.
    started.client = new strx::CRestoreClient(thread->getControlServerAddress());
    started.tempFolder = control.tempFolder;
    // Holds its own copy of the text, because it may be called after this function has returned.
    started.makeResultJson = [resultJson] { return resultJson; };
    return started;
  });
}

}  // namespace hgwy
