#pragma once
// Turns the entries of one folder revision, given in name order, into the
// parts of its index and uploads each part once it is complete; at most one
// part is held in memory. Resumable: the state blob holds the unfinished
// part.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "strx/FolderIndexFile.h"
#include "strx/PieceWorkers.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFolderIndexCreator : public basq::CBase {
 public:
  // type: full or diff; totalFolderDataSize goes into the last part's name.
  // workers: the run's (CPieceWorkers::forRun), which make each part's
  // envelope; without them the parts are made and uploaded here.
  CFolderIndexCreator(IBackupStorage* storage, const basq::String& folderRevisionID, const CBackupParams* params,
                      FolderIndexFileType type, int64_t totalFolderDataSize,
                      CPieceWorkers* workers /* kept */ = nullptr);
  CFolderIndexCreator(IBackupStorage* storage, const CBackupParams* params, basq::CDataInStream& state,
                      CPieceWorkers* workers /* kept */ = nullptr);
  CFolderIndexCreator(const CFolderIndexCreator&) = delete;
  CFolderIndexCreator& operator=(const CFolderIndexCreator&) = delete;

  // Names must not sort before the previous one in code-point order; equal
  // names pass. A refused entry leaves the creator as it was.
  void addEntry(const basq::String& name, bool changed, int64_t nodeID, const CFolderIndexMetaInfo& metaInfo,
                const CFolderIndexData* data, int32_t dataCount);
  void addEntryWithKnownHardLink(const basq::String& name, bool changed, int64_t nodeID,
                                 const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data,
                                 int32_t dataCount, const CBackupPath& hardLinkedObjectPath);
  void markAsDeleted(const basq::String& name);
  // Uploads the last part; a diff index without entries uploads nothing.
  // Further calls do nothing.
  void finish();

  // uint8 version 2, revision ID, last entry name, bool finished, int32
  // part number, uint8 type, int64 total folder data size, writer state.
  void storeState(basq::CDataOutStream& out) const;

  int32_t getCurrPartNum() const { return m_currPartNum; }
  bool isFinished() const { return m_finished; }
  basq::PC<CBackupParams> getParams() const { return m_params; }
  basq::P<IBackupStorage> getStorage() const { return m_storage; }

 private:
  void checkOrder(const basq::String& name) const;
  // Finishes the current part when it holds the part limit already.
  void finishPartIfFull();
  void finishPart(bool last);

  basq::P<IBackupStorage> m_storage;
  basq::P<CPieceWorkers> m_workers;
  basq::PC<CBackupParams> m_params;
  basq::String m_folderRevisionID;
  FolderIndexFileType m_type = folderIndexFileTypeFull;
  int64_t m_totalFolderDataSize = -1;
  basq::String m_lastEntryName;
  int32_t m_currPartNum = 0;
  bool m_finished = false;
  basq::P<CFolderIndexWriter> m_writer;
};

}  // namespace strx
