#pragma once
// Restore controllers decide, for a restore of a data-based backup, which
// folders are restored, in which order, as of which time and into which
// destination folder; the restorer (strx/Restorer.h) asks them folder by
// folder and entry by entry. CRestoreAllController restores everything;
// CRestoreSelectedItemsController (strx/RestoreSelectedItemsController.h) a
// selection. Each folder is read through the view of
// strx/FolderRevisionView.h: its newest complete full revision before the
// time with the later complete diffs applied.
//
// Both advance operations are polled: false means "not yet, call again"
// (a download is running); true means the out value is valid.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Mutex.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupPath.h"
#include "strx/BatchReadAhead.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderReadAhead.h"
#include "strx/FolderRevisionView.h"
#include "strx/RestoreLog.h"
#include "strx/RestoreNameSet.h"
#include "strx/RestoreRootDestPathGenerator.h"
#include "strx/RootFolderLoader.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class IRestoreController : public virtual basq::IBase {
 public:
  virtual bool advanceToNextFolder(bool& hasFolder) = 0;
  virtual CBackupPath getCurrFolderOrigPath() = 0;
  virtual basq::CURI getCurrFolderDestURI() = 0;
  virtual bool advanceToNextItem(bool& hasItem) = 0;
  // Standing on the current entry.
  virtual basq::P<CFolderIndexReader> getCurrItemReader() = 0;
  // Where a folder is reported that the controller passes over because
  // the storage gives it a path that cannot be a destination; may be null.
  virtual void setRestoreHandler(IRestoreHandler* handler) = 0;
  // The folders passed over so, each reported once.
  virtual int64_t getPassedOverFolderCount() const = 0;
  // A root folder of the backup, which no folder's index need name (a plan
  // whose rules take a folder's files and not the folder itself).
  virtual bool isRootFolder(const CBackupPath& folder) const {
    (void)folder;
    return false;
  }
  // Every folder was restored (before the restorer puts back folder times):
  // the destinations it made are no unfinished restore's any more.
  virtual void onRestoreFinished() = 0;
  // Where the folder views' check of their runs' own batches gets the
  // batches' entries (CFolderIndexView::setBatchEntrySource); unset, each
  // view reads them itself.
  virtual void setBatchEntrySource(CFolderIndexView::BatchEntrySource source) { (void)source; }
  // Reads the folders ahead of the current one before their turn
  // (strx/FolderReadAhead.h), under storageLock, which each of the
  // controller's steps is taken under; their batches are wanted from
  // batches. Null ends it. Unset, each folder is read when it comes.
  virtual void setFolderReadAhead(basq::IMutex* storageLock, CBatchReadAhead* batches) {
    (void)storageLock;
    (void)batches;
  }
};

// Groups a backup's folder-based files by folder and keeps the folders
// that have a view as of the time, with the revisions that make it up.
class CRestoreFolderIndexFileSelecter : public CFolderBasedFileGrouper {
 public:
  CRestoreFolderIndexFileSelecter(IFolderBasedFileEnum* fileEnum /* kept */, const basq::CTime& ignoreStartTime);
  // Only the folder of this encrypted path (an enumeration by prefix may
  // hold others); empty: every folder. That folder is given also where it
  // was deleted (getDeletedIn); otherwise deleted folders are passed over.
  void setOnlyFolder(const basq::String& encryptedFolderPath) { m_onlyFolder = encryptedFolderPath; }
  // The runs that had ended before the time (CRunsEndedBefore): all their parts count.
  void setEndedRuns(const std::set<int64_t>& runIDs) { m_endedRuns = runIDs; }
  // Errors of the enumeration leave it where it stood, so they are thrown;
  // a folder whose revisions cannot be put together is returned with its
  // error (getFolderError) and no revisions, the enumeration past it.
  bool nextFolder() override;
  const basq::TArray<CFolderRevisionParts>& getSelectedRevisions() const { return m_revisions; }
  const basq::CError* getFolderError() const { return m_folderError.get(); }
  // What the folder's view lacks of what the storage holds (selectFolderRevisions):
  // the folder is returned with these even when it has no revisions.
  const std::vector<basq::String>& getFolderProblems() const { return m_problems; }
  // The run whose deleted revision is the folder's newest state, or -1.
  int64_t getDeletedIn() const { return m_deletedIn; }

