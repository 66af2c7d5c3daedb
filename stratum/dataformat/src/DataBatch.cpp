/*
 * Packs many small pieces of stream data into batches, each made of numbered parts, and reads them
 * back. CDataBatchCreator adds entries through CDataBatchWriter, closes a part when it is large
 * enough and uploads it, directly or through workers. Each entry is addressed by its batch ID and
 * its offset in the part's content. CDataBatchDataExtracter takes such an address, downloads the
 * batch if needed, and uses CDataBatchReader to read the entry. Its readers are shared between
 * threads under one mutex, which is released while a batch is downloaded and decoded.
 */
#include "strx/DataBatch.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "basq/Error.h"
#include "strx/CompressEncrypt.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;

void CDataBatchHeader::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(m_entryCount);
  out.writeInt64(m_totalDataSize);
}

// The members are set only after both values pass the check, so a bad header leaves the old one in
// place.
void CDataBatchHeader::load(basq::CDataInStream& in) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Internal error: unknown data batch header version.",
                             CStreamFormatError::unsupportedVersion);
  int32_t count = in.readInt32();
  int64_t total = in.readInt64();
  if (count < 0 || total < 0)
    throw CStreamFormatError("Invalid data batch header.", CStreamFormatError::invalidContent);
  m_entryCount = count;
  m_totalDataSize = total;
}

CDataBatchWriter::CDataBatchWriter(const CBackupParams* params, basq::CDataInStream& state)
    : CWriterBase(params, state) {
  m_header.load(state);
}

// Writes file name, stream ID and data length; the data itself must follow immediately, since
// next() reads exactly that sequence. The header is updated here, so both forms of addData() count
// alike: after entries of 10 and 20 bytes it holds 2 entries and 30 bytes.
void CDataBatchWriter::addEntryHead(const String& fileName, const String& streamID, size_t dataSize) {
  basq::CDataOutStream& out = getContentStream();
  out.writeString(fileName);
  out.writeString(streamID);
  out.writeInt32(static_cast<int32_t>(dataSize));
  m_header.setEntryCount(m_header.getEntryCount() + 1);
  m_header.setTotalDataSize(m_header.getTotalDataSize() + static_cast<int64_t>(dataSize));
}

void CDataBatchWriter::addData(const String& fileName, const String& streamID,
                               const basq::TBuffer<unsigned char>& data) {
  addEntryHead(fileName, streamID, data.getUsed());
  getContentStream().write(data.getData(), static_cast<int64_t>(data.getUsed()));
}

void CDataBatchWriter::addData(const String& fileName, const String& streamID,
                               basq::PC<basq::TBuffer<unsigned char>> data) {
  // Chosen: data below a page is copied, where holding its buffer would
  // cost more than the copy.
  constexpr size_t kLeastShared = 4096;
  if (data->getUsed() < kLeastShared) {
    addData(fileName, streamID, *data);
    return;
  }
  // The head has to be in the content before the shared buffer is appended, as the reader expects
  // the data right behind the length.
  addEntryHead(fileName, streamID, data->getUsed());
  appendShared(std::move(data));
}

// Makes the writer ready for the next part. Content and header are reset together, or the counts
// would no longer describe the content.
void CDataBatchWriter::clear() {
  clearContent();
  m_header = CDataBatchHeader();
}

void CDataBatchWriter::storeHead(basq::CDataOutStream& out) const { m_header.store(out); }

void CDataBatchWriter::storeState(basq::CDataOutStream& out) const {
  CWriterBase::storeState(out);
  m_header.store(out);
}

// The batch header comes first in the file, ahead of what the base class loads.
void CDataBatchReader::load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) {
  m_header.load(in);
  CReaderBase::load(in, keyCache);
}

// Returns false at the end of the content. The current entry is replaced only when the new one has
// been read completely.
bool CDataBatchReader::next() {
  basq::CDataInStream& in = getContentStream();
  if (in.isEndOfStream()) return false;
  String fileName = in.readString();
  String streamID = in.readString();
  int32_t n = readCheckedCount(in, 1, "data batch entry");
  // A new buffer for each entry: one handed out by getCurrDataShared() may still be in use and
  // must not be overwritten.
  basq::P<basq::TBuffer<unsigned char>> data(new basq::TBuffer<unsigned char>());
  data->setUsedForOverwrite(static_cast<size_t>(n));
  in.read(data->getData(), n);
  m_currData = data;
  m_currFilename = fileName;
  m_currStreamID = streamID;
  return true;
}

