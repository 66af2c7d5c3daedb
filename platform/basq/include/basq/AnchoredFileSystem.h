#pragma once
// CAnchoredFileSystem: the machine's own files below one folder, the anchor,
// opened once and held. Every call names the anchor or an entry below it;
// the entry's folder is reached from the held handle without following any
// link on the way (a link, a file or nothing where a folder goes fails) and
// the call acts relative to that folder's handle, never following a link at
// the entry's own name either (mkdirat, openat with O_NOFOLLOW, renameat,
// unlinkat, symlinkat, linkat, the meta data of the entry itself). So
// whatever is swapped below the anchor while it is written, nothing outside
// it is written or read through a link; a folder swapped for a link fails
// each call below it. A URI outside the anchor fails with problem 5.
//
// With an owner, every entry it makes is given to that user (a service that
// writes for a client), and an existing file of another owner is not opened
// for writing.
//
// holdFolder gives a folder below the anchor held open (CHeldFolder), for
// many entries made in it by name without reaching it again for each.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "basq/FileSystem.h"

namespace basq {

class CHeldFolder;

// The user an anchored file system gives what it makes to (-1: none).
struct CEntryOwner {
  int64_t uid = -1;
  int64_t gid = -1;
};

class CAnchoredFileSystem : public CBase, public virtual IFileSystem, public virtual IItemTypes {
 public:
  using Owner = CEntryOwner;
  // Opens the anchor, which must be a folder (links on the way to it are
  // followed: it is the folder its user names). Fails as opening it does.
  explicit CAnchoredFileSystem(const CURI& anchor, Owner owner = Owner());
  ~CAnchoredFileSystem() override;
  CAnchoredFileSystem(const CAnchoredFileSystem&) = delete;
  CAnchoredFileSystem& operator=(const CAnchoredFileSystem&) = delete;

  const CURI& getAnchor() const { return m_anchor; }
  // The anchor's identity as it was opened.
  CItemIdentity getAnchorIdentity() const;
  // Whether uri is the anchor or below it.
  bool holds(const CURI& uri) const;

  void setLoginManager(IFileSystemLoginManager*) override {}
  P<IBackgroundOp> backgroundStore(const CURI& uri, int64_t size, IInStream* input, bool overwrite,
                                   IDoneListener* listener) override;
  P<IBackgroundOp> backgroundCreateFolder(const CURI& uri, int32_t mode, IDoneListener* listener) override;
  P<IBackgroundOp> backgroundMoveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite,
                                              IDoneListener* listener) override;
  P<IBackgroundOp> backgroundDeleteFile(const CURI& uri, IDoneListener* listener) override;
  P<IFileInfoBase> getFileInfo(const CURI& uri, bool followSymLinks) override;
  P<IFileMetaModifier> createMetaModifier(const CURI& uri, bool followSymLinks) override;
  int32_t getFileSectorSize(const CURI&) override { return 512; }
  P<IFolderContentsIterator> getFolderContents(const CURI& uri) override;
  // Access and flags as CFileSystem's, a link at the name never followed.
  P<IIOStream> createStream(const CURI& uri, IIOStream::Access access, TFlags<IIOStream::Flags> flags) override;
  P<IIOStream> createSubDataStream(const CURI& uri, const String& name, IIOStream::Access access,
                                   TFlags<IIOStream::Flags> flags) override;
  void createFolder(const CURI& uri, int32_t mode) override;
  bool ensureFolderExists(const CURI& uri, int32_t mode) override;
  void ensureFileExists(const CURI& uri) override;
  void createFileHardLink(const CURI& existing, const CURI& newURI) override;
  void createFolderHardLink(const CURI& existing, const CURI& newURI) override;
  void createFileSymLink(const CURI& target, const CURI& newURI) override;
  void createFolderSymLink(const CURI& target, const CURI& newURI) override;
  bool fileExists(const CURI& uri) override { return getItemType(uri) == IFileInfoBase::typeFile; }
  bool folderExists(const CURI& uri) override { return getItemType(uri) == IFileInfoBase::typeFolder; }
  bool pathExists(const CURI& uri) override { return getItemType(uri) != IFileInfoBase::typeUnknown; }
  bool quickCheckFolderAccessible(const CURI& uri) override { return folderExists(uri); }
  bool isFolderEmpty(const CURI& uri) override;
  void deleteFile(const CURI& uri, bool ignoreNotFound) override;
  void deleteSymLink(const CURI& uri) override { deleteFile(uri, false); }
  void deleteEmptyFolder(const CURI& uri, bool ignoreNotFound) override;
  // The folder and all it holds, no link followed.
  void unlinkFolder(const CURI& uri) override;
  CURI getVolumeRootPath(const CURI& uri) override;
  CURI createUniqueFilename(const CURI& folder, const String& prefix) override;
  CURI createUniqueFolderName(const CURI& folder, const String& prefix) override;
  void moveFileOrFolder(const CURI& oldURI, const CURI& newURI, bool overwrite) override;
  void copyFile(const CURI& existing, const CURI& newURI, bool overwrite) override;
  int64_t getFreeSpaceInFolder(const CURI& uri) override;
  String getAccountOrUserNameUsedForAccess(const CURI& uri) override;
  P<CNativeMetaData> getNativeMetaData(const CURI& uri, bool followSymLinks, const String& name) override;
  IFileInfoBase::Type getItemType(const CURI& uri) override;

