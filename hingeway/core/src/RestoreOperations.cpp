// Looking into file backups and getting their data back: folder listings,
// the restore of a selection by the backup service, and the copy of one
// item on a restore thread of this process.

#include "hgwy/RestoreOperations.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "basq/AccessControl.h"
#include "basq/Error.h"
#include "basq/FileRef.h"
#include "basq/Log.h"
#include "basq/LocalFileSystem.h"
#include "basq/MTRand.h"
#include "basq/Signal.h"
#include "basq/SystemPaths.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/FakeStorageSystem.h"
#include "hgwy/JsonText.h"
#include "hgwy/PlanConverter.h"
#include "hgwy/UrlSafeShortId.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupItemLoader.h"
#include "strx/BackupParams.h"
#include "strx/FileBasedRestoreThread.h"
#include "strx/FileCopyBackupItemLoader.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageBackupVolumeRestoreParams.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/PlanInterfaces.h"
#include "strx/RestoreClient.h"
#include "strx/RestoreRootDestPathGenerator.h"
#include "strx/SecretFiles.h"
#include "strx/StorageFileSystems.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;
using strx::CBackupItem;

namespace {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// Adds each batch the loader delivers to its parent item, in batch order.
class ListFolderContentsHandler : public basq::CBase,
                                  public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(CBackupItem* item, strx::IBackupItemLoader::ItemArray* subItems) override {
    for (const P<CBackupItem>& sub : *subItems) item->addSubItem(sub.get());
  }
};

// Zero stands for "no time given" and becomes the invalid time, not the first second of 1970.
basq::CTime fromUnixSeconds(int64_t atTime) {
  return atTime == 0 ? basq::CTime::invalid() : basq::CTime::fromCTime(atTime);
}

bool isFileCopyFormat(const Ziza::BackupStorageFormat& format) {
  return format.getValue() == "fileCopy" || format.getValue() == "fileZip";
}

// The chest of a file backup at the storage, through the control folder.
P<strx::IBackupChest> openFileBackupChest(const CURI& storageUri, const Ziza::BackupStorageFormat& storageFormat,
                                          const RestoreControlFolder& control) {
  P<strx::CFileSystemBackupLocation> location = makeFileSystemBackupLocation(storageUri, false);
  const strx::BackupFormat format = toEngineBackupFormat(storageFormat);
  P<strx::CBackupChestFactory> factory(new strx::CBackupChestFactory(nullptr, false));
  return factory->createChestObject(location.get(), control.path, format);
}

P<strx::IBackupItemLoader> makeItemLoader(const Ziza::BackupStorageFormat& format,
                                          strx::IBackupItemLoader::ILoadedSubItemHandler* handler,
                                          strx::IBackupChest* chest, const String& password) {
  // Both copy formats share one loader, which takes the password as text; the standard format's
  // loader takes a key cache built from it.
  if (isFileCopyFormat(format)) return P<strx::IBackupItemLoader>(new strx::CFileCopyBackupItemLoader(handler, chest, password));
  if (format.getValue() == "fileStandard") {
    P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password.toUTF8())));
    return P<strx::IBackupItemLoader>(new strx::CBackupItemLoader(handler, chest, keys.get()));
  }
  throw basq::CError(
      "Internal error: unsupported backup storage format encountered in CRestoreSelectPage::initItemLoader: " +
      String::fromUTF8(format.getValue()));
}

// Loads the folder's items into parent and waits for the loader's end.
void loadFolder(strx::IBackupItemLoader& loader, const strx::CBackupPath& path, CBackupItem* parent,
                const basq::CTime& time) {
  // The callback refers to these two locals, so this function must not return before the loader
  // has reported its end.
  basq::CSignal done;
  basq::P<basq::CError> failure;
  loader.loadFolderContents(path, parent, time, [&](const std::exception* e) {
    // The error is copied because the exception belongs to the loader and may be gone after the
    // callback. It is stored before the signal is set, so the waiting thread finds it.
    if (e) failure = new basq::CError(String::fromUTF8(e->what()));
    done.set();
  });
  done.wait();
  // Rethrown here, on the caller's thread, where withConnectionErrors can see it.
  if (failure) throw basq::CError(*failure);
}

