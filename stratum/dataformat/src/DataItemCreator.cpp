/*
 * Turns the diffed pieces of a stream into numbered parts, has each sealed into an envelope, on a
 * worker if there are any, and hands them to the storage in closing order. Part 0 is kept back and
 * uploaded last as the head, since its header carries figures known only at the end. A creator is
 * polled with doInit for an upload slot, fed through blockDiffed and ended with finish; a holding
 * creator takes its pieces first, keeps the sealed parts, and is announced once its ID is known.
 * CDataItemBlockHashDownloader collects the block hashes from stored parts, step by step.
 */
#include "strx/DataItemCreator.h"

#include <algorithm>
#include <memory>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "strx/CompressEncrypt.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;
using basq::TBuffer;

namespace {

// Beside a part's bytes, the heads of its entries: a few bytes a block.
int64_t contentSlack(int64_t bytes) { return (int64_t(64) << 10) + bytes / 64; }

void writeBytes(basq::CDataOutStream& out, const TBuffer<unsigned char>& b) {
  out.writeInt32(static_cast<int32_t>(b.getUsed()));
  if (!b.isEmpty()) out.write(b.getData(), static_cast<int64_t>(b.getUsed()));
}

// The block digest type that token 3 of a data item ID names.
P<reliq::IDigestType> blockDigestTypeOf(const String& dataItemID) {
  int64_t size = 0;
  int32_t blockSize = 0;
  P<reliq::IDigestType> blockType, fullType, nameType;
  TBuffer<unsigned char> fullDigest, nameHash;
  CDataItemID(dataItemID).extractFields(size, blockSize, blockType, fullType, fullDigest, nameType, nameHash);
  return blockType;
}

void readBytes(basq::CDataInStream& in, TBuffer<unsigned char>& b, const char* what) {
  const int32_t n = readCheckedCount(in, 1, what);
  b.setUsed(static_cast<size_t>(n));
  if (n > 0) in.read(b.getData(), n);
}

}  // namespace

CDataItemCreator::CDataItemCreator(Unannounced, IBackupStorage* storage, const CBackupPath& path,
                                   const String& streamName, int64_t size, const String& folderRevisionID,
                                   const String& baseDataItemID, const CBackupParams* params, CPieceWorkers* workers)
    : m_params(params),
      m_storage(storage),
      m_workers(workers),
      m_blockSize(params->calcBlockSize(size)),
      m_folderRevisionID(folderRevisionID),
      m_baseDataItemID(baseDataItemID),
      m_partBuffer(new basq::CBufferStream(&m_partBytes)),
      m_partOut(m_partBuffer.get()),
      m_partSizeLimit(params->getPartFinishUncompressedDataSize()) {
  m_analyzer = new CDiffDataAnalyzer(m_blockSize, params->getBlockDigestType().get(),
                                     params->getFullDigestType().get(), nullptr);
  m_diffWriter = new CDataItemDiffDataWriter(params);
  // New data: the first part holds the stream's bytes up to the part's
  // limit, and a little for its entries' heads.
  if (baseDataItemID.isEmpty() && size > 0)
    m_diffWriter->reserveContent(static_cast<size_t>(std::min(size, m_partSizeLimit) + contentSlack(size)));
  CDataItemID::calcNameHash(m_nameHash, path.getName(), streamName, params->getNameDigestType().get());
}

// For a stream whose full digest is known beforehand: the ID can be built and announced at once,
// so the storage may answer that it has the item before a piece is diffed.
CDataItemCreator::CDataItemCreator(IBackupStorage* storage, const CBackupPath& path, const String& streamName,
                                   int32_t blockSize, const TBuffer<unsigned char>& fullDigest, int64_t size,
                                   const String& folderRevisionID, const String& baseDataItemID,
                                   const CBackupParams* params, CPieceWorkers* workers)
    : CDataItemCreator(Unannounced{}, storage, path, streamName, size, folderRevisionID, baseDataItemID, params,
                       workers) {
  m_expectedDataItemID = CDataItemID(size, blockSize, params->getBlockDigestType().get(),
                                     params->getFullDigestType().get(), fullDigest,
                                     params->getNameDigestType().get(), m_nameHash)
                             .toString();
  announce();
}

