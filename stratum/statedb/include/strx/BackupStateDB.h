#pragma once
// The client-side state database of a file plan ("stateDB"): item meta
// information, folder index times, the streams of each file and where their
// data lies, a size-limited cache of block hashes, counters, named state
// blobs, and the nodes that tie hard-linked paths together. Every table is
// keyed by the path IDs of the path database it derives from.
//
// One object serves one thread at a time. Errors of its own are domain
// "stateDB" with "dbPath": 1 a missing counter row, 2 inconsistent cache
// bookkeeping, 3 (a CInterruptingError) a statement refused after SQLite
// ended the open transaction by itself.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "basq/Array.h"
#include "basq/Buffer.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/BackupPathDatabase.h"
#include "strx/BackupStreamHistory.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/FolderItem.h"

namespace strx {

class CBackupStateDB : public CBackupPathDatabase {
 public:
  // The differ's record, so that a stream's row reaches it unchanged.
  using StreamInfo = IBackupStreamHistory::StreamInfo;

  struct NodePoint {
    int64_t pathID = -1;
    int64_t persVolumeID = -1;
    int64_t idOnVolume = -1;
    int64_t nodeID = -1;
    int64_t hardLinkedPathID = -1;
  };

  // Opens or creates the database and adds what an older one lacks.
  CBackupStateDB(const basq::String& dbPath, int64_t maxBlockHashCacheSize, int32_t busyTimeoutMillis);
  ~CBackupStateDB() override;

  static basq::String getStateDBErrorDomain() { return "stateDB"; }

  // A transaction over one item's rows: its info, streams and cached
  // hashes, and whatever else must go with them. This database's
  // operations inside it open no savepoints of their own: a failed one
  // leaves what it wrote to the item's rollback. So nothing inside may
  // catch an error of this database and go on to commit.
  class CItemTransaction {
   public:
    explicit CItemTransaction(CBackupStateDB& db);
    ~CItemTransaction();
    CItemTransaction(const CItemTransaction&) = delete;
    CItemTransaction& operator=(const CItemTransaction&) = delete;
    void commit();

   private:
    CBackupStateDB& m_db;
    tbla::CSQLiteTransaction m_transaction;
    int m_outerItemLevel;
  };

  // Item information.
  // changeTime, when given, receives the file's change time as the run
  // that stored the info saw it (invalid when it was not known).
  bool loadItemInfo(int64_t pathID, CFolderIndexMetaInfo& info, basq::CTime* changeTime = nullptr);
  bool hasItemInfo(int64_t pathID);
  bool hasAnyItemInfo();
  void loadAllItemInfoPathIDs(basq::TArray<int64_t>& ids);
  // Without info: the path's item info and streams go; times and node
  // points stay. The change time is kept beside the info and goes with it:
  // an info stored without one has none.
  void storeItemInfo(int64_t pathID, const CFolderIndexMetaInfo* info, const basq::CTime& changeTime = basq::CTime());
  // The items carry their change time, creation time and ID on volume.
  // With keepChildRows, the loads that follow answer for these children
  // from rows read once for all of them (CChildRows).
  void getFolderContents(int64_t parentPathID, CFolderContents& contents, bool keepChildRows = false);
  // For a hard link sharing another path's backup: the source's info with
  // the given backup times and error flag, and its streams, without cached
  // block hashes.
  void copyAllInfo(int64_t targetPathID, int64_t sourcePathID, const basq::CTime& backupStartTime,
                   const basq::CTime& backupEndTime, bool hadError);

  // Folder index times; invalid for none.
  void getFolderIndexTimes(int64_t pathID, basq::CTime& lastFull, basq::CTime& lastDiff);
  // A null pointer keeps the stored time.
  void setFolderIndexTimes(int64_t pathID, const basq::CTime* lastFull, const basq::CTime* lastDiff);

