#pragma once
// Walks a source file system along a plan's file sets, folder by folder:
// which folders and items belong to the backup, descending only into
// folders that may hold included items. The walk can be stored between
// folders and resumed.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "basq/Array.h"
#include "basq/Buffer.h"
#include "basq/Enum.h"
#include "basq/Error.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/FileSystemFilterDescription.h"

namespace strx {

// The stand-in information of a folder whose own could not be read: its
// name, path and type; every other question is CNotImplementedError.
class CDummyBackupFileInfo : public basq::CBase, public virtual IBackupFileInfo {
 public:
  CDummyBackupFileInfo(const CBackupPath& path, basq::IFileInfoBase::Type type) : m_path(path), m_type(type) {}

  basq::String getBackupName() const override;
  CBackupPath getBackupPath() const override { return m_path; }
  CUniversalPath getSymLinkTargetUniversalPath() const override { return CUniversalPath(); }

  Type getType() override { return m_type; }
  int64_t getSize() override { return 0; }
  SymLinkType getSymLinkType() override { return symLinkNone; }
  SymLinkFlavor getSymLinkFlavor() override { return flavorNone; }
  basq::String getSymLinkTargetPath() override { return basq::String(); }
  basq::CTime getCreatedTime() override { notImplemented("getCreatedTime"); }
  basq::CTime getDataModifiedTime() override { notImplemented("getDataModifiedTime"); }
  basq::CTime getMetaModifiedTime() override { notImplemented("getMetaModifiedTime"); }
  basq::CTime getAccessedTime() override { notImplemented("getAccessedTime"); }
  int64_t tryGetID() override { notImplemented("tryGetID"); }
  int64_t tryGetVolumeID() override { notImplemented("tryGetVolumeID"); }
  int64_t tryGetTemporaryVolumeID() override { notImplemented("tryGetTemporaryVolumeID"); }
  bool isHidden() override { notImplemented("isHidden"); }
  bool isReadOnly() override { notImplemented("isReadOnly"); }
  bool isSystem() override { notImplemented("isSystem"); }
  bool isArchive() override { notImplemented("isArchive"); }
  bool isIndexable() override { notImplemented("isIndexable"); }
  bool isCompressed() override { notImplemented("isCompressed"); }
  bool isEncrypted() override { notImplemented("isEncrypted"); }
  bool isSparse() override { notImplemented("isSparse"); }
  bool isHardLinked() override { notImplemented("isHardLinked"); }
  int64_t getHardLinkCount() override { notImplemented("getHardLinkCount"); }
  bool hasWindowsInfo() override { notImplemented("hasWindowsInfo"); }
  basq::String getWindowsSecurityString() override { notImplemented("getWindowsSecurityString"); }
  uint32_t getWindowsAttributes() override { notImplemented("getWindowsAttributes"); }
  bool hasUnixInfo() override { notImplemented("hasUnixInfo"); }
  uint64_t getUnixMode() override { notImplemented("getUnixMode"); }
  int64_t getUnixOwner() override { notImplemented("getUnixOwner"); }
  int64_t getUnixGroup() override { notImplemented("getUnixGroup"); }
  int64_t getUnixUserID() override { notImplemented("getUnixUserID"); }
  basq::String getUnixUserName() override { notImplemented("getUnixUserName"); }
  int64_t getUnixGroupID() override { notImplemented("getUnixGroupID"); }
  basq::String getUnixGroupName() override { notImplemented("getUnixGroupName"); }
  uint32_t getCachedInfoMask() override { notImplemented("getCachedInfoMask"); }

 private:
  [[noreturn]] static void notImplemented(const char* operation);
  CBackupPath m_path;
  Type m_type;
};

class CFileSystemIteratorFilterWorker : public basq::CBase {
 public:
  enum State : int32_t {
    StateNextFolder = 1,
    StateNextFolderItem = 2,
    StateTryToEnqueueFolder = 3,
    StateTestIfFolderIsIncluded = 4,
  };

  struct FolderQueueEntry {
    CBackupPath path;
    bool included = false;
    bool mayHoldIncludedItems = true;
  };