P<CDataItemCreator> CDataItemCreator::holding(IBackupStorage* storage, const CBackupPath& path,
                                              const String& streamName, int64_t size, const String& folderRevisionID,
                                              const String& baseDataItemID, const CBackupParams* params,
                                              CPieceWorkers* workers, int64_t maxHeldBytes,
                                              const basq::TPathImpl<basq::CWindowsPathTraits>& spillFolder) {
  P<CDataItemCreator> c(new CDataItemCreator(Unannounced{}, storage, path, streamName, size, folderRevisionID,
                                             baseDataItemID, params, workers));
  // With m_holding set, blockDiffed and finish work without an upload slot, and commitPart sets
  // parts aside instead of uploading them. The storage hears of the item only through
  // announceHeld.
  c->m_holding = true;
  c->m_maxHeldBytes = maxHeldBytes;
  c->m_spillFolder = spillFolder;
  return c;
}

// Restores what storeState wrote, so the reads must keep its order exactly.
CDataItemCreator::CDataItemCreator(IBackupStorage* storage, const CBackupParams* params, basq::CDataInStream& in,
                                   CPieceWorkers* workers)
    : m_params(params),
      m_storage(storage),
      m_workers(workers),
      m_partBuffer(new basq::CBufferStream(&m_partBytes)),
      m_partOut(m_partBuffer.get()) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid data item creator state version.", CStreamFormatError::unsupportedVersion);
  m_folderRevisionID = in.readString();
  m_baseDataItemID = in.readString();
  m_expectedDataItemID = in.readString();
  readBytes(in, m_nameHash, "data item creator name hash");
  m_blockSize = in.readInt32();
  if (m_blockSize < 1) throw CStreamFormatError("Invalid data item creator state.", CStreamFormatError::invalidContent);
  m_analyzer = new CDiffDataAnalyzer(m_blockSize, params->getBlockDigestType().get(),
                                     params->getFullDigestType().get(), nullptr);
  m_analyzer->loadState(in);
  m_diffWriter = new CDataItemDiffDataWriter(params, in);
  readBytes(in, m_partBytes, "data item creator part buffer");
  // Puts the write position behind the restored bytes, so that new output continues them instead
  // of overwriting them from the start.
  m_partOut.seek(static_cast<int64_t>(m_partBytes.getUsed()));
  m_partSizeLimit = in.readInt64();
  m_finishing = in.readBool();
  m_done = in.readBool();
  m_blockHashesStored = in.readInt64();
  m_firstPartWithBlockHashes = in.readInt32();
  m_currPartNum = in.readInt32();
  m_partCount = in.readInt32();
  m_payloadOffset = in.readInt64();
  m_currPartPayloadSize = in.readInt64();
  m_currPartNonBasePayloadSize = in.readInt64();
  readBytes(in, m_headBytes, "data item creator head");
  m_uploadSlotID = in.readInt64();
  m_dataItemID = CDataItemID(in.readString());
  const int32_t n = readCheckedCount(in, 8, "data item creator part sizes");
  m_partPayloadSizes.clear();
  for (int32_t i = 0; i < n; ++i) m_partPayloadSizes.add(in.readInt64());
  if (m_partSizeLimit < 1 || m_blockHashesStored < 0 || m_currPartNum < 0 || m_payloadOffset < 0)
    throw CStreamFormatError("Invalid data item creator state.", CStreamFormatError::invalidContent);
  // The answer to an announcement does not outlive the process that made
  // it: a creator stored without a slot announces again, and the storage
  // answers as before.
  if (m_uploadSlotID == -2) announce();
}

void CDataItemCreator::announce() {
  m_beginUploadOp = m_storage->beginDataItemUpload(m_expectedDataItemID, m_baseDataItemID, m_folderRevisionID);
}

// The ID of a holding creator comes from its data, so it exists only after the last part has
// closed. The answer is then collected by polling doInit, as for any other creator.
void CDataItemCreator::announceHeld() {
  if (!holdsAll() || m_beginUploadOp)
    throw basq::CBadStateError("CDataItemCreator: announceHeld needs a finished holding creator with every part.");
  m_expectedDataItemID = m_dataItemID.toString();
  announce();
}

// Polled until it stops returning initPending. A slot of 1 or more means upload, -1 means the
// storage already holds the item, and other values or a missing result are errors. In the -1 case
// m_uploadSlotID stays -2 and m_itemExists carries the answer.
CDataItemCreator::InitResult CDataItemCreator::doInit() {
  // 20 ms for the announcement's answer, so the driving thread is not held.
  if (m_uploadSlotID == -2 && !m_itemExists && m_beginUploadOp && m_beginUploadOp->waitFinished(20)) {
    P<basq::IBase> result = m_beginUploadOp->getResult();
    P<basq::TSimpleType<int64_t>> slot = basq::dynamicCast<basq::TSimpleType<int64_t>>(result);
    if (!slot) {
      if (result) throw basq::CCastError("IBase", "TSimpleType<int64_t>");
      throw basq::CError("Internal error: the storage gave no upload slot for a data item.", String(), -1);
    }
    m_beginUploadOp = nullptr;
    if (slot->get() == -1) {
      m_dataItemID = CDataItemID(m_expectedDataItemID);
      m_itemExists = true;
      m_heldParts.clear();
      m_spill.reset();
    } else if (slot->get() < 1) {
      throw basq::CError(String("Internal error: invalid upload slot ID ") + basq::toString(slot->get()), String(), -1);
    } else {
      // Set before writeHeldParts, which commits at once when there are no workers and needs the
      // slot for headers and uploads.
      m_uploadSlotID = slot->get();
      if (m_holding) writeHeldParts();
    }
  }
  if (m_itemExists) return initItemExists;
  return m_uploadSlotID != -2 ? initReady : initPending;
}

