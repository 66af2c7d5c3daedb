#pragma once
// Describes a stream while the differ's pieces stream past: block hashes
// of the new version in blocks of the preferred size, its full digest (the
// digest over the block digests, in order) and how many bytes were new.
// An old block that lines up with one of its own blocks lends its checksum
// and digest, so those bytes are not hashed again, and so do block hashes
// lent by whoever already hashed the very bytes this analyzer is given.
// Every call is passed on to the next sink, if any.
//
// Stored state (version 2): int32 version, int32 block size, int64 total,
// int64 changed, int64 finished-block bytes, int32 block fill, string
// block digest type, block digest state, string "rsync", checksum state,
// string full digest type, full digest state, block hashes record.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "reliq/Digest.h"
#include "strx/DataItemBlockHashes.h"
#include "strx/DiffDataSink.h"
#include "strx/RollingCheckSum.h"

namespace strx {

class CDiffDataAnalyzer : public basq::CBase, public virtual IDiffDataSink {
 public:
  // blockSize must be above 0 (CInvalidArgError otherwise).
  CDiffDataAnalyzer(int32_t blockSize, const reliq::IDigestType* blockDigestType,
                    const reliq::IDigestType* fullDigestType, IDiffDataSink* next);

  void blockDiffed(int64_t newStart, int64_t size, const unsigned char* data1, int32_t len1,
                   const unsigned char* data2, int32_t len2, const CBackupDataBlockInfo* oldBlock,
                   const CBackupDataInfo* oldInfo) override;
  int32_t getPreferredBlockSize() const override { return m_blockSize; }
  void finish() override;

  // Takes over a stored progress; the analyzer must have been built with
  // the block size and digest types of the one that stored it. A state
  // that does not fit them, or is inconsistent in itself, throws
  // CStreamFormatError and leaves the analyzer unchanged.
  void loadState(basq::CDataInStream& in);
  void storeState(basq::CDataOutStream& out) const;

  // The block hashes of the stream of streamSize bytes this analyzer is
  // about to be given, in blocks of blockSize, taken from those same bytes
  // (nothing here can tell other bytes apart): a piece that is exactly one
  // of those blocks, where a block of this analyzer starts, takes the
  // block's checksum and digest instead of hashing it. Hashes of another
  // block size, digest type or block count are ignored, as they are after
  // loadState; a piece past streamSize throws. Not part of the state.
  void lendBlockHashes(const CDataItemBlockHashes* hashes, int32_t blockSize, int64_t streamSize);
  // The same for the bytes [start, end) of the stream only, start on the
  // block grid: the hashes of the blocks from start on, the last one short
  // only where end is the stream's end. It replaces the lend before.
  void lendBlockHashes(const CDataItemBlockHashes* hashes, int32_t blockSize, int64_t start, int64_t end);

  int32_t getBlockSize() const { return m_blockSize; }
  int64_t getTotalDataSize() const { return m_totalDataSize; }
  int64_t getChangedDataSize() const { return m_changedDataSize; }
  const basq::P<CDataItemBlockHashes>& getBlockHashes() const { return m_blockHashes; }
  basq::P<reliq::IDigestType> getBlockDigestType() const { return m_blockDigest->getType(); }
  basq::P<reliq::IDigestType> getFullDigestType() const { return m_fullDigest->getType(); }
  // Meaningful after finish.
  basq::TBuffer<unsigned char> getFullDigestData() const { return m_fullDigest->getResultBuffer(); }

 private:
  void hashRun(const unsigned char* data, int32_t len);
  // The lent digest of the piece, when it is exactly a lent block.
  const unsigned char* lentDigest(int64_t newStart, int64_t size, uint32_t& checkSum) const;
  void finishBlock();

  int32_t m_blockSize;
  int64_t m_finishedBlockBytes = 0;
  int32_t m_blockFill = 0;
  basq::P<reliq::IDigest> m_blockDigest;
  basq::String m_blockDigestTypeID;
  int64_t m_totalDataSize = 0;
  int64_t m_changedDataSize = 0;
  CRollingCheckSum m_blockCheckSum;
  basq::String m_checkSumTypeID;
  basq::P<reliq::IDigest> m_fullDigest;
  basq::P<IDiffDataSink> m_next;
  basq::P<CDataItemBlockHashes> m_blockHashes;
  basq::PC<CDataItemBlockHashes> m_lent;
  int64_t m_lentStart = 0;
  int64_t m_lentEnd = 0;
};

}  // namespace strx
