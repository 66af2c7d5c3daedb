/*
 * Serves backup paths from a basq file system, mapping each path to a URI. A walk lists folder by
 * folder, refuses entries that a backup could not bring back, and notes the identity (volume and
 * file ID) of the folders it meets. A stream manager made later gets the noted identity of the
 * file's parent folder and passes it along on opening, so a folder put in the place of the listed
 * one can be told apart. The notes live in one map under a mutex; a folder never noted has an
 * unknown identity. Stream managers can be stored as a versioned state and made again from it.
 */
#include "strx/BackupFileSystem.h"

#include <sys/stat.h>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/BackupFileInfo.h"
#include "strx/FolderQueueIterator.h"
#include "strx/ItemNames.h"

namespace strx {

namespace {

// Never returns null: without info the result carries the path alone, and callers tell a missing
// item by its type.
basq::P<IBackupFileInfo> makeInfo(const CBackupPath& path, basq::IFileInfoBase* info) {
  if (info) return basq::P<IBackupFileInfo>(new CBackupFileInfo(path, info));
  basq::P<CBackupFileInfo> missing(new CBackupFileInfo());
  missing->setBackupPath(path);
  return missing;
}

// What kind of special file info is where no backup keeps it (a socket: it
// is made anew by what listens on it; a device: its numbers are not
// stored), or null.
const char* unkeptSpecialKind(basq::IFileInfoBase* info) {
  // Only items of type "other" with Unix info are looked at. A named pipe fails all three tests
  // below and so is not refused.
  if (!info || info->getType() != basq::IFileInfoBase::typeOther || !info->hasUnixInfo()) return nullptr;
  // The S_IS macros look at the file type bits of a mode_t. On Linux, octal 0140755 has the type
  // bits 0140000, so S_ISSOCK holds and the permissions 0755 play no part.
  const mode_t mode = static_cast<mode_t>(info->getUnixMode());
  if (S_ISSOCK(mode)) return "a socket, which no backup keeps (what listens on it makes it anew)";
  if (S_ISCHR(mode)) return "a character device, which no backup keeps (its device numbers are not stored)";
  if (S_ISBLK(mode)) return "a block device, which no backup keeps (its device numbers are not stored)";
  return nullptr;
}

class CBackupFileSystemIterator : public CFolderQueueIterator {
 public:
  explicit CBackupFileSystemIterator(CBackupFileSystem* owner) : m_owner(owner) {}

 protected:
  // Entries leave the loop in one of two ways: refused with a reason, or listed. A null item info
  // is no reason to refuse; such an entry is listed with its path only.
  Listing listFolder(const CBackupPath& folder) override {
    Listing out;
    const basq::CURI uri = m_owner->mapPathToURI(folder);
    basq::P<basq::IFolderContentsIterator> it;
    // Null when the base file system cannot open by identity; the folder is then listed by its URI
    // alone and nothing is noted.
    const basq::P<basq::IListedItems> listed = basq::listedItemsOf(m_owner->getBaseFileSystem().get(), uri);
    if (listed) {
      // The folder its parent listed, or the one its own first listing met.
      basq::CItemIdentity opened;
      // Passes in the identity expected for this folder, unknown for one not noted yet, and gets
      // back that of the folder really opened.
      it = listed->getFolderContentsAs(uri, m_owner->listedFolder(folder), opened);
      m_owner->noteListedFolder(folder, opened);
    } else {
      it = m_owner->getBaseFileSystem()->getFolderContents(uri);
    }
    while (it->nextItem()) {
      // One name that could not come back costs its entry only.
      const basq::String name = it->getItemName();
      // Three checks can give a reason, and the first one counts: the iterator's own problem with
      // the name, the rule on restorable names, then the building of the child path.
      basq::String why = it->getItemNameProblem();
      if (why.isEmpty()) why = whyItemNameCannotBeRestored(name);
      CBackupPath child;
      if (why.isEmpty()) {
        // Without this catch, a name that is no valid path component would end the listing of the
        // whole folder.
        try {
          child = folder.cloneAddOriginalPathComponent(name);
        } catch (const basq::CBadPathError& e) {
          why = e.getMessage();
        }
      }
      if (!why.isEmpty()) {
        refuse(name, why);
        continue;
      }
      // Fetched only after the name has passed, so refused names cost no query.
      const basq::P<basq::IFileInfoBase> info = it->getItemInfo();
      if (const char* kind = unkeptSpecialKind(info.get())) {
        refuse(name, basq::String(u"it is ") + kind);
        continue;
      }
      // Noted before the child is listed itself, so that its own listFolder call can ask for this
      // very folder. Links are of another type and are not noted.
      if (listed && info && info->getType() == basq::IFileInfoBase::typeFolder)
        m_owner->noteListedFolder(child, basq::CItemIdentity{info->tryGetVolumeID(), info->tryGetID()});
      out.push_back(makeInfo(child, info.get()));
    }
    return out;
  }
  // The result keeps the path of the link. A link whose target is not found gives an info without
  // a type, not an error.
  basq::P<IBackupFileInfo> followLink(const basq::P<IBackupFileInfo>& item) override {
    return m_owner->getFileInfo(item->getBackupPath(), true);
  }