// Takes one piece of the new stream, its bytes possibly split over data1 and data2. A null
// oldBlock marks new data and becomes an oldStart of -1 for addPiece.
void CDataItemCreator::blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                                   const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                                   const CBackupDataInfo* oldInfo) {
  if (m_uploadSlotID == -2 && !m_holding)
    throw basq::CBadStateError("CDataItemCreator: blockDiffed called before init was done.");
  if (size < 0 || size > INT32_MAX)
    throw basq::CInvalidArgError("CDataItemCreator::blockDiffed", "a piece must fit a diff entry");
  // The analyzer sees the piece even after holding was given up; only the writing of parts stops.
  m_analyzer->blockDiffed(newStart, size, data1, len1, data2, len2, oldBlock, oldInfo);
  if (m_heldGaveUp) return;
  addPiece(size, data1, len1, data2, len2, oldBlock, oldBlock ? oldBlock->getStart() : -1);
}

// A piece found in the base item is written as a length and an offset, without bytes. For a
// 4096-byte piece from offset 8192, m_currPartPayloadSize grows by 4096 and
// m_currPartNonBasePayloadSize by nothing. The limit is tested after adding, so a part can exceed
// it by up to one piece.
void CDataItemCreator::addPiece(int64_t size, const unsigned char* data1, int32_t len1, const unsigned char* data2,
                                int32_t len2, const CBackupDataBlockInfo* oldBlock, int64_t oldStart) {
  const int32_t length = static_cast<int32_t>(size);
  if (oldBlock || oldStart >= 0) {
    m_diffWriter->addOldEntry(length, oldStart);
  } else {
    m_diffWriter->addNewEntry(length, data1, len1, data2, len2);
    m_currPartNonBasePayloadSize += size;
  }
  m_currPartPayloadSize += size;
  if (m_diffWriter->getDataSize() >= m_partSizeLimit) finishPart();
}

// Closes the remaining parts, which take the block hashes as well as the leftover entries, until
// one is marked last.
void CDataItemCreator::finish() {
  if (m_uploadSlotID == -2 && !m_holding)
    throw basq::CBadStateError("CDataItemCreator: finish called before init was done.");
  if (!m_finishing) {
    // Comes before finishPart reads the hashes and the full digest. m_finishing is stored with the
    // state, so a restored creator does not finish the analyzer twice.
    m_analyzer->finish();
    m_finishing = true;
  }
  while (!m_done && !m_heldGaveUp) finishPart();
  // The stream is recorded as stored once this returns, so every part must
  // be, unless the caller records it behind them. Whether a holding creator
  // that may spill holds every part is known once they are committed, or
  // sooner once the spill file has room for all of them.
  if (m_workers && (!m_commitsLeftToCaller || (m_holding && mayNeedSpill() && !reserveSpill())))
    m_workers->commitAll();
  m_finishReturned = true;
  // commitPart only records failures when commits are left to the caller; one that is known by now
  // is thrown here.
  if (m_commitsLeftToCaller && m_outcome->failure) std::rethrow_exception(m_outcome->failure);
}

// An upper bound on the envelopes of all parts closed so far: 16 MiB of plain bytes in 2 parts
// give 17 MiB and 8 KiB.
int64_t CDataItemCreator::mostSealedBytes() const {
  // An envelope is its compressed part and a header; a part that does not
  // compress grows by a little. Chosen: a sixteenth and 4 KiB a part are far above what
  // deflate's stored blocks, the cipher's padding and the envelope's header add.
  return m_closedPlainBytes + m_closedPlainBytes / 16 + int64_t(m_currPartNum) * 4096;
}

bool CDataItemCreator::mayNeedSpill() const { return mostSealedBytes() > m_maxHeldBytes; }

