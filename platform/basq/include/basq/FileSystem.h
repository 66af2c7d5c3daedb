#pragma once
// The file-system interface every storage speaks (the local disk through
// the drive map, network shares, WebDAV, cloud services), and the records
// it hands out.
//
// Errors are CFileSystemError with a problem number: 0 other I/O failure,
// 1 not found, 2 already exists, 3 folder not empty, 4 out of space, 5
// access denied, 6 not supported, 7 bad sectors, 8 device, service or
// network not reachable, 9 partial writes unsupported, 10 login expired, 11
// too many requests or network failure, 12 path too long.

#include <cstdint>
#include <vector>

#include "basq/BackgroundOp.h"
#include "basq/Flags.h"
#include "basq/Props.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "basq/URI.h"

namespace basq {

class IFileSystemLoginManager;

// What is known about one entry. Getters may fetch on demand and throw.
class IFileInfoBase : public virtual IBase {
 public:
  enum Type : int { typeUnknown = 0, typeFile = 1, typeFolder = 2, typeSymLink = 3, typeOther = 4 };
  // What a symbolic link points at: 1 a file link, 2 a link whose target
  // kind is unknown, 3 a folder link (or junction).
  enum SymLinkType : int { symLinkNone = 0, symLinkFile = 1, symLinkUnknown = 2, symLinkFolder = 3 };
  // How the link was made: 1 a symbolic link, 2 a junction, 3 a mount point.
  enum SymLinkFlavor : int { flavorNone = 0, flavorSymLink = 1, flavorJunction = 2, flavorMountPoint = 3 };
  // Bits of getCachedInfoMask: which answers are at hand without a request.
  enum InfoBits : uint32_t { infoAll = 0x3ffffffu };
  // Windows attribute bits kept for every entry.
  enum WindowsAttributes : uint32_t {
    attrReadOnly = 0x1, attrHidden = 0x2, attrSystem = 0x4, attrDirectory = 0x10, attrArchive = 0x20,
    attrNormal = 0x80, attrTemporary = 0x100, attrSparse = 0x200, attrReparsePoint = 0x400,
    attrCompressed = 0x800, attrOffline = 0x1000, attrNotContentIndexed = 0x2000, attrEncrypted = 0x4000,
  };

  virtual Type getType() = 0;
  // Bytes; throws when the size is unknown.
  virtual int64_t getSize() = 0;
  virtual SymLinkType getSymLinkType() = 0;
  virtual SymLinkFlavor getSymLinkFlavor() = 0;
  virtual String getSymLinkTargetPath() = 0;
  virtual CTime getCreatedTime() = 0;
  virtual CTime getDataModifiedTime() = 0;
  virtual CTime getMetaModifiedTime() = 0;
  virtual CTime getAccessedTime() = 0;
  // The entry's ID on its volume (inode number); -1 when none.
  virtual int64_t tryGetID() = 0;
  virtual int64_t tryGetVolumeID() = 0;
  virtual bool isHidden() = 0;
  virtual bool isReadOnly() = 0;
  virtual bool isSystem() = 0;
  virtual bool isArchive() = 0;
  virtual bool isIndexable() = 0;
  virtual bool isCompressed() = 0;
  virtual bool isEncrypted() = 0;
  virtual bool isSparse() = 0;
  virtual bool isHardLinked() = 0;
  virtual int64_t getHardLinkCount() = 0;
  virtual bool hasWindowsInfo() = 0;
  virtual uint32_t getWindowsAttributes() = 0;
  virtual bool hasUnixInfo() = 0;
  virtual uint64_t getUnixMode() = 0;
  virtual int64_t getUnixOwner() = 0;
  virtual int64_t getUnixGroup() = 0;
  virtual uint32_t getCachedInfoMask() = 0;

  // Further names callers use, answered from the operations above unless a
  // class knows better.
  virtual int64_t tryGetTemporaryVolumeID() { return tryGetVolumeID(); }
  // The security descriptor as SDDL text; empty when not kept.
  virtual String getWindowsSecurityString() { return String(); }
  virtual int64_t getUnixUserID() { return getUnixOwner(); }
  virtual int64_t getUnixGroupID() { return getUnixGroup(); }
  // Names from the host's user and group databases; the number as text
  // when it has none, empty without Unix information.
  virtual String getUnixUserName();
  virtual String getUnixGroupName();

