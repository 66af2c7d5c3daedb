#pragma once
// The history staging file ("historyDBStaging") in which older versions
// queued state database changes between checkpoints. commit() applies them
// to the state database; the file itself is left for the owner to delete
// once a checkpoint has made the rows durable.
//
// File: uint8 version 1, uint8 block digest ID, then records to the end,
// each a uint8 type and its fields:
//   0 item info:   int64 pathID, bool present, [meta info]
//   1 streams:     int64 pathID, int32 count, count stream entries
//   2 block hashes: int64 provisional streamID, bool present, [hashes]
//   3 copy info:   int64 target pathID, int64 source pathID, int64 start
//                  and end time (microseconds), bool had-error
// Stream entry: int64 provisional streamID (the entry's file position),
// string name, int64 size, int32 blockSize, uint8 blockDigestID, uint8
// fullDigestID, int32 n + n bytes fullDigest, uint8 containerType, string
// containerID, int32 batchOffset.

#include <cstdint>
#include <memory>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileStream.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "reliq/Digest.h"
#include "strx/BackupStateDB.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/FolderIndexMetaInfo.h"

namespace strx {

class CLegacyBackupHistoryStager : public basq::CBase, public virtual basq::IBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // Without discard an existing file's header is checked and writing goes
  // on at its end; with discard its content is dropped.
  CLegacyBackupHistoryStager(const WindowsPath& stagingFilePath, const reliq::IDigestType* blockDigestType,
                             bool discard, int64_t maxBlockHashesSize);
  ~CLegacyBackupHistoryStager() override;

  void storeItemInfo(int64_t pathID, const CFolderIndexMetaInfo* info);
  // Sets each entry's streamID to its provisional ID, which block hash
  // records then name.
  void storeStreamInfos(int64_t pathID, basq::TArray<CBackupStateDB::StreamInfo>& infos);
  // Past the size limit the hashes are dropped: the record then removes the
  // stream's cache entry.
  void storeStreamBlockHashCache(int64_t streamID, const CDataItemBlockHashes* hashes);
  void copyAllInfo(int64_t targetPathID, int64_t sourcePathID, const basq::CTime& backupStartTime,
                   const basq::CTime& backupEndTime, bool hadError);

  // Closes the file and applies every record in one (possibly nested)
  // transaction of the database; on any error nothing is applied.
  void commit(CBackupStateDB& db);

  basq::PC<reliq::IDigestType> getBlockDigestType() const { return m_blockDigestType; }
  const WindowsPath& getStagingFilePath() const { return m_stagingFilePath; }
  int64_t getTotalBlockHashesSize() const { return m_totalBlockHashesSize; }

 private:
  void checkHeader(basq::CDataInStream& in) const;
  void applyRecords(basq::CDataInStream& in, CBackupStateDB& db);
  basq::CDataOutStream& out();

  WindowsPath m_stagingFilePath;
  int64_t m_maxBlockHashesSize;
  basq::PC<reliq::IDigestType> m_blockDigestType;
  basq::P<basq::CWindowsFileOutStream> m_file;
  std::unique_ptr<basq::CDataOutStream> m_out;
  int64_t m_totalBlockHashesSize = 0;
};

}  // namespace strx
