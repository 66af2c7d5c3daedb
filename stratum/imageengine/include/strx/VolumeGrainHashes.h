#pragma once
// Grain hashes in grain order, and "GrainHashes", the single hash file of a
// VMDK volume folder: record i (hash size bytes, no header) is the hash of
// grain i; an all-zero record means no hash is known for that grain (its
// data is being rewritten). A trailing partial record is never returned.
//
// None of these objects locks: one thread at a time.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/URI.h"

namespace strx {

class IVolumeGrainHashReader : public virtual basq::IBase {
 public:
  // The next tryReadHash returns that grain's hash.
  virtual void seekToHash(int64_t grainIndex) = 0;
  // True with the next grain's hash in out, false when it has none; moves
  // on by one grain either way.
  virtual bool tryReadHash(basq::TBuffer<unsigned char>& out) = 0;
  // False once no later grain has a hash.
  virtual bool mightHaveMoreHashes() const = 0;
};

class IVolumeGrainHashWriter : public virtual basq::IBase {
 public:
  virtual void seekToHash_CacheIsEmpty(int64_t hashIndex) = 0;
  virtual void writeHash(const basq::TBuffer<unsigned char>& hash) = 0;
  // Seeks to first and writes count zero hashes.
  virtual void markHashRangeInProgress_CacheIsEmpty(int64_t first, int64_t count) = 0;
  virtual void writeZeroHash() = 0;
  virtual void flush() = 0;
};

class CVolumeGrainHashReader_SingleFile : public basq::CBase, public virtual IVolumeGrainHashReader {
 public:
  // A missing file reads as an empty one.
  CVolumeGrainHashReader_SingleFile(basq::IFileSystem* fileSystem, const basq::CURI& hashFile, int32_t hashSize);
  // Where a reader stood, as storeState wrote it. The file that the state
  // names is not kept: a state kept in a storage is outside input, and the
  // one who reopens the reader knows which file it reads.
  struct State {
    int32_t hashSize = 0;
    int64_t offset = 0;
  };
  static State loadState(basq::CDataInStream& state);
  // Reopens a reader of hashFile where a state left it.
  CVolumeGrainHashReader_SingleFile(basq::IFileSystem* fileSystem, const basq::CURI& hashFile, const State& state);

  void seekToHash(int64_t grainIndex) override;
  bool tryReadHash(basq::TBuffer<unsigned char>& out) override;
  bool mightHaveMoreHashes() const override { return m_moreHashes; }

  int64_t getHashCount() const { return m_fileLength / m_hashSize; }
  int32_t getHashSize() const { return m_hashSize; }
  void storeState(basq::CDataOutStream& out) const;

 private:
  void open();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_hashFile;
  int32_t m_hashSize = 0;
  basq::P<basq::IInStream> m_stream;
  basq::TBuffer<unsigned char> m_readAhead;
  // 16 KiB, the reader's fixed read-ahead: one read serves a thousand MD5 records.
  int32_t m_readAheadSize = 16384;
  int32_t m_positionInBuffer = 0;
  int64_t m_fileLength = 0;
  bool m_moreHashes = true;
};

class CVolumeGrainHashWriter_SingleFile : public basq::CBase, public virtual IVolumeGrainHashWriter {
 public:
  // Refuses a file of 2^31 bytes or more. An existing file keeps its
  // records.
  CVolumeGrainHashWriter_SingleFile(basq::IFileSystem* fileSystem, const basq::CURI& hashFile,
                                    int64_t totalHashCount, int32_t hashSize, bool caching);
  // Writes the cache out; an error there is logged, not thrown.
  ~CVolumeGrainHashWriter_SingleFile() override;

  void seekToHash_CacheIsEmpty(int64_t hashIndex) override;
  void writeHash(const basq::TBuffer<unsigned char>& hash) override;
  void markHashRangeInProgress_CacheIsEmpty(int64_t first, int64_t count) override;
  void writeZeroHash() override { writeHash(m_zeroHash); }
  // The cache, then the stream.
  void flush() override;

  // Switching caching off writes the cache out first.
  void setCachingEnabled(bool enabled);
  int32_t getCachedDataSize() const { return int32_t(m_cache.getUsed()); }
  // Drops the cached hashes unwritten: for when the data they describe did
  // not reach storage.
  void discardCache() { m_cache.setUsed(0); }
  // Records on storage and in the cache.
  int64_t getHashCount() const;
  const basq::CURI& getHashFileURI() const { return m_hashFile; }

 private:
  void writeCacheOut();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_hashFile;
  int32_t m_hashSize;
  bool m_caching;
  basq::TBuffer<unsigned char> m_zeroHash;
  basq::P<basq::IIOStream> m_stream;
  basq::TBuffer<unsigned char> m_cache;
  // -1 before the stream opens and after a failed write or seek, so the
  // next seek always reaches the stream.
  int64_t m_position = -1;
};

}  // namespace strx
