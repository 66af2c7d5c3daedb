#pragma once
// The per-block rolling checksums and strong digests of one stream, in
// block order, in one contiguous buffer.
//
// Entry: uint32 checksum (least significant byte first), then the digest.
// Stored form: uint8 version 1, int32 block count N, int32 byte length
// L = N × entry size, L raw bytes. The digest type is not stored: a reader
// uses the type that wrote the record.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "reliq/Digest.h"

namespace strx {

class CDataItemBlockHashes : public basq::CBase {
 public:
  explicit CDataItemBlockHashes(const reliq::IDigestType* blockDigestType);
  CDataItemBlockHashes(const CDataItemBlockHashes& o);
  CDataItemBlockHashes(CDataItemBlockHashes&& o) noexcept;
  CDataItemBlockHashes& operator=(const CDataItemBlockHashes& o);
  CDataItemBlockHashes& operator=(CDataItemBlockHashes&& o) noexcept;

  // digest points at getDigestSize() bytes.
  void addBlock(uint32_t checkSum, const unsigned char* digest);
  // The digest pointer stays valid until the record next changes.
  void getBlock(int32_t index, uint32_t& checkSum, const unsigned char*& digest) const;
  int32_t getBlockCount() const { return m_blockCount; }
  int32_t getBlockEntrySize() const { return m_digestSize + 4; }
  int32_t getDigestSize() const { return m_digestSize; }
  basq::PC<reliq::IDigestType> getBlockDigestType() const { return m_blockDigestType; }

  void store(basq::CDataOutStream& out) const;
  // Entries first .. first + count - 1 as a record of their own.
  void storePartial(basq::CDataOutStream& out, int32_t first, int32_t count) const;
  // Replaces the entries with a stored record.
  void load(basq::CDataInStream& in);
  // Appends a stored record, typically a slice from storePartial.
  void loadAppend(basq::CDataInStream& in);

  bool operator==(const CDataItemBlockHashes& o) const {
    return m_digestSize == o.m_digestSize && m_blockCount == o.m_blockCount && m_entries == o.m_entries;
  }

 private:
  // Reads a record's header and returns its byte length, checked against
  // the stream and the entry size before anything is sized.
  int32_t readHeader(basq::CDataInStream& in, int64_t countBefore, int32_t& count) const;

  basq::PC<reliq::IDigestType> m_blockDigestType;
  int32_t m_digestSize;
  basq::TBuffer<unsigned char> m_entries;
  int32_t m_blockCount = 0;
};

}  // namespace strx
