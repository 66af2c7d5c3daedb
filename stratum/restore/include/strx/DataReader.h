#pragma once
// The content of one stream of the data-based format, read in small steps
// that never wait longer than asked: a data item through its stream, or one
// entry of a data batch through the extracter shared by a restore.
// CDataBufferer adds a growing buffer that its user fills up to a wanted
// size and then empties into the destination.

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/DataBatch.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/DataItemStream.h"

namespace strx {

class CDataReader : public basq::CBase {
 public:
  CDataReader(const CDataItemID& id, CDataItemDownloader* downloader /* kept */,
              reliq::CPasswordKeyCache* keyCache /* kept */);
  CDataReader(CDataBatchDataExtracter* extracter /* kept */, const CDataBatchID& id, int64_t offset);

  // A batch entry stored under none of the names (or for another stream)
  // is refused when it is read: its entry reads another item's data. No
  // names: any.
  void expectOwner(std::vector<basq::String> names, const basq::String& streamID, const basq::String& entryName) {
    m_owners = std::move(names);
    m_streamID = streamID;
    m_entryName = entryName;
  }
  // Bytes copied, 0 while the data is not there yet and at the end.
  int32_t readSomeData(void* dest, int32_t maxCount, int32_t waitMillis);
  // The same without the copy: *data holds until the next read.
  int32_t readInPlace(const unsigned char** data, int32_t maxCount, int32_t waitMillis);
  bool hasHitEndOfStream() const;

 private:
  CDataItemID m_itemID;
  basq::P<CDataItemStream> m_itemStream;
  basq::P<CDataBatchDataExtracter> m_extracter;
  CDataBatchID m_batchID;
  int64_t m_offset = 0;
  // Held by count: the extracter's cache of batches may drop the batch.
  basq::PC<basq::TBuffer<unsigned char>> m_batchData;
  size_t m_position = 0;
  std::vector<basq::String> m_owners;
  basq::String m_streamID, m_entryName;
};

class CDataBufferer : public basq::CBase {
 public:
  CDataBufferer(const CDataItemID& id, CDataItemDownloader* downloader /* kept */,
                reliq::CPasswordKeyCache* keyCache /* kept */)
      : m_reader(new CDataReader(id, downloader, keyCache)) {}
  CDataBufferer(CDataBatchDataExtracter* extracter /* kept */, const CDataBatchID& id, int64_t offset)
      : m_reader(new CDataReader(extracter, id, offset)) {}

  // True once the buffer holds the wanted size, or all that is left.
  bool fillBuffer(int32_t wanted, int32_t waitMillis);
  const basq::TBuffer<unsigned char>& getBuffer() const { return m_buffer; }
  basq::TBuffer<unsigned char>& getBuffer() { return m_buffer; }
  int32_t getBuffered() const { return static_cast<int32_t>(m_buffer.getUsed()); }
  // Keeps the allocation.
  void clearBuffer() { m_buffer.setUsed(0); }
  // For a user that writes each span as it comes, instead of the buffer.
  int32_t readInPlace(const unsigned char** data, int32_t maxCount, int32_t waitMillis) {
    return m_reader->readInPlace(data, maxCount, waitMillis);
  }
  bool hasHitEndOfStream() const { return m_reader->hasHitEndOfStream(); }
  void expectOwner(std::vector<basq::String> names, const basq::String& streamID, const basq::String& entryName) {
    m_reader->expectOwner(std::move(names), streamID, entryName);
  }

 private:
  basq::TBuffer<unsigned char> m_buffer;
  basq::P<CDataReader> m_reader;
};

}  // namespace strx
