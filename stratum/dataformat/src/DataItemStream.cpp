#include "strx/DataItemStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/DummyOperation.h"

namespace strx {

using basq::P;
using basq::String;

P<IOperation> COperationCache::get(const String& key) {
  P<IOperation>* op = m_cache.get(key);
  if (!op) return nullptr;
  try {
    (*op)->waitFinished(0);
  } catch (const basq::CError&) {
    m_cache.remove(key);
    return nullptr;
  }
  return *op;
}

void COpenedDataItemPart::open(reliq::CPasswordKeyCache* keys) {
  if (!m_bytes) {
    m_entries.rewind();
    return;
  }
  basq::CBufferStream stream(m_bytes.get());
  basq::CDataInStream in(stream);
  m_header.load(in, true);
  m_entries.load(in, keys);
  // A part read ahead waits with only its content held, not three copies.
  m_entries.releaseScratch();
  m_bytes = nullptr;
}

// A part downloaded and opened on a thread of the read-ahead; its reader
// waits on it as on any download.
class CDataItemReadAheadOp : public basq::CBase, public virtual IOperation {
 public:
  CDataItemReadAheadOp(const String& dataItemID, int64_t itemUniqueNum, int32_t partNum, int64_t charge)
      : dataItemID(dataItemID), itemUniqueNum(itemUniqueNum), partNum(partNum), charge(charge) {}

  bool waitFinished(int timeoutMillis) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMillis < 0)
      m_done.wait(lock, [&] { return m_finished; });
    else if (!m_done.wait_for(lock, std::chrono::milliseconds(timeoutMillis), [&] { return m_finished; }))
      return false;
    if (m_error) std::rethrow_exception(m_error);
    return true;
  }
  P<basq::IBase> getResult() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_result;
  }
  void finish(const P<basq::IBase>& result, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_error = error;
    m_finished = true;
    m_done.notify_all();
  }

  const String dataItemID;
  const int64_t itemUniqueNum;
  const int32_t partNum;
  // Under the read-ahead's mutex: the bytes it counts in the bound until
  // it is released, and whether it is still wanted.
  int64_t charge;
  bool cancelled = false;
  bool running = false;

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  P<basq::IBase> m_result;
  std::exception_ptr m_error;
};

CDataItemReadAhead::CDataItemReadAhead(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys, int threads,
                                       int64_t maxBytes)
    : m_storage(storage), m_keys(keys), m_maxBytes(maxBytes) {
  for (int i = 0; i < std::max(threads, 1); ++i) m_threads.emplace_back([this] { work(); });
}

CDataItemReadAhead::~CDataItemReadAhead() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    for (const P<CDataItemReadAheadOp>& op : m_queue) op->finish(nullptr, nullptr);
    m_queue.clear();
  }
  m_wake.notify_all();
  for (std::thread& t : m_threads) t.join();
}

int64_t CDataItemReadAhead::getHeldBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_heldBytes;
}

P<CDataItemReadAheadOp> CDataItemReadAhead::start(const String& dataItemID, int64_t itemUniqueNum, int32_t partNum,
                                                  int64_t payloadSize) {
  // The stored bytes and the opened content are each about the payload.
  // Chosen: 4 KiB over, so that an empty part still counts against the bound.
  const int64_t charge = 2 * std::max<int64_t>(payloadSize, 0) + 4096;
  std::lock_guard<std::mutex> lock(m_mutex);
  // One part always fits, or a bound below a part's size would read none.
  if (m_stopping || (m_heldBytes > 0 && m_heldBytes + charge > m_maxBytes)) return nullptr;
  P<CDataItemReadAheadOp> op(new CDataItemReadAheadOp(dataItemID, itemUniqueNum, partNum, charge));
  m_heldBytes += charge;
  m_queue.push_back(op);
  m_wake.notify_one();
  return op;
}

void CDataItemReadAhead::settle(CDataItemReadAheadOp* op, bool cancel) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_heldBytes -= op->charge;
  op->charge = 0;
  if (!cancel || op->running || op->cancelled) return;
  op->cancelled = true;
  auto it = std::find(m_queue.begin(), m_queue.end(), op);
  if (it != m_queue.end()) m_queue.erase(it);
}