 private:
  basq::CTime m_ignoreStartTime;
  basq::String m_onlyFolder;
  std::set<int64_t> m_endedRuns;
  basq::TArray<CFolderRevisionParts> m_revisions;
  basq::P<basq::CError> m_folderError;
  std::vector<basq::String> m_problems;
  int64_t m_deletedIn = -1;
};

class CRestoreAllController : public basq::CBase, public virtual IRestoreController {
 public:
  enum State : int32_t {
    Init = 0,
    LoadRootFolders = 1,
    GoToNextFolder = 2,
    GoToNextFolderIndexPart = 3,
    DownloadingFolderIndexPart = 4,
    ReadyForNextItem = 5,
    NoMoreFolders = 6,
    GoToNextItem = 7,
    AtItem = 8,
    NoMoreItems = 9
  };

  CRestoreAllController(IReadOnlyBackupStorage* storage /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
                        basq::IFileSystem* destFileSystem /* kept */, const basq::CURI& destFolderURI,
                        const basq::CTime& ignoreStartTime);
  // Unfinished, it leaves its markers for the next restore into the folders.
  ~CRestoreAllController() override;

  bool advanceToNextFolder(bool& hasFolder) override;
  CBackupPath getCurrFolderOrigPath() override { return m_currFolderOrigPath; }
  basq::CURI getCurrFolderDestURI() override { return m_currFolderDestURI; }
  bool advanceToNextItem(bool& hasItem) override;
  basq::P<CFolderIndexReader> getCurrItemReader() override;
  void setRestoreHandler(IRestoreHandler* handler) override { m_handler = handler; }
  int64_t getPassedOverFolderCount() const override { return m_passedOverFolders; }
  bool isRootFolder(const CBackupPath& folder) const override;
  void onRestoreFinished() override;
  void setBatchEntrySource(CFolderIndexView::BatchEntrySource source) override { m_batchEntries = std::move(source); }
  void setFolderReadAhead(basq::IMutex* storageLock, CBatchReadAhead* batches) override;
  // How many folders ahead of the current one are read.
  static constexpr size_t kFoldersAhead = 16;

  // Throws basq::CBadPathError for a path below its root holding a name
  // that is no plain file name.
  basq::CURI getDestURIForFolder(const CBackupPath& folder);
  // The root's destination made unique with "#2", "#3", ... and created,
  // unless it is a killed restore's, which is finished in place; marked
  // unfinished until onRestoreFinished. Empty for a root that has none.
  basq::CURI newRootDestURI(const CBackupPath& rootFolder);
  State getState() const { return m_state; }
  // The root destinations newRootDestURI gave, in order: where the
  // restore wrote its trees.
  const std::vector<basq::CURI>& getRootDestURIs() const { return m_rootDestURIs; }