  bool isFile() { return getType() == typeFile; }
  bool isFolder() { return getType() == typeFolder; }
  bool isSymLink() { return getType() == typeSymLink; }
};

// File information that also names its entry.
class IFileInfo : public virtual IFileInfoBase {
 public:
  virtual CURI getURI() = 0;
  virtual String getName() = 0;
};

// The entries of one folder. Starts before the first entry.
class IFolderContentsIterator : public virtual IBase {
 public:
  virtual bool nextItem() = 0;
  virtual String getItemName() = 0;
  virtual P<IFileInfoBase> getItemInfo() = 0;
  // Why getItemName cannot stand for the entry (a host name that is no
  // valid UTF-8 and so reads with U+FFFD in its place); empty when it can.
  virtual String getItemNameProblem() { return String(); }
};

// A walk over a tree: the entries of a folder, optionally descending.
class IFileSystemIterator : public virtual IBase {
 public:
  virtual bool next() = 0;
  virtual String getName() = 0;
  virtual CURI getURI() = 0;
  virtual P<IFileInfoBase> getInfo() = 0;
  // Skips the entries below the folder just returned.
  virtual void skipChildren() = 0;
  virtual int getDepth() = 0;
};

// Collects changes to an entry's meta data; applyCachedChanges writes them.
class IFileMetaModifier : public virtual IBase {
 public:
  virtual void applyCachedChanges() = 0;
  virtual void setCreatedTime(CTime t) = 0;
  virtual void setDataModifiedTime(CTime t) = 0;
  virtual void setIndexable(bool on) = 0;
  virtual void setHidden(bool on) = 0;
  virtual void setReadOnly(bool on) = 0;
  virtual void setWindowsAttributes(uint64_t attributes) = 0;
  virtual void setUnixMode(uint64_t mode) = 0;
};

class IFileSystem : public virtual IBase {
 public:
  // Meta data a file system keeps in its own terms (name -> text).
  class CNativeMetaData : public CBase {
   public:
    CProps values;
  };

  // 0
  virtual void setLoginManager(IFileSystemLoginManager* manager /* kept */) = 0;
  // 1-4: background forms; the listener is told at the end (may be null).
  virtual P<IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                           IDoneListener* listener) = 0;
  virtual P<IBackgroundOp> backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) = 0;
  virtual P<IBackgroundOp> backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite,
                                                      IDoneListener* listener) = 0;
  virtual P<IBackgroundOp> backgroundDeleteFile(const CURI& uri, IDoneListener* listener) = 0;
  // 5: followSymLinks describes the target instead of the link.
  virtual P<IFileInfoBase> getFileInfo(const CURI& uri, bool followSymLinks) = 0;
  // 6
  virtual P<IFileMetaModifier> createMetaModifier(const CURI& uri, bool followSymLinks) = 0;
  // 7
  virtual int32_t getFileSectorSize(const CURI& uri) = 0;
  // 8
  virtual P<IFolderContentsIterator> getFolderContents(const CURI& uri) = 0;
  // 9: see CFileStream for access and flags.
  virtual P<IIOStream> createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) = 0;
  // 10: a named data stream of the file; an empty name is the file itself.
  virtual P<IIOStream> createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                           TFlags<IIOStream::Flags> flags) = 0;
  // 11: fails with problem 2 when it exists, 1 when the parent is missing.
  virtual void createFolder(const CURI& uri, int32_t mode) = 0;
  // 12: creates missing parents too; true when this call created it.
  virtual bool ensureFolderExists(const CURI& uri, int32_t mode) = 0;
  // 13
  virtual void ensureFileExists(const CURI& uri) = 0;
  // 14-17
  virtual void createFileHardLink(const CURI& existing, const CURI& newURI) = 0;
  virtual void createFolderHardLink(const CURI& existing, const CURI& newURI) = 0;
  virtual void createFileSymLink(const CURI& target, const CURI& newURI) = 0;
  virtual void createFolderSymLink(const CURI& target, const CURI& newURI) = 0;
  // 18-22
  virtual bool fileExists(const CURI& uri) = 0;
  virtual bool folderExists(const CURI& uri) = 0;
  virtual bool pathExists(const CURI& uri) = 0;
  virtual bool quickCheckFolderAccessible(const CURI& uri) = 0;
  virtual bool isFolderEmpty(const CURI& uri) = 0;
  // 23: ignoreNotFound: no error when it is absent.
  virtual void deleteFile(const CURI& uri, bool ignoreNotFound) = 0;
  // 24
  virtual void deleteSymLink(const CURI& uri) = 0;
  // 25: fails with problem 3 when not empty.
  virtual void deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) = 0;
  // 26: removes the folder with everything below it, never following a link.
  virtual void unlinkFolder(const CURI& uri) = 0;
  // 27
  virtual CURI getVolumeRootPath(const CURI& uri) = 0;
  // 28-29: a new name in the folder, created (empty file, or folder).
  virtual CURI createUniqueFilename(const CURI& folder, const String& prefix) = 0;
  virtual CURI createUniqueFolderName(const CURI& folder, const String& prefix) = 0;
  // 30-31
  virtual void moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) = 0;
  virtual void copyFile(const CURI& existing, const CURI& newURI, bool overwrite) = 0;
  // 32: bytes available to the caller; -1 when unknown.
  virtual int64_t getFreeSpaceInFolder(const CURI& uri) = 0;
  // 33
  virtual String getAccountOrUserNameUsedForAccess(const CURI& uri) = 0;
  // 34
  virtual P<CNativeMetaData> getNativeMetaData(const CURI& uri, bool followSymLinks, const String& name) = 0;
};