void CDataItemReadAhead::work() {
  for (;;) {
    P<CDataItemReadAheadOp> op;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) return;
      op = m_queue.front();
      m_queue.pop_front();
      op->running = true;
    }
    P<basq::IBase> result;
    std::exception_ptr error;
    try {
      P<IOperation> download = m_storage->downloadDataItemPart(op->dataItemID, op->itemUniqueNum, op->partNum, 0, -1);
      download->waitFinished(-1);
      P<basq::IBase> got = download->getResult();
      P<basq::TBuffer<unsigned char>> bytes = basq::dynamicCast<basq::TBuffer<unsigned char>>(got);
      if (got && !bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
      // A missing part stays a null result: its reader tells that it is gone.
      if (bytes) {
        P<COpenedDataItemPart> part(new COpenedDataItemPart(bytes.get()));
        part->open(m_keys.get());
        result = part;
      }
    } catch (...) {
      error = std::current_exception();
    }
    op->finish(result, error);
  }
}

namespace {

String partKey(const String& dataItemID, int64_t itemUniqueNum, int32_t partNum) {
  return String("P") + dataItemID + "-" + basq::toHexString(itemUniqueNum) + "-" + basq::toHexString(partNum);
}

}  // namespace

CDataItemDownloader::CDataItemDownloader(IReadOnlyBackupStorage* storage, CDataItemReadAhead* readAhead)
    : m_storage(storage), m_readAhead(readAhead) {}

CDataItemDownloader::~CDataItemDownloader() {
  for (auto& [key, op] : m_ahead) m_readAhead->settle(op.get(), true);
}

P<IOperation> CDataItemDownloader::downloadDataItemHead(const String& dataItemID) {
  const String key = String("H") + dataItemID;
  if (P<IOperation> op = m_cache.get(key)) return op;
  P<IOperation> op = m_storage->downloadDataItemHead(dataItemID, 0, -1);
  m_cache.add(key, op.get());
  return op;
}

P<IOperation> CDataItemDownloader::downloadDataItemPart(const String& dataItemID, int64_t itemUniqueNum,
                                                        int32_t partNum) {
  const String key = partKey(dataItemID, itemUniqueNum, partNum);
  if (P<IOperation> op = m_cache.get(key)) return op;
  auto ahead = m_ahead.find(key);
  if (ahead != m_ahead.end()) {
    P<CDataItemReadAheadOp> op = ahead->second;
    m_ahead.erase(ahead);
    m_readAhead->settle(op.get(), false);
    return op;
  }
  P<IOperation> op = m_storage->downloadDataItemPart(dataItemID, itemUniqueNum, partNum, 0, -1);
  m_cache.add(key, op.get());
  return op;
}

void CDataItemDownloader::readAhead(const String& dataItemID, int64_t itemUniqueNum, int32_t partNum,
                                    int64_t payloadSize) {
  if (!m_readAhead || partNum < 1) return;
  const String key = partKey(dataItemID, itemUniqueNum, partNum);
  if (m_ahead.count(key) || m_cache.get(key)) return;
  if (P<CDataItemReadAheadOp> op = m_readAhead->start(dataItemID, itemUniqueNum, partNum, payloadSize))
    m_ahead.emplace(key, op);
}

namespace {

[[noreturn]] void throwInternal(const char* message) { throw basq::CError(String(message), String(), -1); }

[[noreturn]] void throwCorruptedItem(const String& dataItemID, const String& what) {
  basq::CProps props;
  props.set("dataItemID", dataItemID);
  throw basq::CFileCorruptedError(String("Corrupted data item '") + dataItemID + "': " + what, props);
}

}  // namespace

CDataItemStream::CDataItemStream(const String& dataItemID, CDataItemDownloader* downloader,
                                 reliq::CPasswordKeyCache* keys)
    : m_dataItemID(dataItemID), m_downloader(downloader), m_keys(keys) {}

CDataItemStream::CDataItemStream(const String& dataItemID, CDataItemDownloader* downloader,
                                 reliq::CPasswordKeyCache* keys, const CDataItemStream* derived)
    : CDataItemStream(dataItemID, downloader, keys) {
  m_chainIDs = derived->m_chainIDs;
  m_depth = derived->m_depth + 1;
}

void CDataItemStream::seek(int64_t position) {
  if (position == m_position) return;
  m_position = position;
  initiateSeek();
}

void CDataItemStream::initiateSeek() {
  m_hitEndOfStream = false;
  m_seekStep = m_headLoaded ? 2 : 1;
}

