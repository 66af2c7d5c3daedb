#pragma once
// Backs up one source folder in one run of a file backup: compares the
// folder with what the state database remembers, stores the streams of new
// and changed files (small ones in data batches, large ones as block-level
// deltas in data items), writes the folder's index and records what it did.
// A step machine: every work call does one small step, and the manager can
// be stored at any time and rebuilt from its state.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "basq/Array.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Time.h"
#include "strx/BackupDataInfoBuilder.h"
#include "strx/BackupParams.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupRunManager.h"
#include "strx/BackupStateDB.h"
#include "strx/BackupStatistics.h"
#include "strx/DataBatch.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/DataItemCreator.h"
#include "strx/Differ.h"
#include "strx/FileHasher.h"
#include "strx/FolderDiff.h"
#include "strx/FolderIndexCreator.h"
#include "strx/FolderIndexData.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/NodeIDManager.h"
#include "strx/SourceReaders.h"
#include "strx/VolumeIDManager.h"

namespace strx {

class CFolderBackupManager : public basq::CBase {
 public:
  // The one part of a revision that holds no entries, of that type.
  static void uploadEmptyFolderIndexFile(IBackupStorage* storage, const CBackupParams* params,
                                         const basq::String& folderRevisionID, FolderIndexFileType type);
  // Stores the folder as gone in the run: the one part that says so, its
  // records gone (not those of what took its place), its index times a
  // deleted folder's.
  static void storeFolderGone(IBackupStorage* storage, const CBackupParams* params, CBackupStateDB& db, int64_t pathID,
                              int64_t runID);
  // Adds the folder and the folders below it that the database knows to
  // folders; the records of the files below it go.
  static void collectFolderTree(CBackupStateDB& db, int64_t pathID, basq::TArray<int64_t>& folders);

  // The numbers are stored in the state: never renumber. An _Obsolete state
  // is reached only from a state an older version stored and passes on at
  // once. The states up to DoneWithCurrChange work on one change; an error
  // there fails that item only, unless it must stop the run
  // (shouldLetErrorThrough).
  enum State : int32_t {
    GoToNextChange = 2,
    HandlingChange = 3,
    HashingFile = 4,
    GoToNextStream = 5,
    AddStreamToBatch = 6,
    BuildOldDataInfo = 7,
    DiffStream = 8,
    FinishChange_CopyInfoFromHardLinkedObjectFromThisRun = 9,
    FinishChange_Unchanged = 10,
    FinishChange_Diffed = 11,
    DoneWithCurrChange = 12,
    AllChangesDone = 13,
    WaitForUploads_Obsolete = 14,
    FinalizeFolder = 15,
    PrepareRecursiveDeletedFolderList = 16,
    HandleNextRecursiveDeletedFolder = 17,
    PreWaitForDeletedFolderUploads_Obsolete = 18,
    WaitForDeletedFolderUploads_Obsolete = 19,
    Done = 20,
    FlushStorageCache = 21,
    PrepareMaintenanceList = 22,
    NextMaintenance = 23,
    // Never stored: the rest of the folder waits in the workers' order
    // behind its records (see endInOrder).
    EndingInOrder = 24,
  };

  struct BlockHashInfo {
    basq::P<CDataItemBlockHashes> blockHashes;
    // When the item finishes, the stream's cached block hashes become these
    // (go without them).
    bool updateCache = false;
  };
  struct MaintenanceRecord {
    int64_t pathID = -1;
    int32_t folderIndexType = 0;
  };
  struct IndexEntryInfo {
    CFolderIndexMetaInfo metaInfo;
    basq::TArray<CFolderIndexData> indexData;
  };
  // What an item's records need, taken when its streams are done: with
  // workers they are written behind its pieces, while later items go on.
  struct ItemRecord {
    int32_t changeIndex = -1;
    int32_t changeType = 0;
    CBackupPath path;
    int64_t pathID = -1;
    int64_t nodeID = -1;
    bool hadError = false;
    CFolderIndexMetaInfo metaInfo;
    // The file's change time as seen before its content was read.
    basq::CTime changeTime;
    basq::TArray<CBackupStateDB::StreamInfo> streamInfos;
    basq::TArray<BlockHashInfo> blockHashInfos;
    // Where its data items keep a failure of their pieces.
    std::vector<std::shared_ptr<const CDataItemCreator::PartOutcome>> partOutcomes;
  };