// True means finish need not wait to learn whether the parts are held: the question is settled, or
// the file has room for the upper bound. False makes finish run all commits and find out.
bool CDataItemCreator::reserveSpill() {
  if (m_heldGaveUp || m_itemExists) return true;
  try {
    if (!m_spill) m_spill = std::make_unique<basq::CNamelessTempFile>(m_spillFolder);
  } catch (const basq::CError& e) {
    giveUpHolding(e);
    return true;
  }
  try {
    return m_spill->reserve(mostSealedBytes());
  } catch (const basq::CError&) {
    // No room for the most they can take; what they do take may still fit.
    return false;
  }
}

void CDataItemCreator::giveUpHolding(const basq::CError& e) {
  // Once finish has answered that every part is held, the caller has moved
  // on: the item fails instead (writeHeldParts).
  basq::logWarning(e, m_finishReturned
                          ? u"Cannot keep the sealed parts of a large stream aside; its item fails in this run."
                          : u"Cannot keep the sealed parts of a large stream aside; it is read again.");
  // Ends the loop in finish and stops blockDiffed from adding entries. The item needs all its
  // parts, so the ones already held go too.
  m_heldGaveUp = true;
  m_heldParts = {};
  m_spill.reset();
}

// Parts still being sealed are not called back; commitPart drops them when their turn comes.
void CDataItemCreator::abandon() {
  m_abandoned = true;
  m_heldParts = {};
  m_spill.reset();
}

// What a part's commit needs, fixed when the part is closed.
struct CDataItemCreator::ClosedPart {
  CDataItemHeader header;
  int32_t number = 0;
  int64_t payloadOffset = 0;
  // The block hashes from firstHash up to, but not including, firstHash + hashCount are stored
  // behind this part's envelope; a count of 0 means none.
  int64_t firstHash = 0;
  int64_t hashCount = 0;
  bool last = false;
  // Emptied by the seal once the envelope has been made from it.
  basq::TBuffer<unsigned char> plain;
  basq::TBuffer<unsigned char> envelope;
  // A held envelope in the spill file instead: where it starts, or -1.
  int64_t spillOffset = -1;
  // Kept apart because the envelope buffer is released once its bytes are in the file.
  size_t spillSize = 0;
  // A held envelope in memory takes its room among the pieces in flight.
  CPieceWorkers::Charge charge;
};

// Fixes the figures of the current part in a ClosedPart before the counters move on, because its
// commit can run after later pieces have been added. Called when the size limit is reached and,
// during finish, until a part is marked last.
void CDataItemCreator::finishPart() {
  // One size per part, also 0 for a part with block hashes alone, so the index is the part number.
  m_partPayloadSizes.add(m_currPartPayloadSize);
  auto part = std::make_shared<ClosedPart>();
  CDataItemHeader& header = part->header;
  header.setPartCount(-1);
  header.setFirstPartWithBlockHashes(m_firstPartWithBlockHashes);
  header.setBlockHashesStartOffset(-1);
  header.setPayloadOffset(m_payloadOffset);
  header.setPayloadSize(m_currPartPayloadSize);
  header.setNonBasePayloadSize(m_currPartNonBasePayloadSize);
  header.setBaseDataItemID(m_baseDataItemID);
  part->number = m_currPartNum;
  part->payloadOffset = m_payloadOffset;

  if (m_finishing) {
    const CDataItemBlockHashes& hashes = *m_analyzer->getBlockHashes();
    const int64_t total = hashes.getBlockCount();
    if (m_blockHashesStored < total) {
      const int64_t entrySize = hashes.getBlockEntrySize();
      // With a limit of 1000, 940 bytes of entries and 20-byte hashes, 3 fit. At 990 bytes none
      // fit, and the hashes start in the next part.
      int64_t fitting = (m_partSizeLimit - m_diffWriter->getDataSize()) / entrySize;
      // A part without entries always takes one, or finishing never ends.
      if (fitting < 1 && m_diffWriter->getDataSize() == 0) fitting = 1;
      if (fitting >= 1) {
        part->firstHash = m_blockHashesStored;
        part->hashCount = std::min(fitting, total - m_blockHashesStored);
        m_blockHashesStored += part->hashCount;
        if (m_firstPartWithBlockHashes == -1) m_firstPartWithBlockHashes = m_currPartNum;
        header.setFirstPartWithBlockHashes(m_firstPartWithBlockHashes);
      }
    }
    // All hashes are assigned, so this part is the last. Of 5 hashes with room for 3 a part, one
    // part takes 0 to 2 and the next takes 3 and 4 and ends the item. With no hashes to assign
    // this holds at once, and m_firstPartWithBlockHashes stays -1.
    if (m_blockHashesStored == total) {
      m_partCount = m_currPartNum + 1;
      header.setPartCount(m_partCount);
      part->last = true;
    }
  }
  if (part->last) {
    // The full digest is final only after the analyzer's finish, so the ID is built here, before
    // the commit of the last part sends it.
    m_dataItemID = CDataItemID(m_analyzer->getTotalDataSize(), m_analyzer->getBlockSize(),
                               m_analyzer->getBlockDigestType().get(), m_analyzer->getFullDigestType().get(),
                               m_analyzer->getFullDigestData(), m_params->getNameDigestType().get(), m_nameHash);
    m_done = true;
  }

  {
    basq::TBuffer<unsigned char> room;
    {
      std::lock_guard lock(m_spareRoom->mutex);
      room.swap(m_spareRoom->room);
    }
    m_diffWriter->takeContent(part->plain, std::move(room), part->last);
  }
  m_closedPlainBytes += static_cast<int64_t>(part->plain.getUsed());
  // The fields describe the next part from here on; the commit must take this part's figures from
  // the ClosedPart.
  ++m_currPartNum;
  m_payloadOffset += m_currPartPayloadSize;
  m_currPartPayloadSize = 0;
  m_currPartNonBasePayloadSize = 0;

  // The envelope may be made on a worker; the part is assembled and stored
  // here, in the order the parts were closed.
  m_params->refreshCryptStuff();
  basq::PC<CBackupParams> params = m_params;
  // Keeps the creator alive until the commit has run.
  basq::P<CDataItemCreator> self(this);
  std::shared_ptr<SpareRoom> spare = m_spareRoom;
  // Can run beside this thread, so it is given only the closed part, the parameters and the shared
  // spare room, not the creator.
  auto seal = [part, params, spare] {
    sealEnvelope(params.get(), part->plain, part->envelope, true);
    TBuffer<unsigned char> plain;
    plain.swap(part->plain);
    std::lock_guard lock(spare->mutex);
    if (plain.getAllocated() > spare->room.getAllocated()) spare->room.swap(plain);
  };
  auto commit = [part, self](std::exception_ptr error) {
    --self->m_outcome->uncommitted;
    self->commitPart(part, error);
  };
  // The plain bytes and their envelope are held at once.
  const int64_t bytes = 2 * static_cast<int64_t>(part->plain.getUsed());
  if (m_workers) {
    ++m_outcome->uncommitted;
    m_workers->submit(bytes, seal, commit, [part] { return static_cast<int64_t>(part->envelope.getUsed()); });
  } else {
    seal();
    commit(nullptr);
  }
}

