#pragma once
// Garbage collection of the folder-based files of a data-based storage,
// folder by folder: the index parts of revisions older than the keep
// revision (the newest complete revision that an ended run stored before
// the cut-off time), the data item and batch links those parts held, the
// batches nothing needs any more, and deletion markers no older file needs.
// CFolderGCAnalyzer decides over one folder's file list; the collector
// carries the decisions out one storage operation per work call.
//
// Two modes: every folder with links not followed (data items are left to
// the data-based collector that runs next), or one folder with links
// followed (each unlinked data item is collected at once, and a batch
// link into another folder queues that folder).
//
// Stored state (version 4): uint8 version, int64 cut-off, uint8 state, bool
// + enumeration state, bool + grouper state, int32 n and n descriptors
// (uint8 1, string ID, int64 store time), parts to delete (int32 n, n
// strings, int32 position), string current part, string current revision,
// data item IDs and batch IDs to unlink (each int32 n, n strings, int32
// position), batches to delete (likewise), bool follow links, int32 n and
// n folders to do, bool + data item collector state, int64 keep run, int64
// keep run ignoring run ends. Versions 1 to 3 lack the later fields.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupPath.h"
#include "strx/BackupRunStatusProvider.h"
#include "strx/DataBasedGarbageCollector.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"
#include "strx/IOperation.h"
#include "strx/StorageInterfaces.h"

namespace strx {

using CFolderBasedFileDescs = basq::TDirtyArray<CFolderBasedFileDesc>;

class CFolderGCAnalyzer : public basq::CBase {
 public:
  CFolderGCAnalyzer(CFolderBasedFileDescs* descs, IBackupRunStatusProvider* runStatusProvider)
      : m_descs(descs), m_runStatusProvider(runStatusProvider) {}

  // Appends the index parts to delete; either keep run pointer may be null.
  void findFolderIndexFilesToDelete(const basq::CTime& cutOffTime, basq::TArray<CFolderBasedFileID>& out,
                                    int64_t* keepRunID, int64_t* keepRunIDIgnoringRunFinished);
  void findDataBatchesToDelete(basq::TArray<CFolderBasedFileID>& out);
  bool shouldDeleteDataBatch(const CFolderBasedFileID& batch);
  basq::CTime findStoreTimeOfYoungestFileBeforeRun(int32_t runID);
  // A last part of a full index or a deletion marker.
  static bool isLastFolderIndexFileOfAutonomousFolderRevision(const CFolderBasedFileID& id);

 private:
  basq::P<CFolderBasedFileDescs> m_descs;
  basq::P<IBackupRunStatusProvider> m_runStatusProvider;
};

class CFolderBasedGarbageCollector : public basq::CBase {
 public:
  enum State : uint8_t {
    stateNextFolder = 1,
    stateFindFolderIndexFilesToDelete = 2,
    stateNextFolderIndexPart = 3,
    stateDownloadFolderIndexPart = 4,
    stateDeleteDataItemLink = 5,
    stateDeleteDataBatchLink = 6,
    stateDeleteFolderIndexPart = 7,
    stateFindObsoleteDataBatches = 8,
    stateDeleteDataBatch = 9,
    stateFinished = 10,
    stateAddAdditionalFileDescs = 11,
    stateCollectDataItem = 12,
    stateNextToDoItem = 13,
  };

  // An empty folder prefix stands for every folder.
  CFolderBasedGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                               const basq::CTime& cutOffTime, reliq::CPasswordKeyCache* keyCache,
                               const basq::String& folderPrefix, bool followLinks);
  CFolderBasedGarbageCollector(IBackupStorage* storage, IBackupRunStatusProvider* runStatusProvider,
                               reliq::CPasswordKeyCache* keyCache, basq::CDataInStream* state);

  // Failures inside one folder are logged and the collector goes on with
  // the next folder; what the folder had not done stays in the storage.
  void work();
  bool isFinished() const { return m_state == stateFinished; }
  void storeState(basq::CDataOutStream& out) const;

  basq::P<IBackupStorage> getStorage() const { return m_storage; }
  basq::P<IBackupRunStatusProvider> getRunStatusProvider() const { return m_runStatusProvider; }
  basq::P<reliq::CPasswordKeyCache> getUserKeyCache() const { return m_keyCache; }
  int64_t getLastFolderKeepRunID() const { return m_lastKeepRunID; }
  int64_t getLastFolderKeepRunIDIfIgnoringRunFinished() const { return m_lastKeepRunIDIgnoringRunFinished; }

 protected:
  void workNextToDoItem();
  void workNextFolder();
  void workAddAdditionalFileDescs();
  void workFindFolderIndexFilesToDelete();
  void workNextFolderIndexPart();
  void workDownloadFolderIndexPart();
  void workDeleteDataItemLink();
  void workCollectDataItem();
  void workDeleteDataBatchLink();
  void workDeleteFolderIndexPart();
  void workFindObsoleteDataBatches();
  void workDeleteDataBatch();
  // Marks the descriptor gone; compactDescs drops the marked ones together
  // before the array is next read whole. A folder keeps a revision with
  // its batch links per run within the retention, and removing each
  // deleted file at once searched and shifted the whole array for it.
  void deleteFromDescs(const CFolderBasedFileID& id);
  void compactDescs();
  // Before the list is emptied: nothing to drop.
  void forgetDescMarks();
  // The present form of a folder path that older versions may have stored
  // otherwise.
  virtual CBackupPath normalizedFolderPath(const basq::String& decryptedPath) const {
    return CBackupPath::fromLegacyBackupPath(decryptedPath);
  }

 private:
  void resetFolder();
  basq::String currentFolder() const;
  // Starts the operation once; true when it has finished (its failure
  // thrown) within 50 ms.
  bool waitDelete(const std::function<basq::P<IOperation>()>& start);

  basq::P<IBackupStorage> m_storage;
  basq::CTime m_cutOffTime;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<IFolderBasedFileEnum> m_enum;
  basq::P<CFolderBasedFileGrouper> m_grouper;
  int32_t m_state = stateNextToDoItem;
  basq::P<CFolderBasedFileDescs> m_descs{new CFolderBasedFileDescs()};
  // Of the descriptors: which are gone, and where each name stands (views
  // of their texts, so kept only while the array is unchanged).
  std::vector<bool> m_descGone;
  size_t m_descsGone = 0;
  std::unordered_map<std::u16string_view, size_t> m_descIndex;
  bool m_descNamesRepeat = false;
  basq::TArray<CFolderBasedFileID> m_partsToDelete;
  int32_t m_partsPos = -1;
  bool m_hasCurrPart = false;
  CFolderIndexFileID m_currPart;
  CFolderRevisionID m_currRevision;
  basq::P<IOperation> m_download;
  basq::TArray<basq::String> m_dataItemsToUnlink;
  int32_t m_dataItemsPos = -1;
  basq::TArray<basq::String> m_dataBatchesToUnlink;
  int32_t m_dataBatchesPos = -1;
  basq::P<IOperation> m_delete;
  basq::TArray<CFolderBasedFileID> m_batchesToDelete;
  int32_t m_batchesPos = -1;
  bool m_followLinks = false;
  basq::TArray<basq::String> m_foldersToDo;
  basq::P<CDataItemGarbageCollector> m_dataItemCollector;
  basq::P<IBackupRunStatusProvider> m_runStatusProvider;
  int64_t m_lastKeepRunID = -1;
  int64_t m_lastKeepRunIDIgnoringRunFinished = -1;
};

}  // namespace strx