// Builds engine items from the API's selection tree, calling itself for partially selected
// folders. The new items are collected, sorted by name and then attached to parent.
void addEntries(CBackupItem& parent, const std::vector<const Ziza::FileRestoreSelectionEntry*>& entries) {
  basq::TArray<P<CBackupItem>> items;
  for (const Ziza::FileRestoreSelectionEntry* entry : entries) {
    P<CBackupItem> item(new CBackupItem());
    // Also rejects unknown selection values, by throwing. For a partial selection the state set
    // here is replaced further down.
    item->setSelected(toEngineSelection(entry->getSelection()));
    const DecodedFileBackupItemId id = decodeFileBackupItemId(String::fromUTF8(entry->getItemId()));
    item->setType(id.isFolder ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile);
    item->setName(strx::CBackupPath::fromBackupPathString(id.path).getName());
    // A nameless parent is the root of the selection. Its entries may lie deeper than one level,
    // so the whole path is kept, not just the last component that getName gives.
    if (parent.getName().isEmpty()) item->setOverridePathComponent(id.path);
    if (entry->getSelection().getValue() == "partiallySelected") {
      // Set before the children are attached, for the reason given in newWrapperFolder: under a
      // parent selected all or none they would lose their own states.
      item->setSelected(CBackupItem::SelectedSomeSubItems);
      const Ziza::List<Ziza::FileRestoreSelectionEntry> children = entry->getChildrenIfPartial();
      // The list below holds pointers into this local, so it has to live until the nested
      // addEntries call has returned.
      std::vector<const Ziza::FileRestoreSelectionEntry*> list;
      for (const Ziza::FileRestoreSelectionEntry& child : children) list.push_back(&child);
      addEntries(*item, list);
    }
    items.add(item);
  }
  // Compares the last path component; entries with equal names keep the order of the request.
  std::stable_sort(items.begin(), items.end(), [](const P<CBackupItem>& a, const P<CBackupItem>& b) {
    return a->getName().compare(b->getName()) < 0;
  });
  for (const P<CBackupItem>& item : items) parent.addSubItem(item.get());
}

// Makes a folder that leads to child without being selected as a whole. It is marked to be ignored
// for the destination path, so that the ancestors are not meant to reappear in the target folder.
P<CBackupItem> newWrapperFolder(const String& name, CBackupItem* child) {
  P<CBackupItem> folder(new CBackupItem());
  folder->setName(name);
  folder->setType(basq::IFileInfoBase::typeFolder);
  folder->setIgnoreForDestPathGeneration(true);
  // Partial before the child arrives: under a parent selected all or none
  // an added child would take the parent's state.
  folder->setSelected(CBackupItem::SelectedSomeSubItems);
  folder->addSubItem(child);
  folder->setSubItemsInitialized(true);
  return folder;
}

}  // namespace

// --- supporting functions

RestoreControlFolder prepareRestoreControlFolder(const CURI& storageUri, const String& password,
                                                 const Ziza::WStringMap& logins) {
  // Collects what a restore needs to reach the storage: a file system with the logins, and a
  // temporary control folder with the logins and password on disk. A caller that starts a restore
  // passes tempFolder on in StartedRestore, because the restore goes on using the folder after the
  // call has returned.
  RestoreControlFolder control;
  P<basq::CFileSystemLoginManager> loginManager = makeLoginManagerFromLoginMap(storageUri, logins);
  control.fileSystem = new basq::CFileSystem();
  control.fileSystem->setLoginManager(loginManager.get());
  control.tempFolder = new basq::CTempFolder(basq::CSystemPaths::getTempFolder(true), String());
  control.path = control.tempFolder->getPath();
  // It holds the storage's logins and password: the user's own (and the
  // administrators', who are root here) and nobody else's.
  basq::CAccessControl access(control.path.toString());
  // The access rights are set before the two store calls below. The other way round, the logins
  // and password would lie for a moment in a folder with whatever rights it was created with.
  access.allowUID(static_cast<int64_t>(::geteuid()));
  access.grantFullAccess(basq::CAccessControl::adminGroupSID());
  basq::CFileRef folder(control.path);
  folder.forceSetAccessControl(access);
  folder.close();
  strx::storeBackupLogins(*loginManager, control.path);
  strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(password.toUTF8()),
                            strx::getControlFolderEncryptPasswordFilePath(control.path));
  return control;
}

