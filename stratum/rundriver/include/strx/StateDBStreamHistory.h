#pragma once
// The state database as the stream history that finds a stream's previous
// version for the differ.

#include "strx/BackupStateDB.h"
#include "strx/BackupStreamHistory.h"

namespace strx {

class CStateDBStreamHistory : public basq::CBase, public virtual IBackupStreamHistory {
 public:
  explicit CStateDBStreamHistory(CBackupStateDB* db /* kept */) : m_db(db) {}

  int64_t getPathID(const CBackupPath& path) override { return m_db->getPathID(path); }
  void loadStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos) override {
    basq::TArray<CBackupStateDB::StreamInfo> rows;
    m_db->loadStreamInfos(pathID, rows);
    infos.clear();
    for (const CBackupStateDB::StreamInfo& r : rows) {
      StreamInfo s;
      s.streamID = r.streamID;
      s.name = r.name;
      s.size = r.size;
      s.blockSize = r.blockSize;
      s.blockDigestID = r.blockDigestID;
      s.fullDigestID = r.fullDigestID;
      s.fullDigest = r.fullDigest;
      s.containerType = r.containerType;
      s.containerID = r.containerID;
      s.batchOffset = r.batchOffset;
      infos.add(s);
    }
  }
  bool loadStreamBlockHashCache(int64_t streamID, CDataItemBlockHashes& hashes) override {
    return m_db->loadStreamBlockHashCache(streamID, hashes);
  }

 private:
  basq::P<CBackupStateDB> m_db;
};

}  // namespace strx