// Holds in memory while the total fits, otherwise in the spill file. With a maximum of 100, 80
// held and a part of 30, that part is spilled, yet a following one of 15 still goes to memory.
// m_heldParts keeps the closing order for both kinds.
void CDataItemCreator::holdPart(const std::shared_ptr<ClosedPart>& part) {
  if (m_heldGaveUp) return;
  const size_t size = part->envelope.getUsed();
  if (m_heldBytes + static_cast<int64_t>(size) <= m_maxHeldBytes) {
    m_heldBytes += static_cast<int64_t>(size);
    if (m_workers) part->charge = m_workers->charge(static_cast<int64_t>(size));
    m_heldParts.push_back(part);
    return;
  }
  try {
    if (!m_spill) m_spill = std::make_unique<basq::CNamelessTempFile>(m_spillFolder);
    part->spillOffset = m_spill->append(part->envelope.getData(), size);
    part->spillSize = size;
    part->envelope = TBuffer<unsigned char>();
    m_heldParts.push_back(part);
  } catch (const basq::CError& e) {
    giveUpHolding(e);
  }
}

// In the order they closed, behind whatever the run committed before and
// the pieces still being sealed, which are held when their turn comes.
void CDataItemCreator::writeHeldParts() {
  if (!m_workers) {
    writeHeld();
    return;
  }
  basq::P<CDataItemCreator> self(this);
  ++m_outcome->uncommitted;
  // A job with nothing to seal: its commit only waits its turn, so the error argument has nothing
  // to report.
  m_workers->submit(0, {}, [self](std::exception_ptr) {
    --self->m_outcome->uncommitted;
    self->writeHeld();
  });
  if (!m_commitsLeftToCaller) m_workers->commitAll();
}

// The storage's queue takes them no faster than it delivers them, as between
// the run's steps: else a large stream's pieces, read back from the spill
// file at once, would all wait there in memory.
void CDataItemCreator::writeHeld() {
  // Cleared first, or commitPart would hold the parts again.
  m_holding = false;
  std::vector<std::shared_ptr<ClosedPart>> held;
  held.swap(m_heldParts);
  if (m_heldGaveUp)
    keepFailure(
        std::make_exception_ptr(basq::CError(u"Cannot keep the sealed pieces of a large stream aside.", String(), -1)));
  for (std::shared_ptr<ClosedPart>& part : held) {
    while (m_storage->needsToWork()) m_storage->work();
    commitPart(part, nullptr);
    part.reset();
  }
  // Only after the loop, since commitPart reads spilled envelopes from this file.
  m_spill.reset();
}