// The first character gives the kind and the rest is the path: "dDocs" is the folder Docs, "rDocs"
// the root item Docs, and "fDocs" a file. An empty text gives a default id, and a letter other
// than r or d is taken as a file.
DecodedFileBackupItemId decodeFileBackupItemId(const String& itemId) {
  const String text = decodeUrlSafeShortId(itemId);
  DecodedFileBackupItemId id;
  if (text.isEmpty()) return id;
  id.path = text.substr(1);
  id.isRoot = text[0] == u'r';
  // A root item counts as a folder, as its letter does not tell the type.
  id.isFolder = id.isRoot || text[0] == u'd';
  return id;
}

// The reverse of decodeFileBackupItemId: 'f' and "a.txt" become the short id of "fa.txt". The
// listing uses the letters r, d and f.
String encodeFileBackupItemId(char16_t letter, const String& path) {
  return encodeUrlSafeShortId(String(std::u16string(1, letter)) + path);
}

// An unknown value throws, so that a selection the engine cannot express does not silently restore
// too much or too little. addEntries narrows the partial state to SelectedSomeSubItems afterwards.
CBackupItem::Selected toEngineSelection(const Ziza::FileRestoreSelectionType& selection) {
  const std::string& value = selection.getValue();
  if (value == "fullySelected") return CBackupItem::SelectedAll;
  if (value == "partiallySelected") return CBackupItem::SelectedSelfAndSomeSubItems;
  if (value == "unselected") return CBackupItem::SelectedNone;
  throw basq::CError("Unexpected value for selection type: " + String::fromUTF8(value));
}

// Passes plain pointers on, so entries must stay unchanged during the call. Give parent no name if
// the entries are roots: addEntries takes an empty name as the sign to keep their whole paths.
void addSelectionEntriesAsSubItems(CBackupItem& parent, const Ziza::FileRestoreSelectionEntryList& entries) {
  std::vector<const Ziza::FileRestoreSelectionEntry*> list;
  for (const std::shared_ptr<Ziza::FileRestoreSelectionEntry>& entry : entries) list.push_back(entry.get());
  addEntries(parent, list);
}

// Files and folders are the two types accepted. Since listFileBackupFolder does not catch this per
// item, one symlink makes the whole listing fail.
Ziza::FolderItemType toFolderItemType(int type) {
  switch (type) {
    case basq::IFileInfoBase::typeFile:
      return Ziza::FolderItemType::File();
    case basq::IFileInfoBase::typeFolder:
      return Ziza::FolderItemType::Folder();
    case basq::IFileInfoBase::typeSymLink:
      throw basq::CError(u"Symlink unexpectedly encountered in backup data.");
    default:
      throw basq::CError("Unexpected file type encountered in backup data: " + basq::toString(type));
  }
}

// Below the root the last path component is enough. Root items show their full display name, less
// one leading slash: "/home" is shown as "home".
String getFolderItemDisplayName(const CBackupItem& item, bool rootListing) {
  const strx::CBackupPath path = item.getExternalBackupPath();
  if (!rootListing) return path.getName();
  const String name = getUniversalPathDisplayName(path);
  return name.startsWith(u"/") ? name.substr(1) : name;
}

// Climbs from the item towards its root, putting one partially selected folder around it per
// level. For the path R/a/b with R in rootLevelPaths, the item b goes into a folder a, that into a
// folder R, and that into a nameless top folder. The climb ends at the first path found in the
// set.
P<CBackupItem> wrapItemInAncestorFolders(CBackupItem* item, const String& path,
                                         const std::set<String>& rootLevelPaths) {
  P<CBackupItem> current(item);
  strx::CBackupPath currentPath = strx::CBackupPath::fromBackupPathString(path);
  while (!rootLevelPaths.count(currentPath.getPath())) {
    const strx::CBackupPath parent = currentPath.getParent();
    // The top was reached without meeting a listed root, as happens with an empty set. The topmost
    // item then gets its full path as its name and is returned itself, with no nameless folder
    // around it.
    if (parent.isEmpty() || parent.getPath().isEmpty()) {
      current->setName(currentPath.getPath());
      return current;
    }
    current = newWrapperFolder(parent.getName(), current.get());
    currentPath = parent;
  }
  // A root's path can have several components, so it is stored whole; the name holds just the last
  // one.
  current->setOverridePathComponent(currentPath.getPath());
  return newWrapperFolder(String(), current.get());
}

