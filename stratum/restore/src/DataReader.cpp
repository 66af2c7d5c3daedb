#include "strx/DataReader.h"

#include <algorithm>
#include <cstring>

#include "strx/FolderIndexEntryData.h"

namespace strx {

CDataReader::CDataReader(const CDataItemID& id, CDataItemDownloader* downloader, reliq::CPasswordKeyCache* keyCache)
    : m_itemID(id), m_itemStream(new CDataItemStream(id.toString(), downloader, keyCache)) {}

CDataReader::CDataReader(CDataBatchDataExtracter* extracter, const CDataBatchID& id, int64_t offset)
    : m_extracter(extracter), m_batchID(id), m_offset(offset) {}

int32_t CDataReader::readSomeData(void* dest, int32_t maxCount, int32_t waitMillis) {
  const unsigned char* data = nullptr;
  const int32_t n = readInPlace(&data, maxCount, waitMillis);
  if (n > 0) std::memcpy(dest, data, static_cast<size_t>(n));
  return n;
}

int32_t CDataReader::readInPlace(const unsigned char** data, int32_t maxCount, int32_t waitMillis) {
  if (m_itemStream) return m_itemStream->readInPlace(data, maxCount, waitMillis);
  if (!m_batchData) {
    basq::String fileName, streamID;
    basq::PC<basq::TBuffer<unsigned char>> entry =
        m_extracter->getSharedDataFromBatch(m_batchID.toString(), m_offset, waitMillis, &fileName, &streamID);
    if (!entry) return 0;
    if (!m_owners.empty() && (!isOneOf(fileName, m_owners) || streamID != m_streamID))
      throw basq::CFileCorruptedError(
          "The storage is damaged: its folder index entry points to the data a run stored for '" +
              fileName + "'" + (streamID == m_streamID ? basq::String() : " (another stream)") +
              " (the entry was renamed or swapped with another); it is not restored.",
          basq::CProps{{"entry", m_entryName}});
    m_batchData = entry;
  }
  size_t n = std::min(static_cast<size_t>(std::max(maxCount, 0)), m_batchData->getUsed() - m_position);
  *data = m_batchData->getData() + m_position;
  m_position += n;
  return static_cast<int32_t>(n);
}

bool CDataReader::hasHitEndOfStream() const {
  if (m_itemStream) return m_itemStream->hasHitEndOfStream();
  return m_batchData && m_position == m_batchData->getUsed();
}

bool CDataBufferer::fillBuffer(int32_t wanted, int32_t waitMillis) {
  int32_t buffered = getBuffered();
  int32_t missing = wanted - buffered;
  if (missing <= 0) return true;
  m_buffer.setUsed(static_cast<size_t>(wanted));
  int32_t n = m_reader->readSomeData(m_buffer.getData() + buffered, missing, waitMillis);
  m_buffer.setUsed(static_cast<size_t>(buffered + n));
  return !(n < missing && !m_reader->hasHitEndOfStream());
}

}  // namespace strx