// What a file system may offer besides IFileSystem (found by a cast; see
// versionedFilesOf): the server's version tag of a file, and a replace that
// happens only while the file is still at the version its writer read, so
// that a writer never overwrites what another stored meanwhile.
class IVersionedFiles : public virtual IBase {
 public:
  // The file's version tag; empty when the server shows none or the file
  // is missing.
  virtual String getFileVersionTag(const CURI& uri) = 0;
  // Moves source over target if target is still at version tag; false, with
  // nothing moved, when it is not (another writer replaced it).
  virtual bool moveOverIfVersion(const CURI& source, const CURI& target, const String& tag) = 0;
};

// The versions fileSystem offers for uri (a hub asks the file system of
// uri's scheme); null when it offers none.
P<IVersionedFiles> versionedFilesOf(IFileSystem* fileSystem, const CURI& uri);

// What a file system may offer besides IFileSystem (found by a cast; see
// itemTypeAt): the type of what stands at a path, a link not followed,
// without reading the rest of its information.
class IItemTypes : public virtual IBase {
 public:
  // typeUnknown when nothing stands there.
  virtual IFileInfoBase::Type getItemType(const CURI& uri) = 0;
};

// The type of what stands at uri, a link not followed; typeUnknown when
// nothing does. Where the file system offers no IItemTypes, its getFileInfo
// answers.
IFileInfoBase::Type itemTypeAt(IFileSystem* fileSystem, const CURI& uri);
// The same from the file system's getFileInfo alone.
IFileInfoBase::Type itemTypeFromInfo(IFileSystem* fileSystem, const CURI& uri);

// What a file system offers besides IFileSystem (found by a cast; see
// sameNameItemsOf) when its folders may hold several items of one name: a
// move "without overwrite" there looks the name up and then renames, so two
// movers may both get the name. Items are reached by their IDs here; a path
// to a name that several bear fails.
class ISameNameItems : public virtual IBase {
 public:
  struct Item {
    String id;
    CTime created;  // by the server's clock
  };
  // Whether uri's folder may hold several items of one name at all.
  virtual bool mayHoldSameNames(const CURI& uri) = 0;
  // The items that bear uri's name in the folder of uri's parent.
  virtual std::vector<Item> itemsNamed(const CURI& uri) = 0;
  // The items that bear name in the folder item folderID (uri: its path).
  virtual std::vector<Item> itemsNamedIn(const CURI& uri, const String& folderID, const String& name) = 0;
  // A new folder name in the folder item folderID (uri: its path).
  virtual Item createFolderIn(const CURI& uri, const String& folderID, const String& name) = 0;
  // The item id bearing uri's name, with all it holds; one gone counts as
  // deleted.
  virtual void deleteItem(const CURI& uri, const String& id) = 0;
};

// An item's identity as a look at it saw it: the volume it lies on and its
// ID there (-1 each when unknown).
struct CItemIdentity {
  int64_t volumeID = -1;
  int64_t fileID = -1;
  bool known() const { return volumeID != -1 && fileID != -1; }
  bool operator==(const CItemIdentity& o) const { return volumeID == o.volumeID && fileID == o.fileID; }
  bool operator!=(const CItemIdentity& o) const { return !(*this == o); }
};