  // A FIFO made at uri with mode (given to the owner).
  void createFifo(const CURI& uri, mode_t mode);
  // The entry opened from its folder with oflags (O_NOFOLLOW always; what
  // O_EXCL makes goes to the owner): a descriptor the caller closes, for
  // calls that take one.
  int openEntry(const CURI& uri, int oflags, mode_t mode = 0666);
  // The folder at uri held open, reached from the anchor once without
  // following a link on the way (one call for the whole way). Null where
  // it or a folder above it does not exist; a link or another non-folder
  // on the way fails as every call through one does.
  P<CHeldFolder> holdFolder(const CURI& uri);
  // The folders held now (each a handle open).
  int getHeldFolderCount() const { return m_heldFolders.load(); }

  // The entry's folder reached from the anchor, and its name there.
  class CReached;

 private:
  CReached reach(const CURI& uri) const;
  // The host path of p below the anchor; empty for the anchor itself.
  // Outside it fails with problem 5.
  std::string relativeOf(const TPathImpl<CWindowsPathTraits>& p) const;
  // uri's entry in the folder sibling was reached in (the two share it).
  CReached reachBeside(const CReached& sibling, const CURI& uri) const;
  // Gives what the call made to the owner.
  void giveAt(int dir, const char* name) const;
  void makeLink(const CURI& target, const CURI& newURI);

  friend class CHeldFolder;

  CURI m_anchor;
  std::string m_anchorHost;
  int m_fd = -1;  // the anchor, held; constant after construction
  Owner m_owner;
  std::atomic<int> m_heldFolders{0};
};

// A folder below an anchor, held open while entries are made in it (a
// restore's folder while its files are written): each call acts relative
// to the held handle on one plain name (no "/", never "." or ".."; another
// fails with basq::CBadPathError), never
// following a link at that name, so nothing swapped on the way to the
// folder is written through. The handle stays the folder it is: moved
// away, it is still the folder written. So whoever decides that an entry
// made in it stands where it belongs asks isInPlace after making it; once
// that has found the folder gone, every call that would make or rename an
// entry in it fails (problem 5) without acting. Calls may come from several
// threads at once.
class CHeldFolder : public CBase {
 public:
  ~CHeldFolder() override;
  CHeldFolder(const CHeldFolder&) = delete;
  CHeldFolder& operator=(const CHeldFolder&) = delete;

  const CURI& getURI() const { return m_uri; }
  CItemIdentity getIdentity() const { return m_identity; }
  // Whether the folder still stands where it was held: its place reached
  // anew from the anchor (no link followed on the way) holds this very
  // folder. The anchor itself is always in place (it is held).
  bool isInPlace() const;
  // Whether isInPlace has found the folder gone.
  bool isGone() const { return m_gone.load(); }

  // The type of the entry name, a link not followed (typeUnknown where
  // nothing stands).
  IFileInfoBase::Type getItemType(const std::string& name) const;
  // A new file made under name (it must not exist), open for reading and
  // writing, given to the owner; uri names it in errors and on the stream.
  P<IIOStream> createFile(const std::string& name, mode_t mode, const CURI& uri) const;
  // A folder made under name (given to the owner): true; false where a
  // folder stands there already. Anything else there fails.
  bool ensureFolder(const std::string& name, mode_t mode, const CURI& uri) const;
  // The folder name in it held in turn, opened from this handle without
  // following a link at the name; null where nothing stands there, and a
  // link or another non-folder there fails. uri names it.
  P<CHeldFolder> holdFolder(const std::string& name, const CURI& uri) const;
  // Renames from to to. Where to stands already, only a regular file is
  // replaced: false, and nothing renamed, where anything else stands there.
  bool renameOverFile(const std::string& from, const std::string& to, const CURI& toURI) const;
  // Removes the entry name (no folder); false where that fails (errno).
  bool remove(const std::string& name) const;
  P<IFolderContentsIterator> getContents() const;
  // The folder's data modified time when it was held (read with its
  // identity, so nothing is asked again for it).
  CTime getHeldModifiedTime() const { return m_heldModifiedTime; }
  // The folder's own times, mode and attributes, through its handle.
  P<IFileMetaModifier> createMetaModifier() const;

 private:
  friend class CAnchoredFileSystem;
  // st: the folder's information, read once fd was open.
  CHeldFolder(P<CAnchoredFileSystem> fs, const CURI& uri, std::string relative, int fd, const struct stat& st);
  // Fails, naming the folder, once it is known to be gone.
  void checkNotGone() const;
  // A name that is no plain entry name fails (basq::CBadPathError).
  void checkName(const std::string& name) const;
  String shown(const std::string& name) const;

  P<CAnchoredFileSystem> m_fs;  // keeps the anchor held
  CURI m_uri;
  std::string m_relative;  // the host path below the anchor; "." for the anchor
  int m_fd = -1;  // constant after construction
  CItemIdentity m_identity;
  CTime m_heldModifiedTime;
  mutable std::atomic<bool> m_gone{false};
};

// fileSystem anchored at anchor where fileSystem is the machine's own and
// anchor a local folder (a network share or another scheme keeps
// fileSystem, as does one anchored already at or above anchor).
P<IFileSystem> anchorFileSystem(IFileSystem* fileSystem, const CURI& anchor,
                                CEntryOwner owner = CEntryOwner());

}  // namespace basq
