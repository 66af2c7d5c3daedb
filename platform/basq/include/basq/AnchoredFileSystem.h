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

#include <sys/types.h>

#include <string>

#include "basq/FileSystem.h"

namespace basq {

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

  // The entry's folder reached from the anchor, and its name there.
  class CReached;

 private:
  CReached reach(const CURI& uri) const;
  // uri's entry in the folder sibling was reached in (the two share it).
  CReached reachBeside(const CReached& sibling, const CURI& uri) const;
  // Gives what the call made to the owner.
  void giveAt(int dir, const char* name) const;
  void makeLink(const CURI& target, const CURI& newURI);

  CURI m_anchor;
  std::string m_anchorHost;
  int m_fd = -1;  // the anchor, held; constant after construction
  Owner m_owner;
};

// fileSystem anchored at anchor where fileSystem is the machine's own and
// anchor a local folder (a network share or another scheme keeps
// fileSystem, as does one anchored already at or above anchor).
P<IFileSystem> anchorFileSystem(IFileSystem* fileSystem, const CURI& anchor,
                                CEntryOwner owner = CEntryOwner());

}  // namespace basq