int32_t CDataItemStream::readSomeData(void* dest, int32_t maxLength, int32_t waitMillis) {
  const unsigned char* data = nullptr;
  const int32_t got = readInPlace(&data, maxLength, waitMillis);
  if (got > 0) std::memcpy(dest, data, static_cast<size_t>(got));
  return got;
}

int32_t CDataItemStream::readInPlace(const unsigned char** data, int32_t maxLength, int32_t waitMillis) {
  if (maxLength <= 0 || !prepareChunk(waitMillis) || m_hitEndOfStream) return 0;
  const int64_t d = m_position - m_entryStart;
  const int64_t n = m_entryLength - d;
  if (n <= 0 || d < 0) return 0;
  const int32_t length = static_cast<int32_t>(std::min<int64_t>(maxLength, n));
  int32_t got = 0;
  if (m_entryType == diffTypeOld) {
    if (!m_baseStream) throwInternal("Internal error: found a base chunk in an item without a base item.");
    got = m_baseStream->readInPlace(data, length, waitMillis);
    if (got < length && m_baseStream->hasHitEndOfStream())
      throwInternal("Internal error: base stream of data item does not contain enough data.");
  } else {
    *data = m_currPart->getEntries().getEntryNewData() + d;
    got = length;
  }
  m_position += got;
  return got;
}

bool CDataItemStream::prepareChunk(int32_t waitMillis) {
  // Seek steps run on while none waits for a download: one step per call
  // would make every seek in a chain of n bases cost n * n calls.
  for (int round = 0; round < 2; ++round) {
    while (m_seekStep != 5) {
      const int32_t step = m_seekStep;
      handleSeek(waitMillis);
      if (m_seekStep == step || m_hitEndOfStream) return false;
    }
    // Sequential reading moves to the next entry without a search.
    if (m_position == m_entryStart + m_entryLength && m_currPart && m_currPart->getEntries().nextEntry())
      initChunkInfo();
    if (m_position >= m_entryStart && m_position < m_entryStart + m_entryLength) {
      if (m_entryType == diffTypeOld && m_baseStream) {
        const int64_t basePosition = m_entryOldStart + (m_position - m_entryStart);
        if (m_baseStream->getPosition() != basePosition) m_baseStream->seek(basePosition);
      }
      return true;
    }
    initiateSeek();
  }
  return false;
}

void CDataItemStream::handleSeek(int32_t waitMillis) {
  switch (m_seekStep) {
    case 1: handleSeek_DownloadHead(waitMillis); break;
    case 2: handleSeek_FindPart(); break;
    case 3: handleSeek_DownloadPart(waitMillis); break;
    case 4: handleSeek_FindPositionInPart(); break;
    default: break;
  }
}