// The offset must be the start of an entry; next() would otherwise take data bytes for a string
// length.
void CDataBatchReader::seek(int64_t offset) { getContentStream().seek(offset); }

CDataBatchCreator::CDataBatchCreator(IBackupStorage* storage, const CBackupParams* params, const String& batchName,
                                     CPieceWorkers* workers)
    : m_params(params),
      m_storage(storage),
      m_workers(workers),
      m_batchName(batchName),
      m_writer(new CDataBatchWriter(params)) {}

// The writer reads its part of the state in the initializer list, before the fields below, which
// is why storeState() writes the writer first.
CDataBatchCreator::CDataBatchCreator(IBackupStorage* storage, const CBackupParams* params,
                                     basq::CDataInStream* state, CPieceWorkers* workers)
    : m_params(params), m_storage(storage), m_workers(workers), m_writer(new CDataBatchWriter(params, *state)) {
  if (state->readUInt8() != 1)
    throw CStreamFormatError("Invalid data batch creator state version", CStreamFormatError::unsupportedVersion);
  m_batchName = state->readString();
  m_finished = state->readBool();
  m_partNum = state->readInt32();
}

void CDataBatchCreator::addData(const String& fileName, const String& streamID,
                                const basq::TBuffer<unsigned char>& data, CDataBatchID* batchID, int32_t* offset) {
  add(fileName, streamID, data, batchID, offset);
}

void CDataBatchCreator::addData(const String& fileName, const String& streamID,
                                basq::PC<basq::TBuffer<unsigned char>> data, CDataBatchID* batchID, int32_t* offset) {
  add(fileName, streamID, std::move(data), batchID, offset);
}

// Shared by both forms of addData(). Forwarding the data picks the matching overload of the
// writer, so a shared buffer can be appended without copying it.
template <typename Data>
void CDataBatchCreator::add(const String& fileName, const String& streamID, Data&& data, CDataBatchID* batchID,
                            int32_t* offset) {
  if (m_finished) throw basq::CError("Internal error: CDataBatchCreator already finished.", String(), -1);
  // The entry's position in the part's content, where a reader seeks to.
  // A part closes as soon as its content reaches the part size, so the
  // offset stays within 32 bits.
  if (offset) *offset = m_writer->getTotalDataSize();
  m_writer->addData(fileName, streamID, std::forward<Data>(data));
  // Must come before closePart(), which moves m_partNum on to the next part.
  if (batchID) *batchID = CDataBatchID(m_batchName, m_partNum);
  // Checked after adding, so an entry is never split and a part may exceed the limit. With a limit
  // of 100, totals of 60 and then 120 close the part after the second entry.
  if (m_writer->getTotalDataSize() >= m_params->getPartFinishUncompressedDataSize()) closePart();
}

void CDataBatchCreator::closePart(bool last) {
  // Without workers the part is built in memory and uploaded before the method returns.
  if (!m_workers) {
    basq::TBuffer<unsigned char> bytes;
    {
      P<basq::CBufferStream> stream(new basq::CBufferStream(&bytes));
      basq::CDataOutStream out(stream.get());
      m_writer->store(out);
      out.flush();
    }
    m_storage->uploadDataBatch(m_batchName, m_partNum, bytes.getData(), static_cast<int>(bytes.getUsed()));
    // Counted up only after the upload, so a failed upload does not use up the number.
    ++m_partNum;
    m_writer->clear();
    return;
  }
  // The envelope is made on a worker. The batch's streams are recorded
  // before it is stored, so a batch that cannot be stored breaks the
  // workers instead of failing one item.
  const int32_t number = m_partNum++;
  submitSealedPart(*m_workers, *m_writer,
                   [storage = m_storage, name = m_batchName, number](const void* bytes, int length) {
                     storage->uploadDataBatch(name, number, bytes, length);
                   },
                   last);
  m_writer->clear();
}

// Closes the last part if it holds data; with no data nothing is uploaded. A second call does
// nothing, and adding data afterwards is an error.
void CDataBatchCreator::finish() {
  if (m_finished) return;
  if (m_writer->getTotalDataSize() > 0) closePart(true);
  m_finished = true;
}

// Closes the current part early but leaves the creator open; later entries go into the next part.
void CDataBatchCreator::closeOpenPart() {
  if (!m_finished && m_writer->getTotalDataSize() > 0) closePart();
}

