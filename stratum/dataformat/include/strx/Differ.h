#pragma once
// Describes a stream's new version to a diff data sink as pieces in stream
// order, each new bytes or bytes equal to a block of the previous version,
// which is known only by its block list: a weak rolling checksum finds
// candidates, the block digest confirms them. Without old data the stream
// goes to the sink in blocks of the sink's preferred size. One bounded
// step per work call; the state can be stored between any two.
//
// Stored state (version 0): int32 version, bool old data present, old
// data, int32 block size, int64 read position, bool finished, int32 n and
// n bytes of block read buffer, int32 ring capacity, int32 count and count
// bytes of ring content, window checksum state, int32 window start, int32
// window size, int64 reported position.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/CircularBuffer.h"
#include "basq/Stream.h"
#include "reliq/Digest.h"
#include "strx/BackupDataInfo.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/DiffDataSink.h"
#include "strx/PieceWorkers.h"
#include "strx/RollingCheckSum.h"
#include "strx/SourceReaders.h"

namespace strx {

class CDiffer : public basq::CBase {
 public:
  // oldData may be null. Old data the differ cannot use (unknown digest or
  // checksum type, a block size outside 1 .. kMaxDiffBlockSize) is logged and
  // ignored.
  CDiffer(IDiffDataSink* sink, basq::IInStream* newDataStream, const CBackupDataInfo* oldData);
  // From a stored state; newDataStream may be null, and is then given later
  // through doPostponedNewDataStreamInit.
  CDiffer(IDiffDataSink* sink, basq::IInStream* newDataStream, basq::IInStream& state);

  void work();
  bool isFinished() const { return m_finished; }
  bool isDiffingAgainstOldData() const { return m_oldData != nullptr; }
  int64_t getCurrStreamPosition() const { return m_streamReadPos; }
  void storeState(basq::IOutStream* out) const;
  void doPostponedNewDataStreamInit(basq::IInStream* newDataStream);
  // With old data and the run's workers (none: one thread), the stream is read
  // ahead in chunks whose blocks on the new stream's own grid get their
  // checksum and digest on the workers, so that the matching here hashes
  // only what does not lie on that grid. The pieces and the stored state
  // are those of a differ without workers. Call before the first work.
  // Chunks end on the grid, about chunkBytes apart (at least one block).
  // Chosen: several blocks a piece for a worker; at most eight chunks, 16 MiB, are unread.
  static constexpr int64_t kDefaultAheadChunkBytes = int64_t(2) << 20;
  void setWorkers(CPieceWorkers* workers, int64_t chunkBytes = kDefaultAheadChunkBytes);
  // Without old data and with the run's readers, the stream is read in runs
  // of whole blocks on a reader, which hands their checksums and digests to
  // the readers, while the run before is given to the sink; the sink's
  // analyzer takes them lent. The two runs' buffers are kept for the next
  // ones. The pieces and the stored state are those of a differ without
  // readers. Call before the first work; while a read is out, the stream is
  // the reader's.
  // Chosen: the run being read and the one being given to the sink hold 8 MiB together.
  static constexpr int64_t kDefaultHashRunBytes = int64_t(4) << 20;
  void setBlockHashers(CSourceReaders* readers, CDiffDataAnalyzer* analyzer, int64_t runBytes = kDefaultHashRunBytes);
  // Hashing not taken yet is dropped.
  ~CDiffer() override;

 private:
  void workNoOldData();
  void workWithOldData();
  void topUp();
  // The ring byte `offset` past the read index.
  unsigned char ringAt(size_t offset) const {
    size_t i = m_ring.getReadIndex() + offset;
    const size_t n = m_ring.getStorageSize();
    return m_ring.getStorage()[i >= n ? i - n : i];
  }
  // n bytes from ring offset `offset` as up to two runs.
  void ringRuns(size_t offset, size_t n, const unsigned char*& run1, int32_t& len1, const unsigned char*& run2,
                int32_t& len2) const;
  void checkSumOfRing(CRollingCheckSum& c, size_t offset, size_t n) const;
  void digestOfRing(size_t offset, size_t n);
  void handleNewDataWithTailSearch(int64_t n);
  void reportNewData(int64_t n);
  void reportOldData(int64_t n, const CBackupDataBlockInfo& block);
  void consume(int64_t n);
  void positionStream();