// Items read as a walk listed them (the local file system): a folder is
// listed, and a file opened, through a handle of the folder that is checked
// to be the folder the walk listed, and no link is followed from it. So a
// folder swapped for a link, or moved away and another put in its place,
// between a look and the read is never read through.
class IListedItems : public virtual IBase {
 public:
  // The folder's entries, each looked at through the folder's handle, and
  // the folder's own identity in listed. A folder that is not `expected`
  // (when known) fails with problem 0 (unspecified), one that is no longer
  // a folder (a link now) with problem 1 (not found).
  virtual P<IFolderContentsIterator> getFolderContentsAs(const CURI& uri, const CItemIdentity& expected,
                                                         CItemIdentity& listed) = 0;
  // The file opened for reading from its folder, which must be `folder`
  // (when known); a link at its name fails unless followed (follow), and so
  // does anything that is not a file (a FIFO is never waited on).
  virtual P<IIOStream> openListedFile(const CURI& uri, const CItemIdentity& folder, bool follow) = 0;
};

// The listed-items access of fileSystem, null where it has none.
P<IListedItems> listedItemsOf(IFileSystem* fileSystem, const CURI& uri);

// The same-name items fileSystem offers for uri (a hub asks the file
// system of uri's scheme); null when its folders hold one item of a name.
P<ISameNameItems> sameNameItemsOf(IFileSystem* fileSystem, const CURI& uri);

// Plain file information: fields a file system fills, answers from them.
class CFileInfoBase : public CBase, public virtual IFileInfoBase {
 public:
  CFileInfoBase() = default;
  // Copies every answer of other (fetching what it fetches on demand).
  explicit CFileInfoBase(IFileInfoBase* other);

  Type getType() override { return m_type; }
  int64_t getSize() override;
  SymLinkType getSymLinkType() override { return m_symLinkType; }
  SymLinkFlavor getSymLinkFlavor() override { return m_symLinkFlavor; }
  String getSymLinkTargetPath() override { return m_symLinkTarget; }
  CTime getCreatedTime() override { return m_created; }
  CTime getDataModifiedTime() override { return m_dataModified; }
  CTime getMetaModifiedTime() override { return m_metaModified; }
  CTime getAccessedTime() override { return m_accessed; }
  int64_t tryGetID() override { return m_id; }
  int64_t tryGetVolumeID() override { return m_volumeID; }
  bool isHidden() override { return (m_attributes & attrHidden) != 0; }
  bool isReadOnly() override { return (m_attributes & attrReadOnly) != 0; }
  bool isSystem() override { return (m_attributes & attrSystem) != 0; }
  bool isArchive() override { return (m_attributes & attrArchive) != 0; }
  bool isIndexable() override { return (m_attributes & attrNotContentIndexed) == 0; }
  bool isCompressed() override { return (m_attributes & attrCompressed) != 0; }
  bool isEncrypted() override { return (m_attributes & attrEncrypted) != 0; }
  bool isSparse() override { return (m_attributes & attrSparse) != 0; }
  bool isHardLinked() override { return m_linkCount > 1; }
  int64_t getHardLinkCount() override { return m_linkCount; }
  bool hasWindowsInfo() override { return m_hasWindowsInfo; }
  uint32_t getWindowsAttributes() override { return m_attributes; }
  bool hasUnixInfo() override { return m_hasUnixInfo; }
  uint64_t getUnixMode() override { return m_unixMode; }
  int64_t getUnixOwner() override { return m_owner; }
  int64_t getUnixGroup() override { return m_group; }
  uint32_t getCachedInfoMask() override { return infoAll; }

  Type m_type = typeUnknown;
  int64_t m_size = -1;
  SymLinkType m_symLinkType = symLinkNone;
  SymLinkFlavor m_symLinkFlavor = flavorNone;
  String m_symLinkTarget;
  CTime m_created, m_dataModified, m_metaModified, m_accessed;
  int64_t m_id = -1, m_volumeID = -1, m_linkCount = 1;
  uint32_t m_attributes = 0;
  bool m_hasWindowsInfo = false, m_hasUnixInfo = false;
  uint64_t m_unixMode = 0;
  int64_t m_owner = -1, m_group = -1;
  CURI m_uri;  // for messages
};

// Information about a local entry, read from the host when first asked.
// A missing entry reads as type 0 with no error; other failures throw.
class COnDemandFileInfo : public CBase, public virtual IFileInfo {
 public:
  explicit COnDemandFileInfo(const TPathImpl<CWindowsPathTraits>& path, bool followSymLinks = false);
  explicit COnDemandFileInfo(const CURI& uri, bool followSymLinks = false);

