/*
 * Takes folder entries in name order, gathers them in a writer and uploads them as numbered index
 * parts. An entry call checks the order, seals the current part if it is already full, adds the
 * entry and then remembers its name for the next check. Calling finish() sends what is left as the
 * last part, which carries the folder's total data size. A creator can be stored between calls and
 * rebuilt from that state, going on with the same part number and last name.
 */
#include "strx/FolderIndexCreator.h"

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/NameOrder.h"

namespace strx {

namespace {
constexpr uint8_t kStateVersion = 2;
}

CFolderIndexCreator::CFolderIndexCreator(IBackupStorage* storage, const basq::String& folderRevisionID,
                                         const CBackupParams* params, FolderIndexFileType type,
                                         int64_t totalFolderDataSize, CPieceWorkers* workers)
    : m_storage(storage),
      m_workers(workers),
      m_params(params),
      m_folderRevisionID(folderRevisionID),
      m_type(type),
      m_totalFolderDataSize(totalFolderDataSize),
      m_writer(new CFolderIndexWriter(params)) {}

// Storage, parameters and workers are not part of the state and must be passed in again. The reads
// must follow the write order of storeState(), since the fields carry no tags.
CFolderIndexCreator::CFolderIndexCreator(IBackupStorage* storage, const CBackupParams* params,
                                         basq::CDataInStream& state, CPieceWorkers* workers)
    : m_storage(storage), m_workers(workers), m_params(params) {
  if (state.readUInt8() != kStateVersion)
    throw CStreamFormatError("Invalid folder index creator state data version", CStreamFormatError::unsupportedVersion);
  m_folderRevisionID = state.readString();
  m_lastEntryName = state.readString();
  m_finished = state.readBool();
  m_currPartNum = state.readInt32();
  m_type = static_cast<FolderIndexFileType>(state.readUInt8());
  m_totalFolderDataSize = state.readInt64();
  // The writer reads its own state from the same stream, so this has to come after the creator's
  // fields.
  m_writer = new CFolderIndexWriter(params, state);
}

void CFolderIndexCreator::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(kStateVersion);
  out.writeString(m_folderRevisionID);
  out.writeString(m_lastEntryName);
  out.writeBool(m_finished);
  out.writeInt32(m_currPartNum);
  out.writeUInt8(static_cast<uint8_t>(m_type));
  out.writeInt64(m_totalFolderDataSize);
  m_writer->storeState(out);
}

// An equal name passes: after "b", another "b" is accepted while "a" throws.
void CFolderIndexCreator::checkOrder(const basq::String& name) const {
  // Code-point order is the byte order of the names' UTF-8 forms, the order
  // of stored indexes, and the order in which the folder's changes come.
  if (compareNamesInCodePointOrder(name, m_lastEntryName) < 0)
    throw basq::CError("Internal error: folder index entries must be written in alphabetical order.");
}

// Runs before an entry is added, so a part can end above the limit by its last entry. With a limit
// of 1000 and 990 held, an entry of 50 still joins and makes 1040; the next call seals that part
// first. Since an entry follows the seal, finish() then has data for the last part.
void CFolderIndexCreator::finishPartIfFull() {
  if (m_writer->getTotalDataSize() >= m_params->getPartFinishUncompressedDataSize()) finishPart(false);
}

void CFolderIndexCreator::addEntry(const basq::String& name, bool changed, int64_t nodeID,
                                   const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data,
                                   int32_t dataCount) {
  checkOrder(name);
  finishPartIfFull();
  m_writer->addEntry(name, changed, nodeID, metaInfo, data, dataCount);
  m_lastEntryName = name;
}

void CFolderIndexCreator::addEntryWithKnownHardLink(const basq::String& name, bool changed, int64_t nodeID,
                                                    const CFolderIndexMetaInfo& metaInfo,
                                                    const CFolderIndexData* data, int32_t dataCount,
                                                    const CBackupPath& hardLinkedObjectPath) {
  // Refused ahead of finishPartIfFull(), so a bad call does not seal a part.
  if (nodeID == -1)
    throw basq::CError("INTERNAL ERROR: CFolderIndexCreator::addEntryWithKnownHardLink called with nodeID==-1",
                       basq::String(), -1, basq::CProps{{"entryName", name}});
  checkOrder(name);
  finishPartIfFull();
  m_writer->addEntryWithKnownHardLink(name, changed, nodeID, metaInfo, data, dataCount, hardLinkedObjectPath);
  m_lastEntryName = name;
}

void CFolderIndexCreator::markAsDeleted(const basq::String& name) {
  checkOrder(name);
  finishPartIfFull();
  m_writer->markAsDeleted(name);
  m_lastEntryName = name;
}

void CFolderIndexCreator::finishPart(bool last) {
  if (m_workers) {
    if (last && m_currPartNum > 0) m_storage->setUploadSyncPoint(basq::String());
    // The callback holds copies of the name, number, size and type, because the counter moves on
    // and the writer is cleared right after the submit. Parts other than the last pass -1 as the
    // size.
    submitSealedPart(*m_workers, *m_writer,
                     [storage = m_storage, name = m_folderRevisionID, number = m_currPartNum, last,
                      size = last ? m_totalFolderDataSize : -1, type = m_type](const void* bytes, int length) {
                       storage->uploadFolderIndexPart(name, number, bytes, length, last, size, type);
                     },
                     last);
    ++m_currPartNum;
    m_writer->clear();
    return;
  }
  basq::TBuffer<unsigned char> bytes;
  basq::CBufferStream stream(&bytes);
  basq::CDataOutStream out(stream);
  m_writer->store(out);
  if (last && m_currPartNum > 0) m_storage->setUploadSyncPoint(basq::String());
  m_storage->uploadFolderIndexPart(m_folderRevisionID, m_currPartNum, bytes.getData(),
                                   static_cast<int>(bytes.getUsed()), last, last ? m_totalFolderDataSize : -1, m_type);
  // Only after the upload returned: a failed upload can be tried again.
  ++m_currPartNum;
  m_writer->clear();
}

// m_finished is set after finishPart() returns, so an exception leaves it false and the call can
// be repeated; once it is true, further calls do nothing.
void CFolderIndexCreator::finish() {
  if (m_finished) return;
  if (m_writer->getTotalDataSize() == 0) {
    if (m_currPartNum != 0)
      throw basq::CError(
          "Internal error in folder index creator: no data in writer at finish, but current part is not the first.");
    // With no entries at all, a full index is still sent as one empty last part, while the other
    // types upload nothing.
    if (m_type != folderIndexFileTypeFull) {
      m_finished = true;
      return;
    }
  }
  finishPart(true);
  m_finished = true;
}

}  // namespace strx
