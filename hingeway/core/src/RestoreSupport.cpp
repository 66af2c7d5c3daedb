// What the core's restores and listings of backups share: their control
// folder, item ids, selection trees, and the image restore into volumes in
// memory.

#include "hgwy/RestoreSupport.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "basq/AccessControl.h"
#include "basq/Error.h"
#include "basq/FileRef.h"
#include "basq/LocalFileSystem.h"
#include "basq/MTRand.h"
#include "basq/SystemPaths.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/FakeStorageSystem.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageBackupVolumeRestoreParams.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/RestoreClient.h"
#include "strx/SecretFiles.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;
using strx::CBackupItem;

namespace {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// Turns each selection entry into an engine item and hangs it below parent, recursing for partial
// entries. Name, type and path all come from the decoded item id, so an entry needs nothing but
// its id, its selection and its children.
void addEntries(CBackupItem& parent, const std::vector<const Ziza::FileRestoreSelectionEntry*>& entries) {
  basq::TArray<P<CBackupItem>> items;
  for (const Ziza::FileRestoreSelectionEntry* entry : entries) {
    P<CBackupItem> item(new CBackupItem());
    item->setSelected(toEngineSelection(entry->getSelection()));
    const DecodedFileBackupItemId id = decodeFileBackupItemId(String::fromUTF8(entry->getItemId()));
    item->setType(id.isFolder ? basq::IFileInfoBase::typeFolder : basq::IFileInfoBase::typeFile);
    item->setName(strx::CBackupPath::fromBackupPathString(id.path).getName());
    // A parent with an empty name marks the top level. An item there carries its whole backup path
    // as its path component, since no named ancestors exist to build it from; deeper items go by
    // their last name alone.
    if (parent.getName().isEmpty()) item->setOverridePathComponent(id.path);
    if (entry->getSelection().getValue() == "partiallySelected") {
      // Replaces the state set above, which for this value was SelectedSelfAndSomeSubItems. It has
      // to be set before the recursion adds sub-items, because children take over the state of a
      // parent that is selected all or none.
      item->setSelected(CBackupItem::SelectedSomeSubItems);
      // The list is kept in a local because the vector holds bare pointers into it, and they must
      // stay valid until the recursive call returns.
      const Ziza::List<Ziza::FileRestoreSelectionEntry> children = entry->getChildrenIfPartial();
      std::vector<const Ziza::FileRestoreSelectionEntry*> list;
      for (const Ziza::FileRestoreSelectionEntry& child : children) list.push_back(&child);
      addEntries(*item, list);
    }
    items.add(item);
  }
  // Siblings are ordered by name, and the sort is stable, so entries with equal names stay in the
  // order the caller gave them.
  std::stable_sort(items.begin(), items.end(), [](const P<CBackupItem>& a, const P<CBackupItem>& b) {
    return a->getName().compare(b->getName()) < 0;
  });
  for (const P<CBackupItem>& item : items) parent.addSubItem(item.get());
}

// Builds a partially selected folder around one child, for levels that lead to an item without
// being restored themselves. Such a folder is flagged to be ignored when destination paths are
// generated. The name may be empty, as for the outermost folder of wrapItemInAncestorFolders.
P<CBackupItem> newWrapperFolder(const String& name, CBackupItem* child) {
  P<CBackupItem> folder(new CBackupItem());
  folder->setName(name);
  folder->setType(basq::IFileInfoBase::typeFolder);
  folder->setIgnoreForDestPathGeneration(true);
  // Partial before the child arrives: under a parent selected all or none
  // an added child would take the parent's state.
  folder->setSelected(CBackupItem::SelectedSomeSubItems);
  folder->addSubItem(child);
  // The single child is the folder's complete content as far as the tree is concerned, so its
  // sub-items count as already filled in.
  folder->setSubItemsInitialized(true);
  return folder;
}

}  // namespace

// --- supporting functions

