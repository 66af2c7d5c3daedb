#include "strx/DataItemStream.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"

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

P<IOperation> CDataItemDownloader::downloadDataItemHead(const String& dataItemID) {
  const String key = String("H") + dataItemID;
  if (P<IOperation> op = m_cache.get(key)) return op;
  P<IOperation> op = m_storage->downloadDataItemHead(dataItemID, 0, -1);
  m_cache.add(key, op.get());
  return op;
}

P<IOperation> CDataItemDownloader::downloadDataItemPart(const String& dataItemID, int64_t itemUniqueNum,
                                                        int32_t partNum) {
  const String key = String("P") + dataItemID + "-" + basq::toHexString(itemUniqueNum) + "-" + basq::toHexString(partNum);
  if (P<IOperation> op = m_cache.get(key)) return op;
  P<IOperation> op = m_storage->downloadDataItemPart(dataItemID, itemUniqueNum, partNum, 0, -1);
  m_cache.add(key, op.get());
  return op;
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
  if (maxLength <= 0 || !prepareChunk(waitMillis) || m_hitEndOfStream) return 0;
  const int64_t d = m_position - m_entryStart;
  const int64_t n = m_entryLength - d;
  if (n <= 0 || d < 0) return 0;
  const int32_t length = static_cast<int32_t>(std::min<int64_t>(maxLength, n));
  int32_t got = 0;
  if (m_entryType == diffTypeOld) {
    if (!m_baseStream) throwInternal("Internal error: found a base chunk in an item without a base item.");
    got = m_baseStream->readSomeData(dest, length, waitMillis);
    if (got < length && m_baseStream->hasHitEndOfStream())
      throwInternal("Internal error: base stream of data item does not contain enough data.");
  } else {
    std::memcpy(dest, m_diffReader.getEntryNewData().getData() + d, static_cast<size_t>(length));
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
    if (m_position == m_entryStart + m_entryLength && m_currPartBytes && m_diffReader.nextEntry()) initChunkInfo();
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
  P<basq::TBuffer<unsigned char>> bytes = basq::dynamicCast<basq::TBuffer<unsigned char>>(result);
  if (result && !bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
  // A head or a part that the item's head lists must be there; reading it
  // as empty content would hand out a wrong file.
  if (!bytes)
    throwCorruptedItem(m_dataItemID, String(what) +
                                         " not found: the storage's index has no row of it (the index is damaged, or "
                                         "the file was lost)");
  m_currPartBytes = bytes;
  return true;
}

void CDataItemStream::handleSeek_DownloadHead(int32_t waitMillis) {
  if (!m_pendingDownload) m_pendingDownload = m_downloader->downloadDataItemHead(m_dataItemID);
  if (!takeDownload(waitMillis, "head")) return;
  m_currPartNum = 0;
  initCurrPart();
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
  if (part == m_currPartNum && m_currPartBytes) {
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
  m_seekStep = 4;
}

void CDataItemStream::handleSeek_FindPositionInPart() {
  if (m_position < m_entryStart) initDiffReader();
  // A part whose payload begins behind the position (its header and the
  // head's size list disagree) would send the stream round in a circle.
  if (m_position < m_entryStart) throwInternal("Internal error: CDataItemStream position not in expected range");
  while (m_entryStart + m_entryLength <= m_position) {
    if (!m_diffReader.nextEntry()) throwInternal("Internal error: CDataItemStream position not in expected range");
    initChunkInfo();
  }
  m_seekStep = 5;
}

void CDataItemStream::initChunkInfo() {
  m_entryStart += m_entryLength;
  m_entryLength = m_diffReader.getEntryLength();
  m_entryType = m_diffReader.getEntryType();
  m_entryOldStart = m_diffReader.getEntryOldStart();
}

void CDataItemStream::initCurrPart() {
  m_entryType = diffTypeNone;
  m_entryStart = 0;
  m_entryLength = 0;
  m_entryOldStart = -1;
  if (!m_currPartBytes) return;
  initDiffReader();
  if (m_currPartNum == 0 && !m_headLoaded) {
    m_partPayloadSizes = m_currPartHeader.getPartPayloadSizes();
    for (int64_t size : m_partPayloadSizes)
      if (size < 0) throwCorruptedItem(m_dataItemID, "negative part payload size");
    m_baseDataItemID = m_currPartHeader.getBaseDataItemID();
    if (!m_baseDataItemID.isEmpty()) createBaseStream();
    m_itemUniqueNum = static_cast<int64_t>(m_currPartHeader.getItemUniqueNum());
    m_headLoaded = true;
  }
}

void CDataItemStream::initDiffReader() {
  basq::CBufferStream stream(m_currPartBytes.get());
  basq::CDataInStream in(stream);
  m_currPartHeader.load(in, true);
  if (m_currPartHeader.getPayloadOffset() < 0 || m_currPartHeader.getPayloadSize() < 0)
    throwCorruptedItem(m_dataItemID, "negative payload offset or size");
  m_diffReader.load(in, m_keys.get());
  m_entryType = diffTypeNone;
  m_entryStart = m_currPartHeader.getPayloadOffset();
  m_entryLength = 0;
  m_entryOldStart = -1;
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