void CDataItemCreator::keepFailure(std::exception_ptr error) {
  m_failed = true;
  if (!m_outcome->failure) m_outcome->failure = std::move(error);
}

// Lays out a part as header, envelope and block hashes, then uploads it, or keeps it as
// m_headBytes if it is part 0. Relies on running in closing order, because the last part's commit
// completes the head that the first one left.
void CDataItemCreator::commitPart(const std::shared_ptr<ClosedPart>& closed, std::exception_ptr error) {
  // After a lost part the item cannot complete; its later parts go nowhere,
  // as those of an item the storage holds or its caller dropped.
  if (m_failed || m_abandoned || (m_itemExists && m_holding)) return;
  try {
    // Inside the try, so a failed seal is kept like a failed commit.
    if (error) std::rethrow_exception(error);
    if (m_holding) {
      holdPart(closed);
      return;
    }
    ClosedPart& part = *closed;
    const bool spilled = part.spillOffset >= 0;
    const size_t envelopeSize = spilled ? part.spillSize : part.envelope.getUsed();
    // A first part that is also the last knows its item's figures: its header
    // is laid out whole here, not patched in a copy of the part below.
    const bool wholeHead = part.number == 0 && part.last;
    TBuffer<unsigned char>& bytes = m_partFileBytes;
    bytes.clear();
    // 1024: a header's worst case without its payload sizes (a reservation only).
    bytes.reserve(envelopeSize + 1024 + (wholeHead ? 8 * m_partPayloadSizes.size() : 0) +
                  static_cast<size_t>(part.hashCount * m_analyzer->getBlockHashes()->getBlockEntrySize()));
    basq::CBufferStream stream(&bytes);
    basq::CDataOutStream out(stream);
    CDataItemHeader& header = part.header;
    // The slot number doubles as the item's unique number, which the downloader passes back when
    // it asks for a part.
    header.setItemUniqueNum(static_cast<uint64_t>(m_uploadSlotID));
    if (wholeHead) setItemFigures(header);
    header.store(out);
    if (spilled) {
      // Read back straight to its place behind the header.
      const size_t at = bytes.getUsed();
      // Grows the buffer without going through the stream, hence the seek after the read to put
      // the write position at the new end.
      bytes.setUsedForOverwrite(at + envelopeSize);
      m_spill->readAt(part.spillOffset, bytes.getData() + at, envelopeSize);
      out.seek(static_cast<int64_t>(at + envelopeSize));
      part.spillOffset = -1;
    } else {
      out.write(part.envelope.getData(), static_cast<int64_t>(envelopeSize));
    }
    part.envelope = TBuffer<unsigned char>();
    part.charge.release();
    if (part.hashCount > 0) {
      header.setBlockHashesStartOffset(static_cast<int32_t>(out.getPosition()));
      m_analyzer->getBlockHashes()->storePartial(out, static_cast<int32_t>(part.firstHash),
                                                 static_cast<int32_t>(part.hashCount));
    }
    if (part.hashCount > 0 || part.last) {
      const int64_t end = out.getPosition();
      out.seek(0);
      // Written over the first version now that the hash offset is set. It must have the same
      // length, or it would run into the envelope.
      header.store(out);
      out.seek(end);
    }
    out.flush();
    // Part 0 waits, since its header still lacks the part count and sizes of the item when later
    // parts follow.
    if (part.number != 0) {
      m_storage->uploadDataItemPart(m_uploadSlotID, m_expectedDataItemID, part.number, part.payloadOffset,
                                    bytes.getData(), static_cast<int>(bytes.getUsed()));
    } else {
      m_headBytes = std::move(bytes);
    }
    if (part.last) {
      if (!wholeHead) patchFirstPartHeader();
      m_storage->setUploadSyncPoint(String());
      m_storage->uploadDataItemHead(m_uploadSlotID, m_expectedDataItemID, m_dataItemID.toString(), m_folderRevisionID,
                                    m_baseDataItemID, m_headBytes.getData(), static_cast<int>(m_headBytes.getUsed()));
    }
  } catch (...) {
    keepFailure(std::current_exception());
    if (!m_commitsLeftToCaller) throw;
  }
}

void CDataItemCreator::setItemFigures(CDataItemHeader& header) const {
  header.setPartCount(m_partCount);
  header.setFirstPartWithBlockHashes(m_firstPartWithBlockHashes);
  header.getPartPayloadSizes() = m_partPayloadSizes;
}