// Restores the volumes of an image backup into small volumes held in memory, so no real disk is
// written. The restore runs on a detached thread; the returned client is the caller's connection
// to it.
StartedRestore restoreImageVolumesToFakeStorage(const CURI& storageUri, strx::BackupFormat format,
                                                const String& password, const Ziza::WStringMap& logins,
                                                P<strx::CFakeStorageSystem>* storageSystem) {
  const RestoreControlFolder control = prepareRestoreControlFolder(storageUri, password, logins);
  P<strx::CImageBackupVolumeRestoreParams> params(new strx::CImageBackupVolumeRestoreParams());
  // Starts from an empty list, so that the restore covers exactly the volumes added below.
  params->getVolumes().clear();
  // With the volumes of each revision: without them there would be none to
  // restore, and the restore would end at once "successfully".
  strx::CImageBackupInfo backup(control.fileSystem.get(), storageUri, true);
  P<strx::CImageBackupRevisionInfo> revision;
  const auto& revisions = backup.getRevisionInfos();
  // Goes backwards and takes the last finished revision. With three revisions, the last
  // unfinished, i is 2 (passed over) and then 1 (taken). The index is unsigned, so it is tested
  // before it is decremented; a plain i >= 0 would hold forever.
  for (size_t i = revisions.getCount(); i-- > 0 && !revision;)
    if (revisions[i]->isFinished()) revision = revisions[i];
  if (!revision) throw makePlanHasNoBackupDataError();

  // The fake volumes have this one size whatever the size of the backed-up volume: 1048576 bytes
  // are 256 sectors of 4096. Three volumes thus take 3 MiB of buffers.
  constexpr int64_t kVolumeBytes = 1048576;
  constexpr int kSectorBytes = 4096;
  P<strx::CFakeStorageSystem> volumes(new strx::CFakeStorageSystem(0));
  // Locks the shared generator anew for each number, so it is not held while the volumes are
  // built.
  auto random = [] {
    basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
    return basq::CMTRand::getGlobal().rand63();
  };
  // The revision's volumes; the disks' partition tables and boot code
  // beside them are no volume to restore.
  basq::TArray<P<strx::CImageBackupRevisionVolumeInfo>> backedUp;
  for (const P<strx::CImageBackupRevisionVolumeInfo>& volume : revision->getVolumeInfos())
    if (!strx::CImageBackupDiskMetaSourceVolume::isDiskMetaID(volume->getVolumeID())) backedUp.add(volume);
  for (size_t j = 0; j < backedUp.getCount(); ++j) {
    // Random, so that the volumes of one restore, and of several at once, do not share an id.
    const basq::CVolumeID id = basq::CVolumeID::fromWindowsVolumeName("\\\\?\\Volume{" + basq::toString(random()) + "}\\");
    const String serialNumber = basq::toHexString(random());
    P<strx::CFakeStorageSystem::CVolInfo> volume(new strx::CFakeStorageSystem::CVolInfo(
        id, kVolumeBytes, kSectorBytes, kSectorBytes, basq::TArray<WindowsPath>(), serialNumber, u"NTFS",
        new basq::TBuffer<unsigned char>(static_cast<size_t>(kVolumeBytes)), WindowsPath()));
    // This name ties source to target: the same "testvol0", "testvol1" and so on goes into the
    // parameters as the destination of the backed-up volume with that index.
    volume->devicePath = "testvol" + basq::toString(static_cast<int64_t>(j));
    volumes->addVolume(volume.get());
    // Each volume from its own folder: the revision's folder alone would
    // name no volume of it.
    params->addVolume(backedUp[j]->getVolumeBackupFolderURI().toRelative(storageUri), volume->devicePath);
  }
  // The client below connects to the control server by address, so the thread needs a server name
  // of its own.
  params->setControlServerNameSuffix(strx::CRestoreThreadBase::generateControlServerNameSuffix());
  params->setControlFolder(control.path);
  params->setBackupFolderURI(storageUri);
  params->setBackupFormat(format);

  P<strx::CImageBackupVolumeRestoreThread> thread(
      new strx::CImageBackupVolumeRestoreThread(params.get(), volumes.get(), control.fileSystem.get(), false, true));
  thread->start();
  // Detached because nobody here waits for the end. The temporary folder goes into the result,
  // since the thread still works with control.path.
  thread->detach();
  StartedRestore started;
  started.client = new strx::CRestoreClient(thread->getControlServerAddress());
  started.tempFolder = control.tempFolder;
  // Optional: a caller that wants to look at the restored volumes passes a pointer, others pass
  // null.
  if (storageSystem) *storageSystem = volumes;
  return started;
}