void CDataBatchCreator::storeState(basq::CDataOutStream& out) const {
  m_writer->storeState(out);
  out.writeUInt8(1);
  out.writeString(m_batchName);
  out.writeBool(m_finished);
  out.writeInt32(m_partNum);
}

// The cache always has room for at least one reader, even if zero or a negative number is asked
// for.
CDataBatchDataExtracter::CDataBatchDataExtracter(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                                 int32_t maxCachedReaders)
    : m_storage(storage),
      m_keyCache(keyCache),
      m_readers(static_cast<size_t>(maxCachedReaders < 1 ? 1 : maxCachedReaders)),
      m_maxCachedReaders(maxCachedReaders) {}

// Returns the reader from the cache, from a held batch, or by opening it. The caller must hold the
// lock, which may be released and taken again in between, so anything looked up earlier has to be
// looked up anew. A negative wait has no limit; null means that the time ran out.
P<CDataBatchReader> CDataBatchDataExtracter::getReader(const String& batchID, int32_t waitMillis,
                                                      std::unique_lock<std::mutex>& lock) {
  // Set once, so being woken for other batches does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMillis, 0));
  for (;;) {
    if (P<CDataBatchReader>* cached = m_readers.get(batchID)) return *cached;
    auto held = m_held.find(batchID);
    if (held != m_held.end() && held->second.reader) return held->second.reader;
    std::shared_ptr<Opening>& slot = m_opening[batchID];
    if (!slot) slot = std::make_shared<Opening>();
    // An own reference: another thread may erase the map entry while this one waits, which would
    // leave the slot reference dangling.
    const std::shared_ptr<Opening> opening = slot;
    if (!opening->busy) return openReader(batchID, opening, waitMillis, lock);
    // Another thread brings it in.
    if (waitMillis < 0) {
      m_changed.wait(lock);
    } else if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The reader may have arrived just as the wait timed out.
      if (P<CDataBatchReader>* cached = m_readers.get(batchID)) return *cached;
      return nullptr;
    }
  }
}

