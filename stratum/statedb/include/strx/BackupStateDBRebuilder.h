#pragma once
// Rebuilds a plan's state database from the folder index parts a storage
// holds, folder by folder: from the newest complete revision of an ended
// (or older-layout) run it takes item and stream infos and node points;
// later parts add only node records. Finds the highest persistent volume
// ID the backups name. Resumable; it opens no transaction of its own, so
// its writes become durable with the checkpoint that stores its state.
//
// Stored state: uint8 version 1, int32 state, int64 highest persistent
// volume ID, int64 base run ID, bool + enumeration state, bool + grouper
// state, int32 n and n index parts (uint8 1, string ID, int64 store time),
// int32 current index, bool + int32 length + the downloaded part's bytes.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupRunStatusProvider.h"
#include "strx/BackupStateDB.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/IOperation.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFolderIndexReader;

class CBackupStateDBRebuilder : public basq::CBase {
 public:
  enum State : int32_t {
    stateNextFolder = 1,
    stateBeginProcessFolder = 2,
    stateNextIndexFile = 3,
    stateDownloadIndexFile = 4,
    stateProcessIndexFile = 5,
    stateFinished = 6,
  };

  // Empties the database's block hash cache.
  CBackupStateDBRebuilder(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                          CBackupStateDB* stateDB);
  CBackupStateDBRebuilder(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                          CBackupStateDB* stateDB, basq::CDataInStream& state);

  // One step. A failed step changes nothing of the state and is tried
  // again in full by the next call.
  void work();
  bool isFinished() const { return m_state == stateFinished; }
  void storeState(basq::CDataOutStream& out) const;

  basq::P<IReadOnlyBackupStorage> getStorage() const { return m_storage; }
  basq::P<CBackupStateDB> getStateDB() const { return m_stateDB; }
  basq::P<reliq::CPasswordKeyCache> getEncryptKeyCache() const { return m_keyCache; }
  int64_t getHighestPersVolumeID() const { return m_highestPersVolumeID; }

 protected:
  // Older runs first, then lower part numbers.
  static bool shouldProcessIndexFileBefore(const CFolderBasedFileDesc& a, const CFolderBasedFileDesc& b);

  void workNextFolder();
  void workBeginProcessFolder();
  void workNextIndexFile();
  void workDownloadIndexFile();
  void workProcessIndexFile();

 private:
  void processEntry(const CFolderIndexReader& reader, const CBackupPath& folderPath, int64_t folderPathID,
                    int64_t runID, bool inBaseRun, int64_t& highest);
  void storeItem(const CFolderIndexReader& reader, const CBackupPath& itemPath, int64_t itemPathID, int64_t runID,
                 int64_t& highest);
  const CFolderBasedFileDesc& currentIndexFile() const;

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<CBackupStateDB> m_stateDB;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<IBackupRunStatusProvider> m_runStatusProvider;
  int32_t m_state = stateNextFolder;
  int64_t m_highestPersVolumeID = 0;
  basq::P<IFolderBasedFileEnum> m_enum;
  basq::P<CFolderBasedFileGrouper> m_grouper;
  basq::TArray<basq::P<CFolderBasedFileDesc>> m_indexFiles;
  int32_t m_currIndex = -1;
  basq::P<IOperation> m_download;
  basq::P<basq::TBuffer<unsigned char>> m_downloaded;
  int64_t m_baseRunID = -1;
};

}  // namespace strx