  // The file sets are prepared for the walk first
  // (optimizeFileSetsForIterationAndFixBaseFolders).
  CFileSystemIteratorFilterWorker(IBackupFileSystem* fileSystem, IBackupFileSystemIterator* iterator,
                                  basq::ITEnum<basq::P<IFileSet>>* fileSets);
  // Versions 4 and 5.
  CFileSystemIteratorFilterWorker(IBackupFileSystem* fileSystem, IBackupFileSystemIterator* iterator,
                                  basq::CDataInStream& state);

  // False when every file set is done.
  bool nextFolder();
  // False when the current folder has no further item.
  bool nextFolderItem();
  bool isItemIncluded() const { return m_itemIncluded; }
  // The item is a folder the walk goes into (it may hold items of the set).
  bool isItemWalked() const { return m_itemWalked; }
  bool isFolderIncluded() const { return m_folderIncluded; }
  // A base folder of a file set that the walk lists: the root of what the
  // run backs up there, to be handed out even when it holds nothing.
  bool isListedBaseFolder() const;
  const CBackupPath& getFolderPath() const { return m_currentFolder; }
  const basq::P<IBackupFileSystemIterator>& getIterator() const { return m_iterator; }
  bool isFolderOriginallyIncludingBaseFolder() const;
  bool isOriginallyIncludingBaseFolder(const CBackupPath& path) const;
  // Gives up the current folder after an error.
  void skipErrorFolder();

  bool canStore() const { return m_state != StateNextFolderItem; }
  // Version 5; CError while a folder is being listed. Not to be called from
  // two threads at once.
  void storeState(basq::CDataOutStream& out) const;
  // The state as it stands, to be stored later, also while the walk goes on
  // on another thread; the same CError.
  class CState;
  std::shared_ptr<const CState> captureState() const;
  bool waitFileSystemInitialized(int timeoutMillis) { return m_fileSystem->waitInitialized(timeoutMillis); }

  State getState() const { return m_state; }
  const basq::P<CFileSystemFilterDescription>& getFilterDescription() const { return m_description; }

 private:
  State m_state = StateNextFolder;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<IBackupFileSystemIterator> m_iterator;
  basq::P<CFileSystemFilterDescription> m_description;
  // The folders still to walk, first in, first out, in chunks that the
  // captured states share: the walk captures its state at every folder, and
  // copying thousands of queued paths each time cost more than the walk.
  class CFolderQueue {
   public:
    struct Chunk;
    // The queue as it stood; later pushes and pops do not reach it.
    struct View {
      std::shared_ptr<const Chunk> head;
      size_t at = 0;
      size_t size = 0;
      template <class F>
      void forEach(F&& f) const;
    };
    bool empty() const { return m_size == 0; }
    void push(FolderQueueEntry e);
    FolderQueueEntry pop();
    View view() const { return View{m_head, m_headAt, m_size}; }

   private:
    std::shared_ptr<Chunk> m_head;
    Chunk* m_tail = nullptr;
    size_t m_headAt = 0;
    size_t m_tailAt = 0;
    size_t m_size = 0;
  };

  // Its stored form, made once: the description does not change on the way.
  mutable std::shared_ptr<const basq::TBuffer<unsigned char>> m_storedDescription;
  basq::P<basq::ITEnum<CFileSystemFilterDescription::IndexedFileSet>> m_fileSetEnum;
  int32_t m_fileSetIndex = -1;
  basq::P<IFileSet> m_fileSet;
  basq::TArray<CBackupPath> m_baseFolders;
  int32_t m_baseFolderIndex = -1;
  CFolderQueue m_queue;
  CBackupPath m_currentFolder;
  bool m_itemIncluded = false;
  bool m_itemWalked = false;
  bool m_folderIncluded = false;
  bool m_folderMayHoldIncludedItems = false;
};

class CFileSystemIteratorFilterWorker::CState {
 public:
  void store(basq::CDataOutStream& out) const;

 private:
  friend class CFileSystemIteratorFilterWorker;
  std::shared_ptr<const basq::TBuffer<unsigned char>> m_description;
  int32_t m_state = StateNextFolder;
  int32_t m_fileSetIndex = -1;
  basq::TArray<CBackupPath> m_baseFolders;
  int32_t m_baseFolderIndex = -1;
  CBackupPath m_currentFolder;
  bool m_folderIncluded = false;
  bool m_folderMayHoldIncludedItems = true;
  CFolderQueue::View m_queue;
};

}  // namespace strx