// Parses the head's provisional header, adds the item's figures and puts the new header in front
// of the unchanged rest.
void CDataItemCreator::patchFirstPartHeader() {
  CDataItemHeader header;
  int64_t oldLength = 0;
  {
    basq::CBufferStream stream(&m_headBytes);
    basq::CDataInStream in(stream);
    header.load(in, true);
    oldLength = in.getPosition();
  }
  setItemFigures(header);
  TBuffer<unsigned char> newHeader;
  {
    basq::CBufferStream stream(&newHeader);
    basq::CDataOutStream out(stream);
    header.store(out);
  }
  // The hashes sit behind the header, so their offset moves with its growth: if the header goes
  // from 100 to 124 bytes, 5000 becomes 5024. The header is then stored again and must keep its
  // new length.
  if (header.getBlockHashesStartOffset() != -1) {
    const int64_t growth = static_cast<int64_t>(newHeader.getUsed()) - oldLength;
    header.setBlockHashesStartOffset(static_cast<int32_t>(header.getBlockHashesStartOffset() + growth));
    newHeader.clear();
    basq::CBufferStream stream(&newHeader);
    basq::CDataOutStream out(stream);
    header.store(out);
  }
  TBuffer<unsigned char> head(newHeader);
  head.append(m_headBytes.getData() + oldLength, m_headBytes.getUsed() - static_cast<size_t>(oldLength));
  m_headBytes = std::move(head);
}

// Field order and version must match the restoring constructor. Parts closed but not yet committed
// are not among the fields written.
void CDataItemCreator::storeState(basq::CDataOutStream& out) const {
  // Its held parts live in no state: a holding creator's stream is read again.
  if (m_holding) throw basq::CBadStateError("CDataItemCreator: a holding creator is not stored.");
  out.writeUInt8(1);
  out.writeString(m_folderRevisionID);
  out.writeString(m_baseDataItemID);
  out.writeString(m_expectedDataItemID);
  writeBytes(out, m_nameHash);
  out.writeInt32(m_blockSize);
  m_analyzer->storeState(out);
  m_diffWriter->storeState(out);
  writeBytes(out, m_partBytes);
  out.writeInt64(m_partSizeLimit);
  out.writeBool(m_finishing);
  out.writeBool(m_done);
  out.writeInt64(m_blockHashesStored);
  out.writeInt32(m_firstPartWithBlockHashes);
  out.writeInt32(m_currPartNum);
  out.writeInt32(m_partCount);
  out.writeInt64(m_payloadOffset);
  out.writeInt64(m_currPartPayloadSize);
  out.writeInt64(m_currPartNonBasePayloadSize);
  writeBytes(out, m_headBytes);
  out.writeInt64(m_uploadSlotID);
  out.writeString(m_dataItemID.toString());
  out.writeInt32(static_cast<int32_t>(m_partPayloadSizes.size()));
  for (int64_t s : m_partPayloadSizes) out.writeInt64(s);
}

// The block hash downloader.

CDataItemBlockHashDownloader::CDataItemBlockHashDownloader(IReadOnlyBackupStorage* storage, const String& dataItemID)
    : m_storage(storage), m_dataItemID(dataItemID) {}

// Takes back what storeState wrote. A download in progress is not part of the state; work asks for
// it again, as m_step only advances once the data has been taken in.
CDataItemBlockHashDownloader::CDataItemBlockHashDownloader(IReadOnlyBackupStorage* storage, basq::CDataInStream& in)
    : m_storage(storage) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid data item block hash downloader state version.",
                             CStreamFormatError::unsupportedVersion);
  m_dataItemID = in.readString();
  m_headHeader.load(in, true);
  m_currPartHeader.load(in, true);
  m_currPartNum = in.readInt32();
  m_step = in.readUInt8();
  if (m_step < 1 || m_step > 4) throw basq::CError("Invalid data item block hash downloader state.", String(), -1);
  if (in.readBool()) {
    m_hashes = new CDataItemBlockHashes(blockDigestTypeOf(m_dataItemID).get());
    m_hashes->load(in);
  }
}