bool CDataItemStream::takeDownload(int32_t waitMillis, const char* what) {
  if (!m_pendingDownload->waitFinished(waitMillis)) return false;
  P<basq::IBase> result = m_pendingDownload->getResult();
  m_pendingDownload = nullptr;
  P<COpenedDataItemPart> opened = basq::dynamicCast<COpenedDataItemPart>(result);
  P<basq::TBuffer<unsigned char>> bytes = opened ? nullptr : basq::dynamicCast<basq::TBuffer<unsigned char>>(result);
  if (result && !opened && !bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
  // A head or a part that the item's head lists must be there; reading it
  // as empty content would hand out a wrong file.
  if (!opened && !bytes)
    throwCorruptedItem(m_dataItemID, String(what) +
                                         " not found: the storage's index has no row of it (the index is damaged, or "
                                         "the file was lost)");
  m_currPart = opened ? opened : P<COpenedDataItemPart>(new COpenedDataItemPart(bytes.get()));
  m_currPartFresh = opened != nullptr;
  return true;
}

void CDataItemStream::handleSeek_DownloadHead(int32_t waitMillis) {
  if (!m_pendingDownload) m_pendingDownload = m_downloader->downloadDataItemHead(m_dataItemID);
  if (!takeDownload(waitMillis, "head")) return;
  m_currPartNum = 0;
  initCurrPart();
  readAheadAfter(0);
  m_seekStep = 2;
}

void CDataItemStream::handleSeek_FindPart() {
  int64_t total = 0;
  int32_t part = -1;
  for (size_t i = 0; i < m_partPayloadSizes.size(); ++i) {
    total += m_partPayloadSizes[i];
    if (total > m_position) {
      part = static_cast<int32_t>(i);
      break;
    }
  }
  if (part < 0) {
    m_hitEndOfStream = true;
    m_seekStep = 5;
    return;
  }
  if (part == m_currPartNum && m_currPart) {
    m_seekStep = 4;
    return;
  }
  m_currPartNum = part;
  m_seekStep = 3;
}

void CDataItemStream::handleSeek_DownloadPart(int32_t waitMillis) {
  if (!m_pendingDownload)
    m_pendingDownload = m_currPartNum == 0
                            ? m_downloader->downloadDataItemHead(m_dataItemID)
                            : m_downloader->downloadDataItemPart(m_dataItemID, m_itemUniqueNum, m_currPartNum);
  if (!takeDownload(waitMillis, m_currPartNum == 0 ? "head" : "part")) return;
  initCurrPart();
  readAheadAfter(m_currPartNum);
  m_seekStep = 4;
}

void CDataItemStream::handleSeek_FindPositionInPart() {
  if (m_position < m_entryStart) initDiffReader();
  // A part whose payload begins behind the position (its header and the
  // head's size list disagree) would send the stream round in a circle.
  if (m_position < m_entryStart) throwInternal("Internal error: CDataItemStream position not in expected range");
  while (m_entryStart + m_entryLength <= m_position) {
    if (!m_currPart->getEntries().nextEntry())
      throwInternal("Internal error: CDataItemStream position not in expected range");
    initChunkInfo();
  }
  m_seekStep = 5;
}

void CDataItemStream::initChunkInfo() {
  m_entryStart += m_entryLength;
  const CDataItemDiffDataReader& entries = m_currPart->getEntries();
  m_entryLength = entries.getEntryLength();
  m_entryType = entries.getEntryType();
  m_entryOldStart = entries.getEntryOldStart();
}

void CDataItemStream::initCurrPart() {
  m_entryType = diffTypeNone;
  m_entryStart = 0;
  m_entryLength = 0;
  m_entryOldStart = -1;
  if (!m_currPart) return;
  initDiffReader();
  if (m_currPartNum == 0 && !m_headLoaded) {
    const CDataItemHeader& header = m_currPart->getHeader();
    m_partPayloadSizes = header.getPartPayloadSizes();
    for (int64_t size : m_partPayloadSizes)
      if (size < 0) throwCorruptedItem(m_dataItemID, "negative part payload size");
    m_baseDataItemID = header.getBaseDataItemID();
    if (!m_baseDataItemID.isEmpty()) createBaseStream();
    m_itemUniqueNum = static_cast<int64_t>(header.getItemUniqueNum());
    m_headLoaded = true;
  }
}

void CDataItemStream::initDiffReader() {
  if (!m_currPartFresh) m_currPart->open(m_keys.get());
  m_currPartFresh = false;
  const CDataItemHeader& header = m_currPart->getHeader();
  if (header.getPayloadOffset() < 0 || header.getPayloadSize() < 0)
    throwCorruptedItem(m_dataItemID, "negative payload offset or size");
  m_entryType = diffTypeNone;
  m_entryStart = header.getPayloadOffset();
  m_entryLength = 0;
  m_entryOldStart = -1;
}

void CDataItemStream::readAheadAfter(int32_t partNum) {
  if (!m_downloader->readsAhead() || m_itemUniqueNum < 0) return;
  const int32_t end = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(m_partPayloadSizes.size()),
                                                             int64_t(partNum) + 1 + CDataItemReadAhead::kPartsAhead));
  for (int32_t next = partNum + 1; next < end; ++next)
    m_downloader->readAhead(m_dataItemID, m_itemUniqueNum, next, m_partPayloadSizes[static_cast<size_t>(next)]);
}

void CDataItemStream::createBaseStream() {
  // Only a damaged storage makes an item its own base, directly or further
  // down; without this the reading would recurse until the stack ends.
  if (!m_chainIDs) m_chainIDs = std::make_shared<std::set<String>>(std::set<String>{m_dataItemID});
  if (!m_chainIDs->insert(m_baseDataItemID).second) throwCorruptedItem(m_dataItemID, "its base chain loops");
  if (m_depth + 1 > kMaxBaseChainDepth)
    throwCorruptedItem(m_dataItemID, String("its base chain is deeper than ") + basq::toString(kMaxBaseChainDepth));
  m_baseStream = new CDataItemStream(m_baseDataItemID, m_downloader.get(), m_keys.get(), this);
}

}  // namespace strx