 private:
  basq::P<CBackupFileSystem> m_owner;
};

}  // namespace

// The URI is worked out once, here, so the mapper need not outlive the constructor. A null mapper
// means the default mapping.
CFileStreamManager::CFileStreamManager(const CBackupPath& path, bool followSymLinks, basq::IFileSystem* fileSystem,
                                       const CPathToURIMapper* mapper, bool hasMainData,
                                       const basq::CItemIdentity& folder)
    : m_path(path), m_follow(followSymLinks), m_folder(folder), m_fileSystem(fileSystem) {
  m_uri = mapper ? mapper->mapPathToURI(path) : CPathToURIMapper().mapPathToURI(path);
  // The empty string is the ID of the main stream. Items without main data, such as folders, get
  // an empty list.
  if (hasMainData) m_streamIDs.add(basq::String());
}

basq::P<basq::IInStream> CFileStreamManager::openStream(const basq::String& streamID) {
  // The main stream is the only one this manager knows, so a named stream is an error of the
  // caller.
  if (!streamID.isEmpty())
    throw basq::CInvalidArgError(u"CFileStreamManager::openStream", u"Unknown stream ID '" + streamID + u"'");
  // Its data was asked for by what read it as a file before it was seen again.
  if (m_streamIDs.isEmpty())
    throw basq::CError(u"Another kind of item took the file's place while it was read", basq::String(), -1);
  // A link that took the file's place is not read as the file, nor a folder
  // that another took the place of.
  if (const basq::P<basq::IListedItems> listed = basq::listedItemsOf(m_fileSystem.get(), m_uri))
    return listed->openListedFile(m_uri, m_folder, m_follow);
  // Reached only when the file system does not offer IListedItems; the folder identity has no
  // effect on this way of opening.
  return m_fileSystem->createStream(m_uri, basq::IIOStream::accessRead,
                                    m_follow ? basq::IIOStream::flagNone : basq::IIOStream::flagNoFollow);
}

// The order of the fields is a contract with createStreamManagerWithState: version, path, follow
// flag, main data flag and, in version 3 only, volume ID and file ID. A change of layout needs a
// new version number there too.
void CFileStreamManager::storeState(basq::CDataOutStream& out) const {
  // Version 2 where the folder is unknown, as file systems built on this
  // one read it.
  out.writeUInt8(m_folder.known() ? 3 : 2);
  // The backup path is stored, not the URI, so the file system that reads the state maps it with
  // its own mapper.
  out.writeString(m_path.getPath());
  out.writeBool(m_follow);
  out.writeBool(!m_streamIDs.isEmpty());
  if (!m_folder.known()) return;
  out.writeInt64(m_folder.volumeID);
  out.writeInt64(m_folder.fileID);
}

// Both arguments may be null: the default file system and the default mapping then serve. A given
// mapper is copied.
CBackupFileSystem::CBackupFileSystem(basq::IFileSystem* fileSystem, const CPathToURIMapper* mapper)
    : m_fileSystem(fileSystem) {
  if (!m_fileSystem) m_fileSystem = basq::CFileSystem::getDefault();
  if (mapper) m_mapper = *mapper;
}

basq::P<IFileStreamManager> CBackupFileSystem::createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                                   basq::IFileInfoBase::Type seen) {
  // A known type spares the query and fixes the streams by what the walk saw: seen as a file means
  // a main stream, anything else none.
  if (seen != basq::IFileInfoBase::typeUnknown)
    return basq::P<IFileStreamManager>(new CFileStreamManager(path, followSymLinks, m_fileSystem, &m_mapper,
                                                              seen == basq::IFileInfoBase::typeFile,
                                                              listedFolder(path.getParent())));
  // A missing entry keeps its main stream, whose opening then fails.
  basq::P<basq::IFileInfoBase> info;
  // Only "not found" is swallowed, which leaves info null; any other problem, such as denied
  // access, goes to the caller.
  try {
    info = m_fileSystem->getFileInfo(mapPathToURI(path), followSymLinks);
  } catch (const basq::CFileSystemError& e) {
    if (e.getProblem() != basq::CFileSystemError::notFound) throw;
  }
  const bool hasMainData = !info || info->getType() == basq::IFileInfoBase::typeFile;
  return basq::P<IFileStreamManager>(
      new CFileStreamManager(path, followSymLinks, m_fileSystem, &m_mapper, hasMainData, listedFolder(path.getParent())));
}