// Downloads and decodes the batch without the lock, so other threads can go on using other
// batches. The lock is held on entry and again on every way out, including by exception.
P<CDataBatchReader> CDataBatchDataExtracter::openReader(const String& batchID, const std::shared_ptr<Opening>& opening,
                                                       int32_t waitMillis, std::unique_lock<std::mutex>& lock) {
  // Keeps other threads from opening the same batch while the lock is released.
  opening->busy = true;
  P<IOperation> download = opening->download;
  P<CDataBatchReader> reader;
  lock.unlock();
  try {
    // A download left over from an earlier call that timed out is continued instead of started
    // again.
    if (!download) download = m_storage->downloadDataBatch(batchID);
    if (download->waitFinished(waitMillis)) {
      P<basq::IBase> result = download->getResult();
      // No result: the storage finds no batch of that name, which a
      // folder index names.
      if (!result)
        throw basq::CFileCorruptedError("the storage's index has no row of it (the index is damaged, or the batch "
                                        "was lost)",
                                        {{"dataBatchID", batchID}});
      auto* bytes = dynamic_cast<basq::TBuffer<unsigned char>*>(result.get());
      if (!bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
      reader = new CDataBatchReader();
      // Only read, and held by the result while the reader decodes it.
      P<basq::CBufferStream> stream(new basq::CBufferStream(bytes));
      basq::CDataInStream in(stream.get());
      reader->load(in, m_keyCache.get());
      // Kept readers hold their content only.
      reader->releaseScratch();
    }
  } catch (...) {
    // The lock is needed again to change the shared maps, and the caller expects to hold it.
    // Waiting threads wake up, find no opening and try for themselves.
    lock.lock();
    // The next call starts again.
    m_opening.erase(batchID);
    m_changed.notify_all();
    throw;
  }
  lock.lock();
  if (reader) {
    m_readers.add(batchID, reader);
    m_opening.erase(batchID);
  } else {
    // Still downloading: the next call waits for the same download.
    opening->download = download;
    opening->busy = false;
  }
  // Needed in both cases: waiters either find the finished reader or take over the download.
  m_changed.notify_all();
  return reader;
}

// The reader's position and current entry are shared, so the lock must stay held until the caller
// has taken what it needs. Null means that the wait ran out.
P<CDataBatchReader> CDataBatchDataExtracter::readEntry(const String& batchID, int64_t offset, int32_t waitMillis,
                                                      std::unique_lock<std::mutex>& lock) {
  P<CDataBatchReader> reader = getReader(batchID, waitMillis, lock);
  if (!reader) return nullptr;
  if (offset < 0) throw basq::CError("Internal error: invalid data batch offset.", String(), -1);
  reader->seek(offset);
  // An offset at the very end of the content finds no entry, which is an error here and not a
  // normal end.
  if (!reader->next()) throw basq::CError("Internal error: invalid data batch offset.", String(), -1);
  return reader;
}

// The returned pointer belongs to the reader. It stops being usable once that reader moves to
// another entry, so treat it as good only until the next call on this object. Use
// getSharedDataFromBatch() to keep the data longer.
const basq::TBuffer<unsigned char>* CDataBatchDataExtracter::getDataFromBatch(const String& batchID, int64_t offset,
                                                                              int32_t waitMillis, String* fileName,
                                                                              String* streamID) {
  std::unique_lock lock(m_mutex);
  P<CDataBatchReader> reader = readEntry(batchID, offset, waitMillis, lock);
  if (!reader) return nullptr;
  if (fileName) *fileName = reader->getCurrFilename();
  if (streamID) *streamID = reader->getCurrStreamID();
  // Keeps the reader alive for the returned pointer, even if the cache drops it.
  m_lastReader = reader;
  return &reader->getCurrData();
}

basq::PC<basq::TBuffer<unsigned char>> CDataBatchDataExtracter::getSharedDataFromBatch(const String& batchID,
                                                                                      int64_t offset,
                                                                                      int32_t waitMillis,
                                                                                      String* fileName,
                                                                                      String* streamID) {
  std::unique_lock lock(m_mutex);
  P<CDataBatchReader> reader = readEntry(batchID, offset, waitMillis, lock);
  if (!reader) return nullptr;
  if (fileName) *fileName = reader->getCurrFilename();
  if (streamID) *streamID = reader->getCurrStreamID();
  // The caller shares ownership of the buffer, and next() allocates a new one for each entry, so
  // later reads do not affect it.
  return reader->getCurrDataShared();
}

// Loads a batch ahead of use and keeps its reader until unhold() has been called as often as
// hold(). The result is a size for the caller's accounting: 1000 bytes in 3 entries give 1000 + 3
// * 64 = 1192. It is 0 if the reader was already held, so the same batch is not counted twice, or
// if nothing could be loaded.
int64_t CDataBatchDataExtracter::hold(const String& batchID) {
  std::unique_lock lock(m_mutex);
  Held& held = m_held[batchID];
  // Counted before loading, so an unhold() during the download is noticed. A failed load stays
  // counted as well and needs its unhold().
  ++held.count;
  if (held.reader) return 0;
  try {
    P<CDataBatchReader> reader = getReader(batchID, -1, lock);
    // Released meanwhile: nothing is kept.
    auto it = m_held.find(batchID);
    if (it == m_held.end() || !reader) return 0;
    it->second.reader = reader;
    return reader->getHeader().getTotalDataSize() + int64_t(reader->getHeader().getEntryCount()) * 64;
  } catch (const basq::CError&) {
    // Its readers fail it, each in its own words.
    return 0;
  }
}

// Gives back one hold and drops the entry with the last one. A batch that is not held is ignored.
void CDataBatchDataExtracter::unhold(const String& batchID) {
  std::unique_lock lock(m_mutex);
  auto it = m_held.find(batchID);
  if (it == m_held.end() || --it->second.count > 0) return;
  // Read ahead and never read: the cache keeps it like any other.
  if (it->second.reader && !m_readers.get(batchID)) m_readers.add(batchID, it->second.reader);
  m_held.erase(it);
}

// Lists the entries of a batch from its start, with the offsets that the methods reading single
// entries accept. This moves the shared reader, so a pointer from getDataFromBatch() into the same
// batch is no longer good afterwards.
std::vector<CDataBatchDataExtracter::Entry> CDataBatchDataExtracter::listEntries(const String& batchID) {
  std::unique_lock lock(m_mutex);
  P<CDataBatchReader> reader = getReader(batchID, -1, lock);
  // Only a storage whose unbounded wait gives up leaves it out.
  if (!reader) throw basq::CError("The data batch '" + batchID + "' did not come in.", String(), -1);
  std::vector<Entry> entries;
  reader->seek(0);
  for (;;) {
    // Taken before next(), which moves past the entry; the offset has to point at its head.
    const int64_t offset = reader->getDataPosition();
    if (!reader->next()) break;
    entries.push_back({offset, reader->getCurrFilename(), reader->getCurrStreamID()});
  }
  return entries;
}

}  // namespace strx