ApiCoreError makeImageBackupRevisionNotFoundError() { return ApiCoreError::invalidImageBackupRevision(); }
ApiCoreError makeImageBackupVolumeNotFoundError() { return ApiCoreError::invalidImageBackupVolume(); }
ApiCoreError makePlanHasNoBackupDataError() { return ApiCoreError::planHasNoBackupData(); }

// --- the operations

Ziza::FolderItemList ApiCore::listFileBackupFolder(const CURI& backupStorageUri,
                                                   const String& backupEncryptionPassword,
                                                   const Ziza::WStringMap& logins,
                                                   const Ziza::BackupStorageFormat& storageFormat,
                                                   const String& itemId, int64_t atTime) {
  return withConnectionErrors([&] {
    // "root" is a plain word and not an encoded id, so it must be recognised before anything is
    // decoded. The empty path then stands for the top of the backup.
    const bool rootListing = itemId == u"root";
    const String folderPath = rootListing ? String() : decodeFileBackupItemId(itemId).path;
    const RestoreControlFolder control = prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    P<strx::IBackupChest> chest = openFileBackupChest(backupStorageUri, storageFormat, control);
    P<ListFolderContentsHandler> handler(new ListFolderContentsHandler());
    P<strx::IBackupItemLoader> loader = makeItemLoader(storageFormat, handler.get(), chest.get(), backupEncryptionPassword);
    P<CBackupItem> parent(new CBackupItem());
    parent->setName(folderPath);
    // Returns after the loader has ended, so the control folder, chest and handler can be locals
    // and parent's items are ready to read.
    loadFolder(*loader, strx::CBackupPath::fromBackupPathString(folderPath), parent.get(), fromUnixSeconds(atTime));

    Ziza::FolderItemList items;
    for (int32_t i = 0; i < parent->getSubItemCount(); ++i) {
      P<CBackupItem> sub = parent->getSubItem(i);
      Ziza::FolderItem record;
      record.setItemType(toFolderItemType(sub->getType()));
      // Top-level items get 'r' whatever their type. A folder Docs is encoded from "rDocs" in the
      // root listing, while deeper down folders get 'd' and the rest 'f'.
      // startCopyFileBackupItemToFolder relies on that letter.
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
      // Partial before the entries are attached, so that they keep their own states. The root is
      // left without a name, which makes addEntries store whole paths for them.
      root->setSelected(CBackupItem::SelectedSomeSubItems);
      addSelectionEntriesAsSubItems(*root, selectionRoots);
    }
    P<basq::IFileSystem> destination = strx::createFileSystemForBackup();
    // Created before the service is asked, so a destination that cannot be made fails this call
    // instead of a restore already under way.
    destination->ensureFolderExists(destFolderUri, 511);
    StartedRestore started;
    started.client = m_serviceController->restoreBackup(location.get(), control.path, destination.get(), destFolderUri,
                                                        basq::CProps(), root.get(), restorePermissions,
                                                        fromUnixSeconds(atTime));
    // The service works from control.path after this call has returned, so the folder's holder
    // travels with the client.
    started.tempFolder = control.tempFolder;
    return started;
  });
}

