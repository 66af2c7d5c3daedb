#pragma once
// Writing a data item while a differ runs over the new content, and reading
// an item's block hashes back for the next diff.
//
// The creator announces the upload, turns the differ's pieces into diff
// entries, cuts them into parts of bounded plain size, appends the block
// hashes of the new content to the last parts and uploads the parts 1 and
// up as they fill, then the head (part 0, whose header lists every part).
// A storage that already holds the expected item gets nothing.
//
// A holding creator (CDataItemCreator::holding) takes a stream before its
// digest is known: it seals its parts as they close and keeps them until
// announceHeld names the item by the digest its own analyzer computed; then
// it writes them as it would have. Past a bound of memory the parts wait in
// a nameless temporary file, so each is sealed once whatever the stream's
// size; only where that file cannot be written does it drop them and
// compute the digests alone, and the stream has to be read again. Held in
// memory, a part takes its room among the workers' pieces in flight.
//
// With workers, finish waits until every part is stored, unless the caller
// takes that on (leaveCommitsToCaller): then it orders its own records of
// the item behind the pieces in the workers' order, and a part that fails
// there is kept where partOutcome() shows it, not thrown at whatever commit
// call stored it. A holding creator then returns from finish while its last
// parts are sealed once its spill file has room set aside for all of them,
// so no later part can fail to be held for want of space.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/TempFile.h"
#include "strx/BackupDataInfo.h"
#include "strx/BackupParams.h"
#include "strx/BackupPath.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/DataItemDiffData.h"
#include "strx/DataItemHeader.h"
#include "strx/DataItemID.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/DiffDataSink.h"
#include "strx/IOperation.h"
#include "strx/PieceWorkers.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CDataItemCreator : public basq::CBase, public virtual IDiffDataSink {
 public:
  enum InitResult : int32_t { initPending = 0, initReady = 1, initItemExists = 2 };

  // blockSize and fullDigest are the caller's knowledge of the content,
  // which names the expected item; the item's own block size follows the
  // size through the params' rule. workers: the run's (CPieceWorkers::forRun),
  // which make each part's envelope while the storage, then, is the one that
  // orders their writes (CPieceOrderedStorage); null: each part is made and
  // stored on the calling thread when it closes.
  CDataItemCreator(IBackupStorage* storage, const CBackupPath& path, const basq::String& streamName,
                   int32_t blockSize, const basq::TBuffer<unsigned char>& fullDigest, int64_t size,
                   const basq::String& folderRevisionID, const basq::String& baseDataItemID,
                   const CBackupParams* params, CPieceWorkers* workers = nullptr);
  CDataItemCreator(IBackupStorage* storage, const CBackupParams* params, basq::CDataInStream& state,
                   CPieceWorkers* workers = nullptr);
  // A holding creator for a stream of about size bytes (the size picks the
  // block size), that keeps at most maxHeldBytes of sealed parts in memory
  // and the rest in spillFolder (the system's temporary folder when empty).
  // It takes blockDiffed and finish at once; it is never stored.
  static basq::P<CDataItemCreator> holding(IBackupStorage* storage, const CBackupPath& path,
                                           const basq::String& streamName, int64_t size,
                                           const basq::String& folderRevisionID, const basq::String& baseDataItemID,
                                           const CBackupParams* params, CPieceWorkers* workers,
                                           int64_t maxHeldBytes,
                                           const basq::TPathImpl<basq::CWindowsPathTraits>& spillFolder = {});

  // Finished and every part held: announceHeld may follow.
  bool holdsAll() const { return m_holding && !m_heldGaveUp && m_done; }
  // Announces the item that the held parts make; doInit then writes them
  // when the storage gives the upload its slot, or drops them when it holds
  // the item already.
  void announceHeld();
  // The caller has no use for the stream any more: the parts still being
  // sealed go nowhere, the held ones go now.
  void abandon();

  // Until it answers initReady or initItemExists, before any data.
  InitResult doInit();
  bool isInitDone() const { return m_uploadSlotID != -2; }

  void blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                   const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                   const CBackupDataInfo* oldInfo) override;
  int32_t getPreferredBlockSize() const override { return m_analyzer->getPreferredBlockSize(); }
  void finish() override;

  void storeState(basq::CDataOutStream& out) const;

  const CDataItemID& getDataItemID() const { return m_dataItemID; }
  const basq::String& getExpectedDataItemID() const { return m_expectedDataItemID; }
  const basq::String& getBaseDataItemID() const { return m_baseDataItemID; }
  basq::P<CDiffDataAnalyzer> getDiffDataAnalyzer() const { return m_analyzer; }
  basq::PC<CBackupParams> getParams() const { return m_params; }
  basq::P<IBackupStorage> getStorage() const { return m_storage; }
  bool isDone() const { return m_done; }

  // Before the first part: finish waits for no part, and part failures are
  // kept (see above). A failure known when finish is called is thrown.
  void leaveCommitsToCaller() { m_commitsLeftToCaller = true; }
  // What the caller's records wait on: the first part failure (empty while
  // none) and the parts whose commit has not run yet. It outlives the
  // creator.
  struct PartOutcome {
    std::exception_ptr failure;
    int uncommitted = 0;
  };
  std::shared_ptr<const PartOutcome> partOutcome() const { return m_outcome; }

 private:
  struct ClosedPart;
  struct Unannounced {};

  // Everything but the expected ID and the announcement.
  CDataItemCreator(Unannounced, IBackupStorage* storage, const CBackupPath& path, const basq::String& streamName,
                   int64_t size, const basq::String& folderRevisionID, const basq::String& baseDataItemID,
                   const CBackupParams* params, CPieceWorkers* workers);

  void announce();
  void addPiece(int64_t size, const unsigned char* data1, int32_t len1, const unsigned char* data2, int32_t len2,
                const CBackupDataBlockInfo* oldBlock, int64_t oldStart);
  void finishPart();
  void commitPart(const std::shared_ptr<ClosedPart>& part, std::exception_ptr error);
  // The item cannot complete: its later pieces go nowhere.
  void keepFailure(std::exception_ptr error);
  void holdPart(const std::shared_ptr<ClosedPart>& part);
  void writeHeldParts();
  void writeHeld();
  // Whether the sealed pieces may outgrow the memory bound and go to the
  // spill file, which may fail.
  bool mayNeedSpill() const;
  // The most that the sealed parts closed so far can take.
  int64_t mostSealedBytes() const;
  // Sets room aside in the spill file for every part; false where it
  // cannot. A spill file that cannot be made gives the holding up.
  bool reserveSpill();
  void giveUpHolding(const basq::CError& e);
  // The item's figures that its first part's header carries: the part
  // count, where the block hashes begin, the parts' payload sizes.
  void setItemFigures(CDataItemHeader& header) const;
  void patchFirstPartHeader();

  basq::PC<CBackupParams> m_params;
  basq::P<IBackupStorage> m_storage;
  basq::P<CPieceWorkers> m_workers;
  int32_t m_blockSize = 0;
  basq::String m_folderRevisionID;
  basq::String m_baseDataItemID;
  basq::String m_expectedDataItemID;
  basq::TBuffer<unsigned char> m_nameHash;
  basq::P<CDiffDataAnalyzer> m_analyzer;
  basq::P<CDataItemDiffDataWriter> m_diffWriter;
  // The plain bytes' buffer of a part sealed, for the next part to fill:
  // one part's room, which a fresh buffer would take as well, without its
  // page faults.
  struct SpareRoom {
    std::mutex mutex;
    basq::TBuffer<unsigned char> room;
  };
  std::shared_ptr<SpareRoom> m_spareRoom = std::make_shared<SpareRoom>();
  // A part's stored bytes, made again for each part.
  basq::TBuffer<unsigned char> m_partFileBytes;
  basq::TBuffer<unsigned char> m_partBytes;
  basq::P<basq::CBufferStream> m_partBuffer;
  basq::CDataOutStream m_partOut;
  int64_t m_partSizeLimit = 0;
  bool m_finishing = false;
  // A holding creator's: parts wait here, in order, for the upload's slot.
  bool m_holding = false;
  bool m_heldGaveUp = false;
  bool m_abandoned = false;
  bool m_finishReturned = false;
  int64_t m_maxHeldBytes = 0;
  int64_t m_heldBytes = 0;
  std::vector<std::shared_ptr<ClosedPart>> m_heldParts;
  basq::TPathImpl<basq::CWindowsPathTraits> m_spillFolder;
  std::unique_ptr<basq::CNamelessTempFile> m_spill;
  bool m_done = false;
  int64_t m_blockHashesStored = 0;
  int32_t m_firstPartWithBlockHashes = -1;
  int32_t m_currPartNum = 0;
  int32_t m_partCount = -1;
  int64_t m_payloadOffset = 0;
  int64_t m_currPartPayloadSize = 0;
  int64_t m_currPartNonBasePayloadSize = 0;
  basq::TBuffer<unsigned char> m_headBytes;
  basq::P<IOperation> m_beginUploadOp;
  // -2 until the storage gives the announced upload its slot; an item the
  // storage already holds never gets one (m_itemExists).
  int64_t m_uploadSlotID = -2;
  bool m_itemExists = false;
  bool m_failed = false;
  bool m_commitsLeftToCaller = false;
  std::shared_ptr<PartOutcome> m_outcome = std::make_shared<PartOutcome>();
  // The plain bytes of the pieces closed so far.
  int64_t m_closedPlainBytes = 0;
  CDataItemID m_dataItemID;
  basq::TArray<int64_t> m_partPayloadSizes;
};

class CDataItemBlockHashDownloader : public basq::CBase {
 public:
  CDataItemBlockHashDownloader(IReadOnlyBackupStorage* storage, const basq::String& dataItemID);
  CDataItemBlockHashDownloader(IReadOnlyBackupStorage* storage, basq::CDataInStream& state);

  // One step: the head's header, a part's header or a part's block hashes.
  void work();
  bool isFinished() const { return m_step == 4; }
  // Complete once finished; none before the head's header was read.
  basq::P<CDataItemBlockHashes> getHashes() const { return m_hashes; }
  void storeState(basq::CDataOutStream& out) const;
  basq::P<IReadOnlyBackupStorage> getStorage() const { return m_storage; }

 private:
  // The pending download's bytes, or none while it has not finished.
  basq::P<basq::TBuffer<unsigned char>> finishDownload();
  void readHeader(const basq::TBuffer<unsigned char>& bytes, CDataItemHeader& header);

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::String m_dataItemID;
  CDataItemHeader m_headHeader;
  CDataItemHeader m_currPartHeader;
  int32_t m_currPartNum = 0;
  basq::P<IOperation> m_pendingDownload;
  uint8_t m_step = 1;
  basq::P<CDataItemBlockHashes> m_hashes;
};

}  // namespace strx