  // Read ahead of the ring: bytes [start, start + bytes.getUsed()) of the
  // stream, and for each grid block wholly inside, from firstBlock on, its
  // checksum state and digest, filled on a worker.
  struct AheadChunk {
    int64_t start = 0;
    int64_t firstBlock = 0;
    basq::TBuffer<unsigned char> bytes;
    std::vector<CRollingCheckSum> checkSums;
    basq::TBuffer<unsigned char> digests;
    bool hashed = false;
    // Grid digests the matching took from here.
    int64_t used = 0;
    // Set by the piece's commit, on this thread.
    bool done = false;
    bool failed = false;
  };
  bool readingAhead() const { return m_workers != nullptr; }
  // A bit per checksum hash, set for every old full-size block: most
  // windows of new data are turned away here, without a probe of the map.
  void buildCheckSumFilter();
  bool mayBeOldCheckSum(uint32_t sum) const {
    // About 2^32 over the golden ratio: checksums that lie close spread over the whole filter.
    const uint32_t h = (sum * 0x9E3779B1u) >> m_checkSumFilterShift;
    return (m_checkSumFilter[h >> 6] >> (h & 63)) & 1;
  }
  void fillAhead();
  void dropConsumedAhead();
  void topUpFromAhead();
  void topUpFromStream();
  bool newDataAtEnd() const;
  // The worker's results for the grid block at stream position pos, or
  // null when pos is off the grid or the block was not computed ahead.
  AheadChunk* aheadBlock(int64_t pos, int64_t& index);

  basq::P<IDiffDataSink> m_sink;
  basq::P<basq::IInStream> m_newDataStream;
  basq::PC<CBackupDataInfo> m_oldData;
  int32_t m_blockSize = 0;
  int64_t m_streamReadPos = 0;
  bool m_finished = false;
  basq::TBuffer<unsigned char> m_blockReadBuffer;
  basq::TCircularBuffer<unsigned char> m_ring;
  basq::P<reliq::IDigestType> m_oldBlockDigestType;
  basq::P<reliq::IDigest> m_blockDigest;
  CRollingCheckSum m_windowCheckSum;
  int32_t m_windowStart = 0;
  int32_t m_windowSize = 0;
  int64_t m_reportedPos = 0;
  bool m_postponedStreamInit = false;
  std::vector<uint64_t> m_checkSumFilter;
  int m_checkSumFilterShift = 0;
  basq::P<CPieceWorkers> m_workers;

  // Bytes [start, start + bytes.getUsed()) of the stream and, once their
  // hashing is taken, each block's checksum and digest.
  struct HashedRun {
    int64_t start = 0;
    basq::TBuffer<unsigned char> bytes;
    std::vector<uint32_t> checkSums;
    basq::TBuffer<unsigned char> digests;
    // Reads the run and hands in its hashing; what it sets is this
    // thread's once it is taken.
    CSourceReaders::ReadP reading;
    std::vector<CSourceReaders::ReadP> hashing;
    bool atEnd = false;
  };
  void workNoOldDataHashed();
  void startHashedRun();
  void takeHashedRunRead(HashedRun& run);
  void dropHashedRuns();
  basq::P<CSourceReaders> m_hashers;
  basq::P<CDiffDataAnalyzer> m_hashLendee;
  int64_t m_hashRunBytes = kDefaultHashRunBytes;
  // At most two: the one given to the sink next and the one after it.
  std::deque<std::shared_ptr<HashedRun>> m_hashedRuns;
  // A run given to the sink, whose buffers the next one fills again.
  std::shared_ptr<HashedRun> m_spareRun;
  std::exception_ptr m_readFailure;
  // Chunks from the one holding the ring's first byte on; m_aheadPos is
  // the stream position after the last one.
  std::deque<std::shared_ptr<AheadChunk>> m_ahead;
  std::vector<std::shared_ptr<AheadChunk>> m_spareAhead;
  int64_t m_aheadPos = -1;
  int64_t m_aheadChunkBytes = kDefaultAheadChunkBytes;
  // Hashed chunks in a row of which the matching used nothing (the new
  // version is off the grid there); while paused, the stream is read
  // directly for m_directStretch bytes.
  int m_aheadUnused = 0;
  bool m_aheadPaused = false;
  bool m_aheadProbing = true;
  int64_t m_directBytes = 0;
  int64_t m_directStretch = 0;
  bool m_aheadAtEnd = false;
};

}  // namespace strx