// Reads all three versions. Version 1 has no main data flag, so the item is looked up again;
// version 2 has the flag but no folder identity; version 3 has both.
basq::P<IFileStreamManager> CBackupFileSystem::createStreamManagerWithState(basq::CDataInStream& state) {
  uint8_t version = state.readUInt8();
  if (version < 1 || version > 3)
    throw basq::CError(u"Unknown version of file stream manager state: " + basq::toString(version));
  CBackupPath path(state.readString());
  bool follow = state.readBool();
  if (version == 1) return createStreamManager(path, follow, basq::IFileInfoBase::typeUnknown);
  // The streams of the item as it was seen, not of what took its place
  // since: its record and its hashes are of that item.
  const bool hasMainData = state.readBool();
  // Stays unknown for version 2, as for a folder that was never noted.
  basq::CItemIdentity folder;
  if (version >= 3) {
    folder.volumeID = state.readInt64();
    folder.fileID = state.readInt64();
  }
  return basq::P<IFileStreamManager>(
      new CFileStreamManager(path, follow, m_fileSystem, &m_mapper, hasMainData, folder));
}

// Returns a copy made under the lock, since another thread may overwrite the entry as soon as the
// lock is released.
basq::CItemIdentity CBackupFileSystem::listedFolder(const CBackupPath& folder) const {
  std::lock_guard<std::mutex> lock(m_listedMutex);
  auto it = m_listed.find(folder.getPath());
  return it == m_listed.end() ? basq::CItemIdentity() : it->second;
}

void CBackupFileSystem::noteListedFolder(const CBackupPath& folder, const basq::CItemIdentity& identity) {
  // An unknown identity must not replace a known one from an earlier listing. A known one does
  // replace it, so the latest listing counts.
  if (!identity.known()) return;
  std::lock_guard<std::mutex> lock(m_listedMutex);
  m_listed[folder.getPath()] = identity;
}

// Unlike getFileInfo, this catches nothing: a "not found" error reaches the caller, and -1 stands
// for a null info or an ID the info does not know.
int64_t CBackupFileSystem::tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) {
  basq::P<basq::IFileInfoBase> info = m_fileSystem->getFileInfo(mapPathToURI(path), followSymLinks);
  return info ? info->tryGetVolumeID() : -1;
}

// Both IDs come from one query, so they belong to the same item.
void CBackupFileSystem::tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID,
                                      int64_t& fileID) {
  basq::P<basq::IFileInfoBase> info = m_fileSystem->getFileInfo(mapPathToURI(path), followSymLinks);
  volumeID = info ? info->tryGetVolumeID() : -1;
  fileID = info ? info->tryGetID() : -1;
}

basq::P<IBackupFileInfo> CBackupFileSystem::getFileInfo(const CBackupPath& path, bool followSymLinks) {
  basq::P<basq::IFileInfoBase> info;
  // A missing item is an answer here, not an error; other problems are thrown so that an
  // unreadable item is not taken for a deleted one.
  try {
    info = m_fileSystem->getFileInfo(mapPathToURI(path), followSymLinks);
  } catch (const basq::CFileSystemError& e) {
    if (e.getProblem() != basq::CFileSystemError::notFound) throw;
  }
  return makeInfo(path, info.get());
}

// The iterator holds a counted reference to this object, so the object must itself be owned
// through basq::P, not live on the stack.
basq::P<IBackupFileSystemIterator> CBackupFileSystem::createIterator() {
  return basq::P<IBackupFileSystemIterator>(new CBackupFileSystemIterator(this));
}

}  // namespace strx