// Null means the answer has not come within the wait, and m_pendingDownload stays for the next
// call. A missing or empty result is thrown as an error instead.
P<TBuffer<unsigned char>> CDataItemBlockHashDownloader::finishDownload() {
  // 50 ms a step, so the driving thread is not held.
  if (!m_pendingDownload->waitFinished(50)) return nullptr;
  P<basq::IBase> result = m_pendingDownload->getResult();
  m_pendingDownload = nullptr;
  P<TBuffer<unsigned char>> bytes = basq::dynamicCast<TBuffer<unsigned char>>(result);
  if (result && !bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
  if (!bytes || bytes->isEmpty()) {
    basq::CError e(String("Cannot load block hashes from data item. Not found: data item '") + m_dataItemID +
                       "' part " + basq::toString(m_currPartNum),
                   String(), -1);
    basq::logError(e);
    throw e;
  }
  return bytes;
}

void CDataItemBlockHashDownloader::readHeader(const TBuffer<unsigned char>& bytes, CDataItemHeader& header) {
  try {
    // The stream takes a pointer to a buffer it may change, and bytes is const.
    TBuffer<unsigned char> copy(bytes);
    basq::CBufferStream stream(&copy);
    basq::CDataInStream in(stream);
    header.load(in, false);
  } catch (const basq::CError& e) {
    basq::logError(e,
                   String("Error parsing data item header (data item '") + m_dataItemID + "' part " +
                       basq::toString(m_currPartNum),
                   "downloading data item block hashes");
    throw;
  }
}

// Each call takes at most one step: 1 reads the head's header, 2 the header of a further part, 3
// that part's hashes, and 4 is done. An item of 5 parts with hashes from part 3 on runs 1, 2, 3,
// 2, 3, 4. A step whose download is pending returns and is entered again.
void CDataItemBlockHashDownloader::work() {
  switch (m_step) {
    case 1: {
      // A header is read from the first 2048 bytes of its file: one read holds the fields and part sizes.
      if (!m_pendingDownload) m_pendingDownload = m_storage->downloadDataItemHead(m_dataItemID, 0, 2048);
      m_currPartNum = 0;
      P<TBuffer<unsigned char>> bytes = finishDownload();
      if (!bytes) return;
      readHeader(*bytes, m_headHeader);
      // Made before the next step is chosen, so an item without block hashes ends with an empty
      // list, not a null one.
      m_hashes = new CDataItemBlockHashes(blockDigestTypeOf(m_dataItemID).get());
      m_currPartNum = m_headHeader.getFirstPartWithBlockHashes();
      if (m_currPartNum == 0) {
        // Part 0 is the head, whose header is already here, so step 2 is skipped.
        m_currPartHeader = m_headHeader;
        m_step = 3;
      } else if (m_currPartNum < 0) {
        // An item without block hashes (empty content).
        m_step = 4;
      } else {
        m_step = 2;
      }
      return;
    }
    case 2: {
      if (!m_pendingDownload)
        m_pendingDownload = m_storage->downloadDataItemPart(
            m_dataItemID, static_cast<int64_t>(m_headHeader.getItemUniqueNum()), m_currPartNum, 0, 2048);
      P<TBuffer<unsigned char>> bytes = finishDownload();
      if (!bytes) return;
      readHeader(*bytes, m_currPartHeader);
      m_step = 3;
      return;
    }
    // commitPart writes the hashes as the last thing in a part's file, so the read starts at their
    // offset and gives -1 in place of a length.
    case 3: {
      if (!m_pendingDownload)
        m_pendingDownload =
            m_currPartNum == 0
                ? m_storage->downloadDataItemHead(m_dataItemID, m_headHeader.getBlockHashesStartOffset(), -1)
                : m_storage->downloadDataItemPart(m_dataItemID,
                                                  static_cast<int64_t>(m_currPartHeader.getItemUniqueNum()),
                                                  m_currPartNum, m_currPartHeader.getBlockHashesStartOffset(), -1);
      P<TBuffer<unsigned char>> bytes = finishDownload();
      if (!bytes) return;
      try {
        basq::CBufferStream stream(bytes.get());
        basq::CDataInStream in(stream);
        // Parts are appended in ascending order, so an entry's index stays the block's number in
        // the item.
        m_hashes->loadAppend(in);
      } catch (const basq::CError& e) {
        basq::logError(e, String("Error parsing block hashes (data item '") + m_dataItemID + "' part " +
                              basq::toString(m_currPartNum),
                       "downloading data item block hashes");
        throw;
      }
      // From the first part with hashes on, every part has some, because finishPart puts at least
      // one in a part without entries. So the walk simply goes on to the next number and ends at
      // the part count.
      ++m_currPartNum;
      m_step = m_currPartNum < m_headHeader.getPartCount() ? 2 : 4;
      return;
    }
    default:
      return;
  }
}

void CDataItemBlockHashDownloader::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_dataItemID);
  m_headHeader.store(out);
  m_currPartHeader.store(out);
  out.writeInt32(m_currPartNum);
  out.writeUInt8(m_step);
  out.writeBool(m_hashes != nullptr);
  if (m_hashes) m_hashes->store(out);
}

}  // namespace strx