StartedRestore ApiCore::startCopyFileBackupItemToFolder(const CURI& backupStorageUri,
                                                        const String& backupEncryptionPassword,
                                                        const Ziza::WStringMap& logins,
                                                        const Ziza::BackupStorageFormat& storageFormat,
                                                        const String& itemId, int64_t atTime,
                                                        const String& destFolderPath) {
  return withConnectionErrors([&] {
    const RestoreControlFolder control = prepareRestoreControlFolder(backupStorageUri, backupEncryptionPassword, logins);
    P<strx::IBackupChest> chest = openFileBackupChest(backupStorageUri, storageFormat, control);
    // Made absolute and normalised once, because both the restore thread and the reported result
    // path are built from it.
    const CURI destFolderUri(WindowsPath(destFolderPath).toAbsolute().toNormalized(), false);
    const basq::CTime time = fromUnixSeconds(atTime);
    const DecodedFileBackupItemId id = decodeFileBackupItemId(itemId);
    const strx::CBackupPath path = strx::CBackupPath::fromBackupPathString(id.path);
    // Goes by the path, not by the id's letter: a root item with a path of several components has
    // a parent and passes. That is why isRoot is still handled below.
    if (path.getParent().isEmpty())
      throw basq::CError(
          "Invalid item path specified to beginCopyFileBackupItemToFolder. Cannot be a root item: " + id.path);

    P<CBackupItem> item(new CBackupItem());
    item->setName(path.getName());
    if (id.isRoot) item->setOverridePathComponent(id.path);
    item->setSelected(CBackupItem::SelectedAll);
    item->setType(id.isFolder ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile);

    // Stays empty for the other formats, and wrapItemInAncestorFolders then climbs to the topmost
    // component. The standard format needs the real roots, as one may span several components.
    std::set<String> rootLevelPaths;
    if (storageFormat.getValue() == "fileStandard")
      for (const std::shared_ptr<Ziza::FolderItem>& rootItem :
           listFileBackupFolder(backupStorageUri, backupEncryptionPassword, logins, storageFormat, u"root", atTime))
        rootLevelPaths.insert(decodeUrlSafeShortId(String::fromUTF8(rootItem->getItemId())).substr(1));
    P<CBackupItem> selection = wrapItemInAncestorFolders(item.get(), id.path, rootLevelPaths);

    P<basq::IFileSystem> destination =
        makeStorageFileSystem(makeLoginManagerFromLoginMap(backupStorageUri, logins).get());

    // Must match the name the restore gives the item: a root gets its name from the destination
    // path generator, other items keep their last component. An item b copied to the folder out is
    // reported as b inside out.
    const String name = id.isRoot ? strx::CRestoreRootDestPathGenerator::getSingleRootDestURI(CURI(), path).getName()
                                  : path.getName();
    const String target = basq::CWindowsPathTraits::toAPIPath((destFolderUri << name).toFilePath());
    // Worked out before the restore starts, and captured by value below, since makeResultJson can
    // be called long after these locals are gone.
    const std::string resultJson = Ziza::toJsonText(nlohmann::json{{"path", target.toUTF8()}});

    // Created just to supply the ID cipher for the thread.
    P<strx::CBackupParams> params(new strx::CBackupParams());
    P<strx::CFileBasedRestoreThread> thread(new strx::CFileBasedRestoreThread(
        chest.get(), control.path, destination.get(), destFolderUri, selection.get(), false,
        params->getIDCipher().get(), time, String(), false));
    thread->start();
    // The copy runs in this process, not in the service, and goes on after the return. The caller
    // follows it through the client and holds the control folder through tempFolder.
    thread->detach();

    StartedRestore started;
    started.client = new strx::CRestoreClient(thread->getControlServerAddress());
    started.tempFolder = control.tempFolder;
    started.makeResultJson = [resultJson] { return resultJson; };
    return started;
  });
}

// Takes the backup format from the plan stored with the backup, so the caller need not know it. No
// storageSystem pointer is passed, so the restored volumes are not handed out: the result is the
// running restore alone.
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
