/*
 * Reads and writes a flat file of fixed-size grain hashes, in which the hash of grain i starts at
 * byte i * hashSize and an all-zero record means that no hash is known. The reader fetches many
 * records at once and can save and restore its position. The writer can collect hashes in a cache,
 * which has to be written out before it may seek. It also tracks the stream position itself, with
 * -1 standing for unknown after a failed operation.
 */
#include "strx/VolumeGrainHashes.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::toString;

namespace {
bool isAllZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}
}  // namespace

CVolumeGrainHashReader_SingleFile::CVolumeGrainHashReader_SingleFile(basq::IFileSystem* fileSystem,
                                                                     const basq::CURI& hashFile, int32_t hashSize)
    : m_fileSystem(fileSystem), m_hashFile(hashFile), m_hashSize(hashSize) {
  if (hashSize < 1) throw basq::CInvalidArgError("CVolumeGrainHashReader_SingleFile constructor", "hashSize must be > 0");
  open();
}

// Reads the fields in the order in which storeState writes them: version, file name, hash size,
// offset.
CVolumeGrainHashReader_SingleFile::State CVolumeGrainHashReader_SingleFile::loadState(basq::CDataInStream& state) {
  const uint8_t version = state.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid volume grain hash reader state version " + toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  // The stored file name is read only to get past it; the caller supplies the file.
  state.readString();
  State loaded;
  loaded.hashSize = state.readInt32();
  if (loaded.hashSize < 1)
    throw CStreamFormatError("Invalid hash size in volume grain hash reader state", CStreamFormatError::invalidContent);
  loaded.offset = state.readInt64();
  return loaded;
}

CVolumeGrainHashReader_SingleFile::CVolumeGrainHashReader_SingleFile(basq::IFileSystem* fileSystem,
                                                                     const basq::CURI& hashFile, const State& state)
    : m_fileSystem(fileSystem), m_hashFile(hashFile), m_hashSize(state.hashSize) {
  if (m_hashSize < 1)
    throw basq::CInvalidArgError("CVolumeGrainHashReader_SingleFile constructor", "hashSize must be > 0");
  open();
  // A whole record must fit after the offset: in a 160-byte file with 16-byte hashes, 144 is the
  // last one accepted. Anything else leaves the reader at the end, with no error.
  if (state.offset < 0 || state.offset > m_fileLength - m_hashSize) {
    m_stream->seek(m_fileLength);
    m_moreHashes = false;
  } else {
    m_stream->seek(state.offset);
    m_moreHashes = true;
  }
}