RestoreControlFolder prepareRestoreControlFolder(const CURI& storageUri, const String& password,
                                                 const Ziza::WStringMap& logins) {
  // Both the file system and the stored logins use the one login manager built here. The returned
  // struct also carries the temp folder object, which a caller has to hold on to for as long as
  // the path is in use.
  RestoreControlFolder control;
  P<basq::CFileSystemLoginManager> loginManager = makeLoginManagerFromLoginMap(storageUri, logins);
  control.fileSystem = new basq::CFileSystem();
  control.fileSystem->setLoginManager(loginManager.get());
  control.tempFolder = new basq::CTempFolder(basq::CSystemPaths::getTempFolder(true), String());
  control.path = control.tempFolder->getPath();
  // It holds the storage's logins and password: the user's own (and the
  // administrators', who are root here) and nobody else's.
  basq::CAccessControl access(control.path.toString());
  access.allowUID(static_cast<int64_t>(::geteuid()));
  access.grantFullAccess(basq::CAccessControl::adminGroupSID());
  basq::CFileRef folder(control.path);
  // The permissions are put in place before the two store calls below, so the logins and the
  // password are never written into a folder that still has its earlier access rights.
  folder.forceSetAccessControl(access);
  folder.close();
  strx::storeBackupLogins(*loginManager, control.path);
  strx::storePasswordInFile(basq::TCryptBuffer<char>::fromString(password.toUTF8()),
                            strx::getControlFolderEncryptPasswordFilePath(control.path));
  return control;
}

// The decoded text is one kind letter followed by the path: "dPhotos" gives the path "Photos" and
// a folder, while "r" marks a root, which counts as a folder too. Any other letter means a file.
// An id that decodes to nothing yields a default-constructed result instead of an error.
DecodedFileBackupItemId decodeFileBackupItemId(const String& itemId) {
  const String text = decodeUrlSafeShortId(itemId);
  DecodedFileBackupItemId id;
  if (text.isEmpty()) return id;
  id.path = text.substr(1);
  id.isRoot = text[0] == u'r';
  id.isFolder = id.isRoot || text[0] == u'd';
  return id;
}

// Counterpart of decodeFileBackupItemId: the letter must be r or d for a root or folder, since
// decoding takes every other letter for a file.
String encodeFileBackupItemId(char16_t letter, const String& path) {
  return encodeUrlSafeShortId(String(std::u16string(1, letter)) + path);
}

// Maps the three API values exactly, case included, and throws on anything else rather than
// guessing what to restore. Partial here includes the folder itself; addEntries narrows that for
// its own items.
CBackupItem::Selected toEngineSelection(const Ziza::FileRestoreSelectionType& selection) {
  const std::string& value = selection.getValue();
  if (value == "fullySelected") return CBackupItem::SelectedAll;
  if (value == "partiallySelected") return CBackupItem::SelectedSelfAndSomeSubItems;
  if (value == "unselected") return CBackupItem::SelectedNone;
  throw basq::CError("Unexpected value for selection type: " + String::fromUTF8(value));
}

// Collects plain pointers so that top-level entries and nested children can share addEntries. The
// entries stay owned by the caller's list and must not be null, as they are dereferenced
// unchecked.
void addSelectionEntriesAsSubItems(CBackupItem& parent, const Ziza::FileRestoreSelectionEntryList& entries) {
  std::vector<const Ziza::FileRestoreSelectionEntry*> list;
  for (const std::shared_ptr<Ziza::FileRestoreSelectionEntry>& entry : entries) list.push_back(entry.get());
  addEntries(parent, list);
}

// Only files and folders have an API counterpart. A symlink gets its own message, and any other
// type is reported with its number.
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

String getFolderItemDisplayName(const CBackupItem& item, bool rootListing) {
  const strx::CBackupPath path = item.getExternalBackupPath();
  if (!rootListing) return path.getName();
  const String name = getUniversalPathDisplayName(path);
  // Root entries show the full display name less one leading slash, so "/home" is listed as
  // "home".
  return name.startsWith(u"/") ? name.substr(1) : name;
}

// Climbs from the item towards a root, adding one folder per level. With path A/B/C and root A,
// the item is wrapped in B, then in A; A receives the override path and goes into an unnamed
// folder, matching the empty-named parent that addEntries treats as top level. If the path is
// itself a root, the item gets the override directly.
P<CBackupItem> wrapItemInAncestorFolders(CBackupItem* item, const String& path,
                                         const std::set<String>& rootLevelPaths) {
  P<CBackupItem> current(item);
  strx::CBackupPath currentPath = strx::CBackupPath::fromBackupPathString(path);
  while (!rootLevelPaths.count(currentPath.getPath())) {
    const strx::CBackupPath parent = currentPath.getParent();
    if (parent.isEmpty() || parent.getPath().isEmpty()) {
      // No listed root was met on the way up. The topmost element is then named with all of the
      // remaining path and returned without the unnamed folder around it.
      current->setName(currentPath.getPath());
      return current;
    }
    current = newWrapperFolder(parent.getName(), current.get());
    currentPath = parent;
  }
  current->setOverridePathComponent(currentPath.getPath());
  return newWrapperFolder(String(), current.get());
}