  // The hashing of a changed file on the readers. Not stored: a rebuilt
  // manager reads it again.
  struct ReadAhead {
    CBackupPath path;
    CSourceReaders::ReadP read;
    // The file as the walk listed it, and as the read found it after
    // hashing it: where the two differ, the driving thread hashes it again.
    // The reader makes the hasher, so that all of it is of the reader's
    // heap, and given back there (giveBackReads).
    struct Seen {
      int64_t size = -1;
      basq::CTime dataModified, metaModified;
      basq::P<CFileHasher> hasher;
      basq::P<IBackupFileInfo> after;
    };
    std::shared_ptr<Seen> seen;
    // The file's listed size when its hasher keeps it whole beyond the
    // batch limit, else 0.
    int64_t keptSize = 0;
    // That size in the run's bytes in flight, until its change is done;
    // the workers are kept for as long.
    basq::P<CPieceWorkers> keptIn;
    CPieceWorkers::Charge kept;
  };
  // The reads of a later folder's files, handed to the readers before its
  // manager is made, by item name; the reads its manager does not take go
  // with it.
  struct FolderReadsAhead {
    basq::String folderPath;
    basq::P<CSourceReaders> readers;
    std::map<basq::String, ReadAhead> reads;
    int64_t keptSize = 0;
    FolderReadsAhead() = default;
    FolderReadsAhead(const FolderReadsAhead&) = delete;
    FolderReadsAhead& operator=(const FolderReadsAhead&) = delete;
    ~FolderReadsAhead();
  };

  // contents: the items of the folder that the plan's file sets include.
  // Keeps all its collaborators for its life (each is also kept by the
  // backuper that makes one manager per folder). workers: the run's, that
  // make the pieces of its data items and batches and hash ahead of a diff;
  // null: all on the calling thread.
  CFolderBackupManager(CBackupRunManager* runManager /* kept */, IBackupStorage* storage /* kept */,
                       CBackupStateDB* stateDB /* kept */, IBackupFileSystem* fileSystem /* kept */,
                       CVolumeIDManager* volumeIDManager /* kept */, CNodeIDManager* nodeIDManager /* kept */,
                       const CBackupParams* params /* kept */, CBackupReportWriter* reportWriter /* kept */,
                       const CBackupPath& folderPath, int64_t runID,
                       const CFolderContents& contents, const basq::CTimeSpan& dataRetention,
                       bool forceFullFolderIndex, bool skipUnchangedFolders, CPieceWorkers* workers = nullptr);
  // From a state of versions 2 to 6.
  CFolderBackupManager(CBackupRunManager* runManager /* kept */, IBackupStorage* storage /* kept */,
                       CBackupStateDB* stateDB /* kept */, IBackupFileSystem* fileSystem /* kept */,
                       CVolumeIDManager* volumeIDManager /* kept */, CNodeIDManager* nodeIDManager /* kept */,
                       const CBackupParams* params /* kept */, CBackupReportWriter* reportWriter /* kept */,
                       basq::CDataInStream& state, CPieceWorkers* workers = nullptr);
  ~CFolderBackupManager() override;

