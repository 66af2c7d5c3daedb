#pragma once
// Builds what the differ needs to know of a stream's previous version: its
// record in the state database and its block hashes, from the database's
// cache or else downloaded from the stored data item. Resumable; one
// bounded step per work call (only the download can take more than one).
//
// State (version 1): uint8 1, string path, string stream name, int64
// stream ID, int64 stream size, string data item ID, bool + downloader
// state, bool + uint8 block digest ID, bool + block hashes, uint8 step,
// bool + data info.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "reliq/Digest.h"
#include "strx/BackupDataInfo.h"
#include "strx/BackupPath.h"
#include "strx/BackupStreamHistory.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/DataItemCreator.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class IBackupDataInfoBuilder : public virtual basq::IBase {
 public:
  virtual void work() = 0;
  virtual bool isFinished() const = 0;
  // Null when the stream has no usable old data.
  virtual basq::P<CBackupDataInfo> getDataInfo() const = 0;
  // Empty when there is none.
  virtual basq::String getDataItemID() const = 0;
  virtual void storeState(basq::CDataOutStream& out) const = 0;
};

class CBackupDataInfoBuilder : public basq::CBase, public virtual IBackupDataInfoBuilder {
 public:
  enum Step : int32_t { stepBegin = 1, stepHashesFromDB = 2, stepHashesFromStorage = 3, stepFinalize = 4,
                        stepFinished = 5 };

  CBackupDataInfoBuilder(IBackupStreamHistory* db, IBackupStorage* storage, const CBackupPath& path,
                         const basq::String& streamName);
  CBackupDataInfoBuilder(IBackupStreamHistory* db, IBackupStorage* storage, basq::CDataInStream* state);

  void work() override;
  bool isFinished() const override { return m_step == stepFinished; }
  basq::P<CBackupDataInfo> getDataInfo() const override;
  basq::String getDataItemID() const override;
  void storeState(basq::CDataOutStream& out) const override;

  basq::P<IBackupStreamHistory> getDB() const { return m_db; }
  basq::P<IBackupStorage> getStorage() const { return m_storage; }

 private:
  void workBegin();
  void workFinalize();

  basq::P<IBackupStreamHistory> m_db;
  basq::P<IBackupStorage> m_storage;
  CBackupPath m_path;
  basq::String m_streamName;
  int64_t m_streamID = -1;
  int64_t m_streamSize = -1;
  basq::String m_dataItemID;
  basq::P<CDataItemBlockHashDownloader> m_downloader;
  basq::P<reliq::IDigestType> m_blockDigestType;
  basq::P<CDataItemBlockHashes> m_blockHashes;
  int32_t m_step = stepBegin;
  basq::P<CBackupDataInfo> m_dataInfo;
};

}  // namespace strx