void CVolumeGrainHashReader_SingleFile::open() {
  m_positionInBuffer = 0;
  m_moreHashes = true;
  // A missing file is treated as an empty one, so the first read finds no hashes instead of
  // failing.
  if (m_fileSystem->fileExists(m_hashFile))
    m_stream = m_fileSystem->createStream(m_hashFile, basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  else
    m_stream = new basq::CBufferStream;
  m_fileLength = m_stream->getLength();
}

// Returns false both for a zero record and at the end of the file. The reader moves on in either
// case, and m_moreHashes tells the two apart.
bool CVolumeGrainHashReader_SingleFile::tryReadHash(basq::TBuffer<unsigned char>& out) {
  if (!m_moreHashes) return false;
  if (size_t(m_positionInBuffer) >= m_readAhead.getUsed()) {
    m_readAhead.setUsed(size_t(m_readAheadSize));
    m_positionInBuffer = 0;
    int64_t n = m_stream->readLax(m_readAhead.getData(), m_readAheadSize);
    // Only whole records are kept: of 100 bytes read with 16-byte hashes, 4 are given back by
    // seeking and 96 remain. A fragment at the end of the file leaves 0 and so ends the reading.
    if (const int64_t rest = n % m_hashSize) {
      m_stream->seek(m_stream->getPosition() - rest);
      n -= rest;
    }
    m_readAhead.setUsed(size_t(n));
    if (n == 0) m_moreHashes = false;
  }
  bool found = false;
  if (size_t(m_positionInBuffer) < m_readAhead.getUsed()) {
    const unsigned char* record = m_readAhead.getData() + m_positionInBuffer;
    if (isAllZero(record, size_t(m_hashSize))) {
      out.setUsed(0);
    } else {
      out.assign(record, size_t(m_hashSize));
      found = true;
    }
  }
  m_positionInBuffer += m_hashSize;
  return found;
}

void CVolumeGrainHashReader_SingleFile::seekToHash(int64_t grainIndex) {
  m_readAhead.setUsed(0);
  m_positionInBuffer = 0;
  // The separate length test is needed because the division rounds towards zero: a 10-byte file
  // with 16-byte hashes gives -6 / 16 = 0, which would let index 0 through.
  if (grainIndex >= 0 && grainIndex <= (m_fileLength - m_hashSize) / m_hashSize && m_fileLength >= m_hashSize) {
    m_stream->seek(grainIndex * m_hashSize);
    m_moreHashes = true;
  } else {
    m_stream->seek(m_fileLength);
    m_moreHashes = false;
  }
}

void CVolumeGrainHashReader_SingleFile::storeState(basq::CDataOutStream& out) const {
  const int64_t unread = int64_t(m_readAhead.getUsed()) - m_positionInBuffer;
  out.writeUInt8(1).writeString(m_hashFile.toString(false)).writeInt32(m_hashSize);
  // The stream is ahead of the caller by the unread bytes: at stream position 96 with 32 of 96
  // bytes consumed, 64 are unread and 32 is stored. At the end of the file m_positionInBuffer can
  // exceed the buffer, hence the guard against a negative count.
  out.writeInt64(m_stream->getPosition() - (unread > 0 ? unread : 0));
}

CVolumeGrainHashWriter_SingleFile::CVolumeGrainHashWriter_SingleFile(basq::IFileSystem* fileSystem,
                                                                     const basq::CURI& hashFile,
                                                                     int64_t totalHashCount, int32_t hashSize,
                                                                     bool caching)
    : m_fileSystem(fileSystem), m_hashFile(hashFile), m_hashSize(hashSize), m_caching(caching) {
  // Dividing first keeps the multiplication after it from overflowing. The file must stay below
  // 2^31 bytes, so 16-byte hashes allow at most 134217727.
  if (hashSize < 1 || totalHashCount < 0 || totalHashCount > (int64_t(1) << 31) / hashSize ||
      totalHashCount * hashSize >= (int64_t(1) << 31))
    throw basq::CInvalidArgError("CVolumeGrainHashWriter_SingleFile constructor", "totalHashCount is beyond maximum limit",
                                 {{"totalHashCount", toString(totalHashCount)}, {"hashFileURI", hashFile.toString()}});
  m_zeroHash.setUsed(size_t(hashSize));
  m_stream = m_fileSystem->createStream(m_hashFile, basq::IIOStream::accessReadWrite, basq::IIOStream::flagCreate);
  m_position = 0;
}

CVolumeGrainHashWriter_SingleFile::~CVolumeGrainHashWriter_SingleFile() {
  // An exception leaving a destructor would end the program, so a failed last write is only
  // logged. Callers that need to know about it must call flush themselves.
  try {
    flush();
  } catch (const std::exception& e) {
    basq::logError(e, "Writing cached grain hashes failed while closing " + m_hashFile.toString());
  }
}

void CVolumeGrainHashWriter_SingleFile::writeCacheOut() {
  if (m_cache.isEmpty()) return;
  try {
    m_stream->write(m_cache.getData(), int64_t(m_cache.getUsed()));
  } catch (...) {
    // After a failed write the stream may stand anywhere, so the next seek must not be skipped.
    // The cache is kept, and a later call tries the same bytes again.
    m_position = -1;
    throw;
  }
  if (m_position != -1) m_position += int64_t(m_cache.getUsed());
  m_cache.setUsed(0);
}

void CVolumeGrainHashWriter_SingleFile::flush() {
  writeCacheOut();
  m_stream->flush();
}

void CVolumeGrainHashWriter_SingleFile::setCachingEnabled(bool enabled) {
  if (enabled == m_caching) return;
  // Cached hashes must reach the file before direct writes start, or they would land behind newer
  // ones.
  if (!enabled) writeCacheOut();
  m_caching = enabled;
}

int64_t CVolumeGrainHashWriter_SingleFile::getHashCount() const {
  const int64_t length = m_stream->getLength();
  // Cached hashes count as if already written at the stream position. They lengthen the file only
  // if they pass its end: length 160, position 32 and 48 cached bytes still make 10 hashes of 16
  // bytes.
  const int64_t end = m_stream->getPosition() + int64_t(m_cache.getUsed());
  return std::max(length, end) / m_hashSize;
}

void CVolumeGrainHashWriter_SingleFile::writeHash(const basq::TBuffer<unsigned char>& hash) {
  if (int64_t(hash.getUsed()) != m_hashSize)
    throw basq::CInvalidArgError("CVolumeGrainHashWriter_SingleFile::writeHash", "hashData does not have the correct size",
                                 {{"hashSize", toString(m_hashSize)}, {"hashDataSize", toString(uint64_t(hash.getUsed()))}});
  // m_position follows the stream and not the cache, so it advances only when the cache is written
  // out.
  if (m_caching) {
    m_cache.append(hash.getData(), hash.getUsed());
    return;
  }
  try {
    m_stream->write(hash.getData(), m_hashSize);
  } catch (...) {
    m_position = -1;
    throw;
  }
  if (m_position != -1) m_position += m_hashSize;
}

// Cached hashes belong at the old position, so seeking with a filled cache is refused.
void CVolumeGrainHashWriter_SingleFile::seekToHash_CacheIsEmpty(int64_t hashIndex) {
  if (!m_cache.isEmpty())
    throw basq::CError(
        "Internal error: CVolumeGrainHashWriter_SingleFile::seekToHash_CacheIsEmpty was called, but the cache is not "
        "empty.",
        basq::String(), -1, {{"seekHashIndex", toString(hashIndex)}, {"fileURI", m_hashFile.toString()}});
  const int64_t target = hashIndex * m_hashSize;
  if (m_position != -1 && target == m_position) return;
  const int64_t length = m_stream->getLength();
  // Seeking exactly to the end is allowed, for appending. Going further would leave a gap of
  // records that were never written.
  if (hashIndex < 0 || length < target)
    throw basq::CInvalidArgError("CVolumeGrainHashWriter_SingleFile::seekToHash",
                                 "Hash index is outside the boundaries of the file.",
                                 {{"hashIndex", toString(hashIndex)},
                                  {"hashSize", toString(m_hashSize)},
                                  {"fileSize", toString(length)},
                                  {"fileURI", m_hashFile.toString()}});
  try {
    m_stream->seek(target);
  } catch (...) {
    m_position = -1;
    throw;
  }
  m_position = target;
}

// Overwrites the records of the range, extending the file if it passes the end. With caching on
// they stay in the cache, and the next seek throws until that is written out.
void CVolumeGrainHashWriter_SingleFile::markHashRangeInProgress_CacheIsEmpty(int64_t first, int64_t count) {
  seekToHash_CacheIsEmpty(first);
  for (int64_t i = 0; i < count; ++i) writeZeroHash();
}

}  // namespace strx
