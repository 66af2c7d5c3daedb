#pragma once
// The file systems that backups read from (sources) or that show a
// backup's contents, their iterators, stream managers and item records,
// and the virtual folder tree.

#include <cstdint>
#include <vector>

#include "basq/Array.h"
#include "basq/Enum.h"
#include "basq/FileSystem.h"
#include "basq/Mutex.h"
#include "basq/Stream.h"
#include "strx/BackupPath.h"

namespace strx {

class CVirtualFileObject;
class CVirtualFolder;
class IBackupFileSystemIterator;

// An entry that a folder's listing leaves out because the backup could not
// give it back (strx/ItemNames.h): its name as listed and why.
struct CRefusedBackupItem {
  basq::String name;
  basq::String reason;
};

// The data streams of one file; the empty stream ID is the file's main data.
class IFileStreamManager : public virtual basq::IBase {
 public:
  virtual const basq::TArray<basq::String>& getStreamIDs() const = 0;
  virtual basq::P<basq::IInStream> openStream(const basq::String& streamID) = 0;
  // The state from which IBackupFileSystem::createStreamManagerWithState
  // makes the manager again.
  virtual void storeState(basq::CDataOutStream& out) const = 0;
};

class IBackupFileInfo : public virtual basq::IFileInfoBase {
 public:
  virtual basq::String getBackupName() const = 0;
  virtual CBackupPath getBackupPath() const = 0;
  // Where a symbolic link points; empty for other items.
  virtual CUniversalPath getSymLinkTargetUniversalPath() const = 0;
};

class IBackupFileSystem : public virtual basq::IBase {
 public:
  // True when the file system is ready within timeoutMillis (-1: no limit).
  virtual bool waitInitialized(int timeoutMillis) = 0;
  // seen: what the caller found the item to be when it last looked (a walk's
  // listing, a look of its own), or typeUnknown: a file system that learns a
  // file's streams from its type takes this instead of looking again.
  virtual basq::P<IFileStreamManager> createStreamManager(const CBackupPath& path, bool followSymLinks,
                                                          basq::IFileInfoBase::Type seen) = 0;
  virtual basq::P<IFileStreamManager> createStreamManagerWithState(basq::CDataInStream& state) = 0;
  // The temporary volume ID of the volume the path lies on; -1 when none.
  virtual int64_t tryGetTemporaryVolumeID(const CBackupPath& path, bool followSymLinks) = 0;
  virtual void tryGetFileIDs(const CBackupPath& path, bool followSymLinks, int64_t& volumeID, int64_t& fileID) = 0;
  virtual basq::P<IBackupFileInfo> getFileInfo(const CBackupPath& path, bool followSymLinks) = 0;
  virtual basq::P<IBackupFileSystemIterator> createIterator() = 0;
};

// Walks a backup file system folder by folder: the items of each queued
// folder, in turn. Starts before the first item.
class IBackupLinearFileSystemIterator : public virtual basq::IBase {
 public:
  virtual bool next() = 0;
  // Goes on after the folder whose listing failed.
  virtual void skipErrorFolder() = 0;
  virtual CBackupPath getCurrentFolderPath() = 0;
  virtual basq::IFileInfoBase::Type getItemType(bool followSymLinks) = 0;
  virtual basq::String getItemBackupName() = 0;
  virtual CBackupPath getItemBackupPath() = 0;
  // CBadStateError "Iterator does not point to any item." off an item.
  // A counted, non-const record: the base library's file information
  // getters fetch on demand and so are not const.
  virtual basq::P<IBackupFileInfo> getItemInfo(bool followSymLinks) = 0;
  // Queues the current item, a folder, to be walked.
  virtual void enqueueCurrentFolder() = 0;
  // The entries of the current folder's listing that the walk leaves out,
  // with why; none by default.
  virtual std::vector<CRefusedBackupItem> getRefusedItems() { return {}; }
};

class IBackupFileSystemIterator : public virtual IBackupLinearFileSystemIterator {
 public:
  virtual void enqueueFolder(const CBackupPath& path) = 0;
};

class IVirtualFileObjectFactory : public virtual basq::IBase {
 public:
  virtual basq::P<CVirtualFileObject> createFileObject(CVirtualFolder* parent, IBackupFileSystem* fileSystem) const = 0;
  virtual basq::P<IVirtualFileObjectFactory> deepClone() const = 0;
  // The real folders (Windows path texts) the tree maps in.
  virtual basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const = 0;
};

class IVirtualFolder : public virtual basq::IBase, public virtual IBackupFileInfo {
 public:
  virtual basq::P<basq::ITEnum<basq::P<CVirtualFileObject>>> getIEnum() const = 0;
  // The node at a path relative to this folder; null when there is none.
  virtual basq::P<CVirtualFileObject> find(const CUniversalPath& path) = 0;
  // The node that stands for a real path; null when there is none.
  virtual basq::P<CVirtualFileObject> findByRealPath(const CUniversalPath& realPath) = 0;
  // The virtual path under which a real path shows; empty when nowhere.
  virtual CBackupPath findVirtualBackupPath(const CUniversalPath& realPath, basq::IFileInfoBase::Type* type) = 0;
  virtual basq::P<IVirtualFileObjectFactory> createFactory() = 0;

  // A new object ID: a process-wide counter that starts at a random value
  // with its low 16 bits clear.
  static int64_t newFileObjectID();
  // -1000, -1001, -1002 ... in the order of the calls.
  static int64_t newTemporaryVolumeID();

 protected:
  static basq::P<basq::CMutex> getIDMutex();
  static void disposeIDMutex() {}
};

class IVirtualRootFactory : public virtual basq::IBase {
 public:
  virtual CBackupPath getRootBackupPath() const = 0;
  virtual basq::P<IVirtualFolder> createRootFolder(IBackupFileSystem* fileSystem) const = 0;
  virtual basq::P<IVirtualFileObjectFactory> deepClone() const = 0;
  virtual basq::P<basq::ITEnum<basq::String>> getBaseFoldersOfContainedRealObjects() const = 0;
};

}  // namespace strx
