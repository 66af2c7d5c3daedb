#pragma once
// The journals in which older versions kept run and node bookkeeping beside
// the state database: "backupRunManagerState" (node IDs backed up in the
// run) and "nodeIDs" (node points). Read once, moved into the state
// database, then deleted.
//
// Journal: uint8 version 1, then chunks to the end of the file, each an
// int32 length n, n bytes of whole records and the CRC-32 of those bytes.
// A record is one int64 node ID, or five int64 (path ID, persistent volume
// ID, ID on volume, node ID, hard-linked path ID).

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupStateDB.h"
#include "strx/VolumeIDManager.h"

namespace strx {

using CWindowsFilePath = basq::TPathImpl<basq::CWindowsPathTraits>;

class CLegacyBackupRunManager : public basq::CBase {
 public:
  // With deleteFirst the journal is removed before anything is read.
  CLegacyBackupRunManager(const CWindowsFilePath& journal, bool deleteFirst);

  // The run manager state of the oldest backuper states: uint8 version 1,
  // uint64 count, the node IDs.
  void loadOldState(basq::CDataInStream* in);
  void onNodeSuccessfullyBackedUp(int64_t nodeID);
  bool wasNodeSuccessfullyBackedUp(int64_t nodeID) const { return m_backedUp.count(nodeID) > 0; }
  const std::unordered_map<int64_t, bool>& getSuccessfulBackupMap() const { return m_backedUp; }
  // Appends the pending records as one chunk, when there are any.
  void commitUnsavedData();

 private:
  CWindowsFilePath m_journal;
  std::unordered_map<int64_t, bool> m_backedUp;
  basq::P<basq::CBufferStream> m_pending;
  basq::CDataOutStream m_pendingOut;
};

class CLegacyNodeIDManager : public basq::CBase {
 public:
  struct CMapKey {
    int64_t persVolumeID = -1;
    int64_t idOnVolume = -1;
    bool operator==(const CMapKey& o) const { return persVolumeID == o.persVolumeID && idOnVolume == o.idOnVolume; }
    bool operator<(const CMapKey& o) const {
      return persVolumeID != o.persVolumeID ? persVolumeID < o.persVolumeID : idOnVolume < o.idOnVolume;
    }
    // The volume ID with its 32-bit halves swapped, exclusive-or the file ID.
    uint64_t toHashCode() const {
      const uint64_t v = static_cast<uint64_t>(persVolumeID);
      return ((v << 32) | (v >> 32)) ^ static_cast<uint64_t>(idOnVolume);
    }
  };
  struct CMapKeyOps {
    static uint64_t calcHashCode(const CMapKey& k) { return k.toHashCode(); }
    static bool isEqual(const CMapKey& a, const CMapKey& b) { return a == b; }
    static bool isLess(const CMapKey& a, const CMapKey& b) { return a < b; }
    size_t operator()(const CMapKey& k) const { return static_cast<size_t>(k.toHashCode()); }
  };
  struct CMapValue {
    int64_t nodeID = -1;
    int64_t pathID = -1;
    int64_t hardLinkedPathID = -1;
  };
  // Ordered, so that the points of one file keep the order they came in.
  using NodeMap = std::multimap<CMapKey, CMapValue>;

  // Reads the journal when one exists at the path.
  CLegacyNodeIDManager(CBackupStateDB* db, IBackupFileSystem* fileSystem, CVolumeIDManager* volumeIDManager,
                       const CWindowsFilePath& journal);

  // Node records and, per path, the point of its greatest node ID; inside
  // the caller's transaction.
  void exportDataToNewStyleDB();
  int64_t assignBackupNodeID(int64_t persVolumeID, int64_t fileID, const CBackupPath& path, int64_t pathID,
                             int64_t& hardLinkedPathID, bool itemHadError);
  // Appends the pending records as one chunk, also when there are none.
  void commitUnsavedData();

  basq::P<CBackupStateDB> getDB() const { return m_db; }
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  basq::P<CVolumeIDManager> getVolumeIDManager() const { return m_volumeIDManager; }
  const CWindowsFilePath& getStateFilePath() const { return m_journal; }
  bool hasLoadedOldState() const { return m_hasLoadedOldState; }
  int64_t getNextNodeID() const { return m_nextNodeID; }
  const NodeMap& getNodeMap() const { return m_nodes; }

 private:
  CWindowsFilePath m_journal;
  basq::P<CBackupStateDB> m_db;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<CVolumeIDManager> m_volumeIDManager;
  basq::P<basq::CBufferStream> m_pending;
  basq::CDataOutStream m_pendingOut;
  int64_t m_nextNodeID = 1;
  NodeMap m_nodes;
  bool m_hasLoadedOldState = false;
};

}  // namespace strx