  bool exists();
  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }
  CURI getURI() override { return CURI(m_path, true); }
  String getName() override { return m_path.getName(); }

  Type getType() override { return info().getType(); }
  int64_t getSize() override { return info().getSize(); }
  SymLinkType getSymLinkType() override { return info().getSymLinkType(); }
  SymLinkFlavor getSymLinkFlavor() override { return info().getSymLinkFlavor(); }
  String getSymLinkTargetPath() override { return info().getSymLinkTargetPath(); }
  CTime getCreatedTime() override { return info().getCreatedTime(); }
  CTime getDataModifiedTime() override { return info().getDataModifiedTime(); }
  CTime getMetaModifiedTime() override { return info().getMetaModifiedTime(); }
  CTime getAccessedTime() override { return info().getAccessedTime(); }
  int64_t tryGetID() override { return info().tryGetID(); }
  int64_t tryGetVolumeID() override { return info().tryGetVolumeID(); }
  bool isHidden() override { return info().isHidden(); }
  bool isReadOnly() override { return info().isReadOnly(); }
  bool isSystem() override { return info().isSystem(); }
  bool isArchive() override { return info().isArchive(); }
  bool isIndexable() override { return info().isIndexable(); }
  bool isCompressed() override { return info().isCompressed(); }
  bool isEncrypted() override { return info().isEncrypted(); }
  bool isSparse() override { return info().isSparse(); }
  bool isHardLinked() override { return info().isHardLinked(); }
  int64_t getHardLinkCount() override { return info().getHardLinkCount(); }
  bool hasWindowsInfo() override { return info().hasWindowsInfo(); }
  uint32_t getWindowsAttributes() override { return info().getWindowsAttributes(); }
  bool hasUnixInfo() override { return info().hasUnixInfo(); }
  uint64_t getUnixMode() override { return info().getUnixMode(); }
  int64_t getUnixOwner() override { return info().getUnixOwner(); }
  int64_t getUnixGroup() override { return info().getUnixGroup(); }
  uint32_t getCachedInfoMask() override { return m_info ? static_cast<uint32_t>(IFileInfoBase::infoAll) : 0u; }

 private:
  CFileInfoBase& info();
  TPathImpl<CWindowsPathTraits> m_path;
  bool m_follow;
  P<CFileInfoBase> m_info;
};

// Reads the information of a host path (lstat, or stat when following)
// together with the Windows attributes and creation time kept in extended
// attributes. Returns null when the entry does not exist.
P<CFileInfoBase> readHostFileInfo(const std::string& hostPath, bool followSymLinks, const String& displayPath);
// The same of the entry name in the open folder dir; xattrPath names the
// entry for the extended-attribute calls (which have no *at form).
P<CFileInfoBase> readHostFileInfoAt(int dir, const char* name, const std::string& xattrPath, bool followSymLinks,
                                    const String& displayPath);
// Only the type of a host path, a link not followed (one lstat, no
// extended attribute); typeUnknown when the entry does not exist.
IFileInfoBase::Type readHostItemType(const std::string& hostPath, const String& displayPath);

// Names of the extended attributes that keep Windows meta data on a host
// file: the attribute bits as decimal text, the creation time as decimal
// microseconds since 1970.
inline const char* windowsAttributesXattrName() { return "user.basq.winattr"; }
inline const char* creationTimeXattrName() { return "user.basq.crtime"; }

// The entries of a folder on any file system, names in ordinal order; with
// recursive, every entry below it too, depth first, each folder before its
// contents. Links are reported, never followed.
class CFileSystemIterator : public CBase, public virtual IFileSystemIterator {
 public:
  CFileSystemIterator(IFileSystem* fileSystem, const CURI& folder, bool recursive = false);
  // Over the local file system.
  explicit CFileSystemIterator(const TPathImpl<CWindowsPathTraits>& folder, bool recursive = false);

  bool next() override;
  String getName() override { return m_name; }
  CURI getURI() override { return m_uri; }
  P<IFileInfoBase> getInfo() override { return m_info; }
  void skipChildren() override { m_skip = true; }
  int getDepth() override { return m_depth; }
  // The current entry as a Windows path (local file systems).
  TPathImpl<CWindowsPathTraits> getPath() { return m_uri.toFilePath(); }
  IFileInfoBase::Type getItemType() { return m_info ? m_info->getType() : IFileInfoBase::typeUnknown; }

 private:
  struct Level {
    CURI folder;
    std::vector<std::pair<String, P<IFileInfoBase>>> entries;
    size_t next = 0;
  };
  void push(const CURI& folder);
  P<IFileSystem> m_fs;
  bool m_recursive;
  std::vector<Level> m_stack;
  String m_name;
  CURI m_uri;
  P<IFileInfoBase> m_info;
  int m_depth = 0;
  bool m_skip = false;
};

}  // namespace basq