  void work();
  // Done, or done here while the folder's end waits behind its records in
  // the workers' order; the run goes on to the next folder meanwhile.
  bool isFinished() const { return m_state == Done || m_state == EndingInOrder; }
  bool isEndingInOrder() const { return m_state == EndingInOrder; }
  // Version 6.
  void storeState(basq::CDataOutStream& out) const;
  bool shouldStoreState() const { return false; }
  // Before a checkpoint: the state database commits with it and names the
  // batch of every file stored so far, so that batch must be in the storage
  // even if the run's own state is later discarded.
  void closeOpenDataBatchPart();
  int64_t getHandledFileMainDataSizeSum() const;
  bool isBackupSourceFileOpen() const;
  // Thrown at the start of handling every change; none clears it.
  void setFakeErrorWhileHandlingChange(const basq::CError* error);
  // The run's readers hash the folder's next changed files ahead; null (the
  // default): each file is read when its change is handled.
  void setReaders(CSourceReaders* readers) { m_readers = readers; }
  // Where the folders go that this run's indexes do not hold as folders
  // (the backuper's, which passes over the walk's listings of them).
  void setFoldersGoneThisRun(std::set<basq::String>* folders) { m_foldersGoneThisRun = folders; }
  // The reads made ahead for this folder's files (see readFolderAhead),
  // taken as its own reads of the same files.
  void takeFolderReadsAhead(std::unique_ptr<FolderReadsAhead> ahead);
  // How many more files the readers may take from later folders: none until
  // every read of this folder is handed out, and none for a folder that had
  // items before (its next folders most likely had too, and are mostly
  // unchanged).
  int roomForFoldersAhead(int aheadElsewhere) const;
  // The reads of a later folder's files that its manager would hand out
  // for a folder new to the state (all its files changed), at most
  // maxReads of them; null when none.
  std::unique_ptr<FolderReadsAhead> readFolderAhead(const CBackupPath& folder, const CFolderContents& contents,
                                                    int maxReads, int64_t keptElsewhere) const;

  State getState() const { return m_state; }
  const CBackupStatistics& getStats() const { return m_stats; }
  int32_t getPreExistingDataItemCount() const { return m_preExistingDataItemCount; }
  const CBackupPath& getFolderPath() const { return m_folderPath; }
  const CBackupPath& getCurrItemPath() const { return m_currItemPath; }
  basq::PC<CBackupParams> getParams() const { return m_params; }
  basq::P<IBackupStorage> getStorage() const { return m_storage; }
  basq::P<CBackupStateDB> getHistoryDB() const { return m_db; }
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  basq::P<CBackupRunManager> getRunManager() const { return m_runManager; }
  basq::P<CVolumeIDManager> getVolumeIDManager() const { return m_volumeIDManager; }
  basq::P<CNodeIDManager> getNodeIDManager() const { return m_nodeIDManager; }
  basq::P<CBackupReportWriter> getBackupReportWriter() const { return m_reportWriter; }
  bool isFullIndex() const { return m_fullIndex; }

  bool shouldLetErrorThrough(basq::CError& error);

 protected:
  void workGoToNextChange();
  void workHandlingChange();
  // Its steps: a deleted item leaves the database and the index; an item's
  // identity on its volume, false when the item is treated as non-existent
  // (an unreadable one that was never backed up is); whether a hard link's
  // target was stored this run, its path then the one stored.
  void handleDeletedChange();
  // The item's node by its identity on its volume (none without one).
  void assignItemNode(int64_t persistentVolumeID, int64_t idOnVolume, bool lookedAt);
  void beginHashingChangedItem(const CFolderDiff::Change& change, IBackupFileInfo& info,
                               const basq::P<CFileHasher>& readHasher, int64_t persistentVolumeID, int64_t idOnVolume);
  bool obtainItemIdentity(const CFolderDiff::Change& change, basq::P<IBackupFileInfo>& info,
                          int64_t& persistentVolumeID, int64_t& idOnVolume);
  bool hardLinkTargetStoredThisRun();
  void workHashingFile();
  void workGoToNextStream();
  void workAddStreamToBatch();
  void workBuildOldDataInfo();
  void workDiffStream();
  void workReadDeferredStream();
  void workWriteOnceRead();
  void dropOnceRead();
  void workFinishChange_CopyInfoFromHardLinkedObjectFromThisRun();
  void workFinishChange_Unchanged();
  void workFinishChange_Diffed();
  void workDoneWithCurrChange();
  void workAllChangesDone();
  // The links, the last index part and the folder's remaining steps.
  void writeFolderEnd();
  void endInOrder();
  void workWaitForUploads_Obsolete() { m_state = FinalizeFolder; }
  void workFinalizeFolder();
  void workPrepareRecursiveDeletedFolderList();
  void workHandleNextRecursiveDeletedFolder();
  void workPreWaitForDeletedFolderUploads_Obsolete() { m_state = PrepareMaintenanceList; }
  void workWaitForDeletedFolderUploads_Obsolete() { m_state = PrepareMaintenanceList; }
  void workFlushStorageCache() { m_state = Done; }
  void workPrepareMaintenanceList();
  void workNextMaintenance();