StartedRestore restoreImageVolumesToFakeStorage(const CURI& storageUri, strx::BackupFormat format,
                                                const String& password, const Ziza::WStringMap& logins,
                                                P<strx::CFakeStorageSystem>* storageSystem) {
  const RestoreControlFolder control = prepareRestoreControlFolder(storageUri, password, logins);
  P<strx::CImageBackupVolumeRestoreParams> params(new strx::CImageBackupVolumeRestoreParams());
  params->getVolumes().clear();
  // With the volumes of each revision: without them there would be none to
  // restore, and the restore would end at once "successfully".
  strx::CImageBackupInfo backup(control.fileSystem.get(), storageUri, true);
  P<strx::CImageBackupRevisionInfo> revision;
  const auto& revisions = backup.getRevisionInfos();
  // Walks from the last revision to the first and stops at the first finished one, so unfinished
  // revisions at the end are passed over. With three revisions the indices tried are 2, 1, 0; an
  // empty list leaves revision null and leads to the error below.
  for (size_t i = revisions.getCount(); i-- > 0 && !revision;)
    if (revisions[i]->isFinished()) revision = revisions[i];
  if (!revision) throw makePlanHasNoBackupDataError();

  // A 1 MiB volume of 4096-byte sectors: it only carries the restore's target, never data.
  constexpr int64_t kVolumeBytes = 1048576;
  constexpr int kSectorBytes = 4096;
  P<strx::CFakeStorageSystem> volumes(new strx::CFakeStorageSystem(0));
  // The generator is shared by the whole process, so its mutex is held for each draw.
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
    const basq::CVolumeID id = basq::CVolumeID::fromWindowsVolumeName("\\\\?\\Volume{" + basq::toString(random()) + "}\\");
    const String serialNumber = basq::toHexString(random());
    P<strx::CFakeStorageSystem::CVolInfo> volume(new strx::CFakeStorageSystem::CVolInfo(
        id, kVolumeBytes, kSectorBytes, kSectorBytes, basq::TArray<WindowsPath>(), serialNumber, u"NTFS",
        new basq::TBuffer<unsigned char>(static_cast<size_t>(kVolumeBytes)), WindowsPath()));
    // The device path is what ties the two sides together: the first volume is testvol0 in the
    // fake storage system, and the same string is passed as the restore target below.
    volume->devicePath = "testvol" + basq::toString(static_cast<int64_t>(j));
    volumes->addVolume(volume.get());
    // Each volume from its own folder: the revision's folder alone would
    // name no volume of it.
    params->addVolume(backedUp[j]->getVolumeBackupFolderURI().toRelative(storageUri), volume->devicePath);
  }
  // The parameters, this suffix included, are filled in before the thread is created from them.
  params->setControlServerNameSuffix(strx::CRestoreThreadBase::generateControlServerNameSuffix());
  params->setControlFolder(control.path);
  params->setBackupFolderURI(storageUri);
  params->setBackupFormat(format);

  // The restored volume is dismounted even while something holds it open.
  constexpr bool kForceDismount = true;
  P<strx::CImageBackupVolumeRestoreThread> thread(new strx::CImageBackupVolumeRestoreThread(
      params.get(), volumes.get(), control.fileSystem.get(), strx::kNoChestCreatorsFlag, kForceDismount));
  thread->start();
  // The restore goes on after this function returns. From here on it is followed through the
  // client, which connects by the control server address taken from the thread.
  thread->detach();
  StartedRestore started;
  started.client = new strx::CRestoreClient(thread->getControlServerAddress());
  // Handing over the temp folder keeps it referenced beyond this function, whose own control
  // struct ends here while the thread still works with that path.
  started.tempFolder = control.tempFolder;
  // Optional output: a caller with no interest in the fake volumes passes null.
  if (storageSystem) *storageSystem = volumes;
  return started;
}

ApiCoreError makeImageBackupRevisionNotFoundError() { return ApiCoreError::invalidImageBackupRevision(); }
ApiCoreError makeImageBackupVolumeNotFoundError() { return ApiCoreError::invalidImageBackupVolume(); }
ApiCoreError makePlanHasNoBackupDataError() { return ApiCoreError::planHasNoBackupData(); }

}  // namespace hgwy
