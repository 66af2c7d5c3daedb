#pragma once
// Folder-contents packers: the folders of a source walk, each with the
// items of it that the file sets include, handed out one at a time.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Thread.h"
#include "strx/FileSystemIteratorFilterWorker.h"
#include "strx/FolderItem.h"

namespace strx {

class IFolderContentsPacker : public virtual basq::IBase {
 public:
  // One folder: its backup path text and the included items.
  class CPack : public basq::CBase {
   public:
    CPack(const basq::String& path, CFolderContents contents, std::vector<CRefusedBackupItem> refused = {},
          std::vector<basq::String> walkedFolders = {}, bool walkedOnly = false)
        : m_path(path),
          m_contents(std::move(contents)),
          m_refused(std::move(refused)),
          m_walkedFolders(std::move(walkedFolders)),
          m_walkedOnly(walkedOnly) {}
    const basq::String& getPath() const { return m_path; }
    const CFolderContents& getContents() const { return m_contents; }
    // Entries of the folder left out because they could not be restored.
    const std::vector<CRefusedBackupItem>& getRefusedItems() const { return m_refused; }
    // The names of the folders in it that the walk goes into but the
    // contents do not hold, as the sets take what they may hold and not
    // the folders themselves (a set of "*.txt").
    const std::vector<basq::String>& getWalkedFolders() const { return m_walkedFolders; }
    // A folder the walk went through that holds nothing the sets take and
    // is no folder they take: a run passes it over, a mirror that holds it
    // records it gone.
    bool isWalkedOnly() const { return m_walkedOnly; }

   private:
    basq::String m_path;
    CFolderContents m_contents;
    std::vector<CRefusedBackupItem> m_refused;
    std::vector<basq::String> m_walkedFolders;
    bool m_walkedOnly = false;
  };

  // True when a pack is ready or the walk is complete; false: ask again.
  virtual bool work() = 0;
  // The next pack; null once every folder has been handed out.
  virtual basq::P<CPack> getPack() = 0;
  // The folder last handed out, or the one whose error work and getPack
  // throw.
  virtual CBackupPath getCurrFolderPath() const = 0;
  virtual bool isCurrFolderOriginallyIncludingBaseFolder() const = 0;
  virtual bool isOriginallyIncludingBaseFolder(const CBackupPath& path) const = 0;
  // Goes on after the folder whose error was thrown.
  virtual void skipError() = 0;
  // The packs ready after the last one handed out, in walk order, up to an
  // error or the end; none is taken. A packer that walks as it is asked has
  // none.
  virtual std::vector<basq::P<CPack>> peekReadyPacks() const { return {}; }
  // A pack handed out that its reader is done with. A packer that walks on
  // a thread of its own lets go of it there, where it was made, so that its
  // names go back to that thread's heap by its own frees.
  virtual void giveBack(basq::P<CPack> /*pack*/) {}
  virtual bool canStore() const = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
};

// Walks on a thread of its own ("strx.folderContentsPacker"), a few packs
// ahead of its reader. Its stored state is the walk's state right after the
// last pack handed out, so a resumed packer hands out the next folder,
// whatever the thread had read ahead.
class CThreadedFolderContentsPacker : public basq::CBase, public virtual IFolderContentsPacker {
 public:
  // maxReadyPacks: packs read ahead (-1: the default of 2).
  CThreadedFolderContentsPacker(int maxReadyPacks, IBackupFileSystem* fileSystem,
                                IBackupFileSystemIterator* iterator, bool followSymLinks,
                                basq::ITEnum<basq::P<IFileSet>>* fileSets);
  // With framed false the stream holds the walk's state alone (as states of
  // older backupers do); else what storeState writes.
  CThreadedFolderContentsPacker(int maxReadyPacks, IBackupFileSystem* fileSystem,
                                IBackupFileSystemIterator* iterator, bool followSymLinks, basq::CDataInStream& state,
                                bool framed);
  ~CThreadedFolderContentsPacker() override;

  // Waits at most 50 ms.
  bool work() override;
  // Waits for the thread when nothing is ready yet.
  basq::P<CPack> getPack() override;
  CBackupPath getCurrFolderPath() const override;
  bool isCurrFolderOriginallyIncludingBaseFolder() const override;
  bool isOriginallyIncludingBaseFolder(const CBackupPath& path) const override;
  void skipError() override;
  std::vector<basq::P<CPack>> peekReadyPacks() const override;
  // Let go of on the walk's thread before it packs its next folder (no
  // wake-up of its own); once the walk has ended, here.
  void giveBack(basq::P<CPack> pack) override;
  bool canStore() const override { return true; }
  // uint8 version 1, int32 n, n bytes of the walk's state.
  void storeState(basq::CDataOutStream& out) const override;

  // The walk a stored state holds, as the resume constructor reads it.
  static basq::P<CFileSystemIteratorFilterWorker> loadWalk(IBackupFileSystem* fileSystem,
                                                           IBackupFileSystemIterator* iterator,
                                                           basq::CDataInStream& state, bool framed);

 private:
  struct Ready {
    basq::P<CPack> pack;         // null for an error or the end
    basq::PC<basq::CError> error;  // the folder's error
    CBackupPath folder;
    bool originallyIncludingBaseFolder = false;
    std::shared_ptr<const CFileSystemIteratorFilterWorker::CState> stateAfter;  // the walk's once taken
  };
  class CShared;
  class CWorkerThread;
  void start(CFileSystemIteratorFilterWorker* worker, IBackupFileSystemIterator* iterator, int maxReadyPacks,
             bool followSymLinks);

  basq::P<CShared> m_shared;
  basq::P<CWorkerThread> m_thread;
  basq::P<CFileSystemFilterDescription> m_description;
  std::shared_ptr<const CFileSystemIteratorFilterWorker::CState> m_takenState;
  CBackupPath m_currFolder;
  bool m_currOriginallyIncluding = false;
};

}  // namespace strx