  void setState(State state);
  bool isCurrentlyWorkingOnNonDeletedFileChange() const;
  int64_t getCurrentFileHandledSize() const;

  void ensureFileStreamManagerInitialized();
  void ensureCurrStreamInitialized();
  void ensureDataInfoBuilderInitialized();
  void ensureDataItemCreatorInitialized();
  void ensureStreamDifferInitialized();
  void ensureDataBatchCreatorInitialized();
  void initiateHandleCurrStream();
  // Whether the data a stream record of the item at hand names was stored
  // under the item's own name, as its entry must read it.
  bool keptDataIsOwn(const CBackupStateDB::StreamInfo& stored) const;
  // Whether a data batch was stored for this folder (in any run).
  bool batchOfOwnFolder(const basq::String& batchID) const;
  // A full index links every earlier batch its unchanged items lie in. A
  // folder that changes a little in each run spreads over one small batch a
  // run, and each revision would link more of them than the last: past
  // kMaxSparseBatches, the items of all but the kSparseBatchesKept with the
  // most of its data are stored again, in this revision's batch.
  void restoreItemsOfSparseBatches();
  // Chosen: a batch part holding less than an eighth of a part's data of
  // the folder is sparse; past two, all but the fullest are emptied, so a
  // revision's unchanged items keep it linking at most two sparse batches,
  // and an emptying (every other revision at most) moves the least-filled
  // data: a folder that changes a little in each run has a few small files
  // stored again, never a full batch.
  static constexpr size_t kMaxSparseBatches = 2;
  static constexpr size_t kSparseBatchesKept = 1;
  static constexpr int32_t kSparseBatchShare = 8;
  void finishCurrStream(const CDataItemID& dataItemID, CDiffDataAnalyzer* analyzer);
  static void initIndexData(CFolderIndexData& data, const CBackupStateDB::StreamInfo& info);
  void initIndexDataFromDBInfo();
  static basq::TArray<CFolderIndexData> indexDataOf(const basq::TArray<CBackupStateDB::StreamInfo>& streams);
  // asHardLink: the entry names the target stored earlier in this run.
  void addIndexEntry(bool changed, bool asHardLink);
  void addIndexEntry(const basq::String& name, int64_t pathID, int64_t nodeID, const CFolderIndexMetaInfo& meta,
                     const basq::TArray<CFolderIndexData>& data, int32_t count, bool changed,
                     const CBackupPath& hardLinkTarget);
  // The entry of an item found unchanged or failed: its previous one, where
  // a full index lists it and it has none yet.
  void addPreviousEntry(const CBackupPath& path, int64_t pathID, int64_t nodeID, bool hadError);
  ItemRecord currentItemRecord() const;
  // The records of a diffed item: now when neither its own pieces nor a
  // record are in flight, else behind them.
  void recordInOrder(ItemRecord record);
  // Before its first part: the item's records take its part failures.
  void orderRecordsBehind(CDataItemCreator& creator);
  // The records of a diffed item; a failure of its pieces or its records
  // fails it alone, as an error in its own steps does.
  void recordDiffedItem(ItemRecord& record);
  void storeDiffedItem(ItemRecord& record);
  // Its node, counts and report line, once its entry is in: the item's
  // change, path ID and node, and whether it failed.
  void completeItem(int32_t changeIndex, int32_t changeType, int64_t pathID, int64_t nodeID, bool hadError);
  // The records of earlier items are written (before what must follow
  // them, or reads what they write).
  void settleRecords();
  // The run's records handed to the workers and not yet written (of this
  // folder or one before): while there are none, a record whose pieces are
  // all committed is written at once, and settling waits for nothing.
  int recordsInFlight() const { return m_workers ? m_workers->recordsInFlight() : 0; }
  void addRecursiveDeletedFolder(int64_t pathID);
  // A folder that a file or a link took the place of is gone as a folder:
  // it is listed with the deleted folders, and gets their deleted index
  // once what replaced it is recorded.
  void noteReplacedFolders(const CFolderContents& previous);
  // Whether the listing names a file of more than one name that this run
  // reads anew: such a folder is not passed over.
  bool holdsNameOfLinkedFileStoredAnew(const CFolderContents& contents);
  void handleItemBackupError(const std::exception& e);
  // A folder this run's index does not hold as a folder: the walk's
  // listing of it, and of the folders below it, is passed over.
  void noteFolderGone(const CBackupPath& path);
  // A folder the walk listed whose item failed here and that the index did
  // not name before.
  void noteFailedFolderUnnamed();
  // The item's error line and count; the error as reported.
  basq::P<basq::CError> reportItemError(const std::exception& e, const CBackupPath& path, int32_t changeIndex);
  static void logItemError(const basq::CError& error, const CBackupPath& path, bool skipping);
  // Whether a failure in an item's records must stop the run; then no
  // later commit may record what followed it.
  bool stopsRunFromRecord(const std::exception& e);
  bool shouldLetErrorThrough(const std::exception& e);

