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
    m_db->loadStreamInfos(pathID, infos);
  }
  bool loadStreamBlockHashCache(int64_t streamID, CDataItemBlockHashes& hashes) override {
    return m_db->loadStreamBlockHashCache(streamID, hashes);
  }

 private:
  basq::P<CBackupStateDB> m_db;
};

}  // namespace strx