  // Streams.
  bool loadStreamInfo(StreamInfo& info, int64_t pathID, const basq::String& name);
  void loadStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos);
  // Makes the path's streams exactly these (by name), writing each stream
  // ID back; dropped streams lose their cached block hashes.
  void storeStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos);
  int64_t findStreamID(int64_t pathID, const basq::String& name);
  void deleteStream(int64_t streamID);

  // Block hash cache; a store with hashes keeps the cache within its limit
  // by evicting the oldest entries down to three quarters of it.
  void storeStreamBlockHashCache(int64_t streamID, const CDataItemBlockHashes* hashes);
  bool loadStreamBlockHashCache(int64_t streamID, CDataItemBlockHashes& hashes);
  int64_t getTotalBlockHashCacheSize();
  void clearBlockHashCache();
  int64_t getMaxBlockHashCacheSize() const { return m_maxBlockHashCacheSize; }

  bool getNeedRebuild();
  void setNeedRebuild(bool needRebuild);

  // Blobs; storing none deletes the blob.
  void storeBlob(const basq::String& name, const basq::TBuffer<unsigned char>* data);
  basq::P<basq::TBuffer<unsigned char>> loadBlob(const basq::String& name);
  bool blobExists(const basq::String& name);
  // Without creating anything: false when there is no file; otherwise a
  // plain connection with the given busy time-out asks.
  static bool blobExistsInDB(const basq::String& dbPath, const basq::String& name, int32_t busyTimeoutMillis);

  // Nodes.
  int64_t newNodeID();
  // Node IDs handed out from now on are above floor (one empty node record
  // marks it where they were below).
  void moveNewNodeIDsAbove(int64_t floor);
  void ensureNodeRecordExists(int64_t nodeID);
  void setNodeLastBackupRunID(int64_t nodeID, int64_t runID, int64_t pathID);
  // As setNodeLastBackupRunID, unless the node's record already names this
  // run and a path: then it stays.
  void stampNodeLastBackup(int64_t nodeID, int64_t runID, int64_t pathID);
  // -1 (and -1 through pathID) for a node without a record.
  int64_t getNodeLastBackupRunID(int64_t nodeID, int64_t* pathID);
  // The newest run that backed up a node; -1 for none.
  int64_t getHighestNodeLastBackupRunID();
  void loadAllNodeIDs(basq::TArray<int64_t>& ids);
  void findNodePoints(basq::TArray<NodePoint>& points, int64_t persVolumeID, int64_t idOnVolume);
  bool loadNodePoint(int64_t pathID, NodePoint& point);
  void storeNodePoint(const NodePoint& point);
  void removeNodePoint(int64_t pathID);
  void loadAllNodePointPathIDs(basq::TArray<int64_t>& ids);

 protected:
  void getItemInfoResult(tbla::CSQLiteCursor& cursor, int column, CFolderIndexMetaInfo& info,
                         basq::TBuffer<unsigned char>& buffer);
  void storeStreamBlockHashCacheInternal(int64_t streamID, const CDataItemBlockHashes* hashes, bool enforce);
  void enforceMaxBlockHashCacheSize();
  tbla::CSQLiteStatement& getFindOtherStreamIDsStatement(int32_t nameCount);

 private:
  // An operation's own transaction, or none directly inside an item's.
  class COwnTransaction {
   public:
    explicit COwnTransaction(CBackupStateDB& db);
    void commit();

   private:
    std::optional<tbla::CSQLiteTransaction> m_transaction;
  };

  enum Statement : int;
  tbla::CSQLiteStatement& st(Statement s) { return *m_statements[s]; }
  void prepareStatements();
  void addChangeTimeColumn();
  void readStreamInfo(tbla::CSQLiteCursor& c, StreamInfo& info);
  int64_t loadCounter(const char* name, const char* missingMessage);
  void addToCounter(const char* name, int64_t delta, const char* missingMessage);
  void setCounter(const char* name, int64_t value, const char* missingMessage);

  // One folder's children's rows, for a backup of the folder that loads
  // each child's item info and streams in turn: the infos as its contents
  // were read, and at the first load of a child's streams, the streams of
  // all the children in one statement. A write through this object forgets
  // what it touches, and a rollback all of it, so a load answers as the
  // database does; what is not here is asked for.
  struct CChildRows {
    struct Item {
      CFolderIndexMetaInfo info;
      basq::CTime changeTime;
    };
    int64_t parentID = -1;
    uint64_t rollbacks = 0;
    std::unordered_map<int64_t, Item> items;
    bool streamsRead = false;
    std::unordered_map<int64_t, basq::TArray<StreamInfo>> streams;  // of children that had an info then
  };
  // Chosen: the children of a folder larger than this are loaded one by one, which bounds the rows' memory.
  static constexpr size_t kMaxChildRows = 20000;
  CChildRows* childRows();
  void readChildStreams(CChildRows& rows);
  void forgetChildRows(int64_t pathID);

  // Paths made by this connection that no stream row has named since: they
  // have none, so loads need not ask and a store finds nothing to replace.
  // Only a store of streams adds rows, and it takes the path out; a
  // rollback only takes rows away. Chosen: a run that makes more paths than
  // this without storing their streams (folders) asks for them again.
  static constexpr size_t kMaxStreamlessPaths = 65536;
  void pathIDMade(int64_t id) override;
  bool isStreamless(int64_t pathID) const { return m_streamlessPaths.count(pathID) != 0; }
  std::unordered_set<int64_t> m_streamlessPaths;

  int64_t m_maxBlockHashCacheSize;
  std::unique_ptr<CChildRows> m_childRows;
  int m_itemLevel = 0;  // the depth of the innermost item transaction, 0 for none
  basq::TArray<basq::P<tbla::CSQLiteStatement>> m_statements;
  std::map<int32_t, basq::P<tbla::CSQLiteStatement>> m_findOtherStreamIDsStatements;
};

}  // namespace strx