 private:
  void reopenInputStream();
  // keepWhole: the hasher keeps streams beyond the batch limit too, up to a
  // bound (see readAhead).
  // seen: what the file was found to be (the walk's listing, the look before
  // hashing), so that making its stream manager takes no look of its own.
  basq::P<CFileHasher> makeFileHasher(const CBackupPath& path, basq::IFileInfoBase::Type seen,
                                      bool keepWhole = false) const {
    return makeFileHasher(m_params, m_fileSystem, path, seen, keepWhole);
  }
  static basq::P<CFileHasher> makeFileHasher(const CBackupParams* params, IBackupFileSystem* fileSystem,
                                             const CBackupPath& path, basq::IFileInfoBase::Type seen, bool keepWhole);
  int64_t itemPathID(const CBackupPath& itemPath);
  void readAhead();
  // A read of one listed file; work is what the reader runs.
  ReadAhead makeReadAhead(const CBackupPath& path, const CFolderItem& listed, bool keepWhole,
                          std::function<void()>& work) const;
  int32_t readAheadWindow() const;
  basq::P<CFileHasher> takeReadAhead(basq::P<IBackupFileInfo>& info);
  void dropReadAheadUpTo(int32_t changeIndex);
  // The change at hand is done: what its read made goes back (every few
  // changes, or all of it with now).
  void giveBackReads(bool now);
  void workItemState();
  const CFolderDiff::Change& currentChange() const;
  basq::String currentItemName() const { return m_currItemPath.getName(); }

  // Collaborators.
  basq::P<CBackupRunManager> m_runManager;
  basq::P<IBackupStorage> m_storage;
  basq::P<CBackupStateDB> m_db;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<CVolumeIDManager> m_volumeIDManager;
  basq::P<CNodeIDManager> m_nodeIDManager;
  basq::PC<CBackupParams> m_params;
  basq::P<CPieceWorkers> m_workers;
  // The charge of the content read ahead for the change at hand.
  CPieceWorkers::Charge m_keptForChange;
  basq::P<CBackupReportWriter> m_reportWriter;

  // The folder.
  CBackupPath m_folderPath;
  int64_t m_runID = -1;
  basq::String m_folderRevisionID;
  int32_t m_fullDigestID = -1;
  int32_t m_blockDigestID = -1;
  basq::P<reliq::IDigestType> m_blockDigestType;
  bool m_fullIndex = false;
  basq::P<CFolderDiff> m_folderDiff;
  basq::P<CFolderIndexCreator> m_folderIndexCreator;
  basq::P<CDataBatchCreator> m_dataBatchCreator;
  std::set<basq::String> m_referenceKeys;
  std::set<basq::String> m_writtenKeys;
  // The batches whose items this revision stores again
  // (restoreItemsOfSparseBatches), and those items' changes.
  std::set<basq::String> m_emptiedBatches;
  basq::TArray<int64_t> m_restoredChanges;
  std::unordered_map<int64_t, IndexEntryInfo> m_indexEntryInfos;
  basq::TArray<int64_t> m_deletedFolderIDs;
  basq::TArray<int64_t> m_recursiveDeletedFolderIDs;
  int32_t m_recursiveDeletedIndex = -1;
  basq::TArray<MaintenanceRecord> m_maintenanceRecords;
  int32_t m_maintenanceIndex = -1;
  basq::CTimeSpan m_dataRetention;
  int64_t m_folderFileSizeSum = 0;
  int64_t m_handledSizeSum = 0;
  int32_t m_preExistingDataItemCount = 0;
  CBackupStatistics m_stats;
  State m_state = GoToNextChange;
  basq::P<basq::CError> m_fakeError;