 protected:
  virtual void work();
  virtual void workInit();
  virtual void workLoadRootFolders();
  virtual void workGoToNextFolder();
  virtual void workDownloadingFolderIndexPart();
  virtual void workGoToNextItem();
  virtual void initDestPathForCurrFolder();
  // The index of the shortest other root above the root at index, or -1.
  int outermostRootAbove(size_t index) const;
  // False while the runs that had ended by the time are still being listed.
  bool knowEndedRuns();
  // Each root that a run which had ended by the time named, and of which no
  // folder was found: counted and told, once.
  void reportRootsNeverReached();
  void reportRootIfNeverReached(const CBackupPath& root);
  // A folder whose newest revision is older than its parent's, which names
  // no folder of that name, or of the parent's run, which names only
  // another kind of item there, or whose parent was deleted: something else
  // took its place, or it was deleted, after its last revision (a storage
  // of an earlier version kept no deleted revision then), or it is below a
  // folder so gone. The parent's entry is what holds. So is a root folder
  // of earlier runs only, which its parent does not name.
  bool isReplacedAfterItsLastRevision(const CBackupPath& folder, int64_t newestRun);
  struct ParentRead {
    int64_t newestRun = -1;
    bool deleted = false;            // newestRun deleted it
    bool indexless = false;          // the storage holds no index of it as of the time
    CRestoreNameSet folders;         // the names it gives as folders
    CRestoreNameSet others;          // and as other kinds of items
    void add(const CFolderIndexReader& entry) {
      (entry.getCurrMetaInfo().getType() == basq::IFileInfoBase::typeFolder ? folders : others)
          .add(entry.getCurrName());
    }
    // Once every entry is in.
    void compact() {
      folders.compact();
      others.compact();
    }
  };
  const ParentRead& readParent(const CBackupPath& parent);
  // A folder as the selecter gave it.
  struct SelectedFolder {
    bool has = false;  // false: no more folders
    basq::String encryptedPath;
    basq::TArray<CFolderRevisionParts> revisions;
    std::vector<basq::String> problems;
    basq::P<basq::CError> folderError;
    basq::P<basq::CError> enumError;  // met while looking ahead: thrown in its turn
  };
  SelectedFolder selectNextFolder();
  // The next folder, with the read-ahead, if any, kept the folders ahead.
  SelectedFolder takeSelectedFolder();
  // The current folder is done with: what the read-ahead kept of it goes.
  void dropWantedFolder();

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<basq::IFileSystem> m_destFileSystem;
  basq::CURI m_destFolderURI;
  basq::CTime m_ignoreStartTime;
  State m_state = Init;
  basq::P<CRootFolderLoader> m_rootFolderLoader;
  CBackupPath m_currFolderOrigPath;
  basq::CURI m_currFolderDestURI;
  basq::P<IFolderBasedFileEnum> m_enum;
  basq::P<CRestoreFolderIndexFileSelecter> m_selecter;
  basq::P<CFolderIndexView> m_view;
  CFolderIndexView::BatchEntrySource m_batchEntries;
  CRunsEndedBefore m_endedRuns;
  basq::TArray<CBackupPath> m_rootFolders;
  basq::TArray<basq::CURI> m_rootFolderDestURIs;
  basq::P<CRestoreRootDestPathGenerator> m_rootDestPathGenerator;
  basq::P<IRestoreHandler> m_handler;
  int64_t m_passedOverFolders = 0;
  std::vector<basq::CURI> m_markedDestURIs;  // marked unfinished by newRootDestURI
  std::vector<basq::CURI> m_rootDestURIs;
  std::set<basq::String> m_reachedFolders;  // the paths of the folders the selecter gave
  std::map<basq::String, ParentRead> m_parentsRead;
  std::map<basq::String, bool> m_replaced;  // by path
  // A root folder of earlier runs, below a root of those restored and no
  // root of theirs (the runs' root lists, loaded when first asked: every
  // run's only for a folder that is no root of those restored).
  bool isRootOfEarlierRunsOnly(const CBackupPath& folder);
  std::set<basq::String> rootFoldersOf(bool everyRun);
  std::optional<std::set<basq::String>> m_restoredRoots, m_everyRunsRoots;
  // The current folder as its own walk reads it, while that walk sees it
  // whole: once it ends, the folder's children need not read it again.
  bool m_walkWhole = false;
  ParentRead m_walkRead;
  basq::P<CFolderReadAhead> m_folderReadAhead;
  std::deque<SelectedFolder> m_ahead;          // wanted from the read-ahead
  basq::TArray<CFolderRevisionParts> m_wanted;  // the current folder's, wanted
};

}  // namespace strx