  // The change being handled.
  int32_t m_currChangeIndex = -1;
  int32_t m_currChangeType = CFolderDiff::changeUnchanged;
  CBackupPath m_currItemPath;
  int64_t m_currItemPathID = -1;
  int64_t m_nodeID = -1;
  CBackupPath m_hardLinkTargetPath;
  int64_t m_hardLinkTargetPathID = -1;
  // The item's path shared another path's backup until this run: its
  // stream records name data stored under that path's name, which an
  // entry of its own may not read.
  bool m_itemSharedBackup = false;
  bool m_itemHadError = false;
  CFolderIndexMetaInfo m_itemMetaInfo;
  // The change time of the item at hand, as seen before its content was read.
  basq::CTime m_itemChangeTime;
  basq::TArray<CFolderIndexData> m_itemIndexData;
  int32_t m_itemIndexDataCount = 0;
  basq::TArray<CBackupStateDB::StreamInfo> m_streamInfos;
  basq::TArray<BlockHashInfo> m_blockHashInfos;
  basq::P<CFileHasher> m_fileHasher;
  int32_t m_currStreamIndex = -1;
  basq::String m_currStreamName;
  basq::P<IFileStreamManager> m_fileStreamManager;
  basq::P<basq::IInStream> m_currInputStream;
  bool m_reopenInputStream = false;
  int64_t m_savedStreamPosition = -1;
  // Where the stream stood that an error stream replaced; -1 when none.
  int64_t m_errorStreamPosition = -1;
  bool m_errorStreamHandedOver = false;
  basq::P<IBackupDataInfoBuilder> m_oldDataInfoBuilder;
  basq::P<CDataItemCreator> m_dataItemCreator;
  basq::P<CDiffer> m_differ;
  basq::TBuffer<unsigned char> m_batchReadBuffer;
  // A deferred stream's one read: its digests and diff before the item is
  // announced. Not stored: a manager rebuilt meanwhile reads the stream
  // again.
  basq::P<basq::IInStream> m_onceStream;
  basq::P<CDiffer> m_onceDiffer;
  // Holds the parts of the one read until the storage answers its item.
  basq::P<CDataItemCreator> m_onceCreator;
  // Of the current item's data items; not stored (see storeState).
  std::vector<std::shared_ptr<const CDataItemCreator::PartOutcome>> m_partOutcomes;
  // Cleared when the manager goes: a record still in flight then is
  // dropped, as a crash would drop it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

  basq::P<CSourceReaders> m_readers;
  std::set<basq::String>* m_foldersGoneThisRun = nullptr;
  // The parent of the last item looked up, and its path ID. Not stored.
  basq::String m_parentPath;
  int64_t m_parentPathID = -1;
  // The rows of that parent's children as the database held them when
  // m_childPathIDsRollbacks was its rollback count; each item's name is
  // looked up there, not in the database. Not stored.
  std::map<basq::String, int64_t> m_childPathIDs;
  bool m_childPathIDsComplete = false;
  uint64_t m_childPathIDsRollbacks = 0;
  // The folder had no items before: its items' rows are most likely new.
  // Not stored.
  bool m_itemsLikelyNew = false;
  std::map<int32_t, ReadAhead> m_readAhead;
  int32_t m_readAheadEnd = 0;
  // What a reader made for the change at hand (its hasher, the file's info
  // it found), given back to the readers with the next changes' once the
  // change is done (giveBackReads). Not stored.
  basq::P<IBackupFileInfo> m_readInfo;
  bool m_hasherRead = false;
  std::vector<basq::P<basq::IBase>> m_spentReads;
  // Made ahead by the manager of an earlier folder; not stored.
  std::unique_ptr<FolderReadsAhead> m_foldersAhead;
};

}  // namespace strx
