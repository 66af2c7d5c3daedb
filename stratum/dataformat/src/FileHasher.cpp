/*
 * Hashes the streams of one file, a block per call of work(), and can store its state between
 * calls and resume from it. Each block gets its own digest, and those block digests feed the
 * digest of the whole stream. A read shorter than a block ends the stream and appends its entry to
 * m_streamInfos. While m_openStream is set, the name, block size and hashed size members describe
 * that stream; otherwise work() moves on to the next stream ID. A stream can also be listed as
 * deferred, without a digest, until setDeferredStreamHash supplies one.
 */
#include "strx/FileHasher.h"

#include <algorithm>
#include <utility>

#include "basq/Error.h"
#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "reliq/OpenSSLInit.h"
#include "strx/DiffDataSink.h"
#include "strx/EngineErrors.h"
#include "strx/RollingCheckSum.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

constexpr int32_t kStateVersion = 1;

[[noreturn]] void throwBadState(const char* what) {
  throw CStreamFormatError(basq::String("Internal error loading CFileHasher state: ") + what,
                           CStreamFormatError::invalidContent);
}

// Reads the type ID before the digest's state, the order in which storeState writes them. An
// OpenSSL mismatch becomes unsupportedVersion, which sets it apart from a type ID that is not
// known.
basq::P<reliq::IDigest> loadDigest(basq::CDataInStream& in, const char* unknown, const char* mismatch) {
  basq::P<reliq::IDigestType> type = reliq::CDigestManager::get().findType(in.readString());
  if (!type) throw CStreamFormatError(unknown, CStreamFormatError::invalidContent);
  basq::P<reliq::IDigest> digest = type->createDigest();
  try {
    digest->loadState(in);
  } catch (const reliq::COpenSSLVersionMismatchError& e) {
    throw CStreamFormatError(mismatch, CStreamFormatError::unsupportedVersion, e.getProps());
  }
  return digest;
}

// The limit is checked before the buffer is sized, so an oversized count is refused without
// allocating for it.
void readBytes(basq::CDataInStream& in, basq::TBuffer<unsigned char>& to, int64_t maxLength, const char* what) {
  const int32_t n = readCheckedCount(in, 1, what);
  if (n > maxLength) throwBadState("stored buffer too long.");
  to.setUsed(static_cast<size_t>(n));
  if (n > 0) in.read(to.getData(), n);
}

}  // namespace

CFileHasher::CFileHasher(const CBackupParams* params, IBackupFileSystem* fileSystem, const CBackupPath& path,
                         const basq::TArray<basq::String>* streamsToSkip, basq::IFileInfoBase::Type seen)
    : m_params(params), m_fileSystem(fileSystem), m_path(path) {
  m_streamManager = fileSystem->createStreamManager(path, false, seen);
  m_blockDigest = params->getBlockDigestType()->createDigest();
  m_fullDigest = params->getFullDigestType()->createDigest();
  if (streamsToSkip) m_streamsToSkip = *streamsToSkip;
}

// Reads the fields in exactly the order storeState writes them, so the two must change together.
// An open stream is stored only as a flag, a name and a position, and is opened again at the end.
CFileHasher::CFileHasher(const CBackupParams* params, IBackupFileSystem* fileSystem, basq::CDataInStream& in)
    : m_params(params), m_fileSystem(fileSystem) {
  if (in.readInt32() != kStateVersion)
    throw CStreamFormatError("Internal error: invalid version number for CFileHasher state data.",
                             CStreamFormatError::unsupportedVersion);
  m_path = CBackupPath(in.readString());
  m_blockDigest = loadDigest(in, "Internal error loading CFileHasher state: unknown block digest type.",
                             "Block digest state data was created with different openssl version.");
  m_fullDigest = loadDigest(in, "Internal error loading CFileHasher state: unknown full digest type.",
                            "Full digest state data was created with different openssl version.");
  const int32_t skipCount = readCheckedCount(in, 4, "file hasher streams to skip");
  for (int32_t i = 0; i < skipCount; ++i) m_streamsToSkip.add(in.readString());
  m_finished = in.readBool();
  readBytes(in, m_readBuffer, kMaxDiffBlockSize, "file hasher read buffer");
  m_streamManager = fileSystem->createStreamManagerWithState(in);
  m_streamIndex = in.readInt32();
  m_streamName = in.readString();
  m_blockSize = in.readInt32();
  m_hashedSize = in.readInt64();
  const bool streamOpen = in.readBool();
  // An index of -1 means no stream was taken yet, and a block size of -1 is accepted only while no
  // stream is open. An open stream needs a real block size, because readBlock sizes its reads by
  // it.
  if (m_streamIndex < -1 || m_hashedSize < 0 || (m_blockSize != -1 && (m_blockSize <= 0 || m_blockSize > kMaxDiffBlockSize)) ||
      (streamOpen && (m_blockSize <= 0 || m_finished)))
    throwBadState("stream position out of range.");
  const int32_t infoCount = readCheckedCount(in, 20, "file hasher stream infos");
  for (int32_t i = 0; i < infoCount; ++i) {
    StreamInfo info;
    info.name = in.readString();
    info.size = in.readInt64();
    info.blockSize = in.readInt32();
    readBytes(in, info.fullDigest, INT32_MAX, "file hasher full digest");
    // The flag is not stored but derived: setDeferredStreamHash refuses an empty digest, so an
    // entry without one is still waiting for its hash.
    info.deferred = info.fullDigest.isEmpty();
    m_streamInfos.add(std::move(info));
  }
  // Comes last because it may append an entry to m_streamInfos, which must follow the stored ones.
  if (streamOpen) restoreOpenStream();
}

void CFileHasher::restoreOpenStream() {
  bool dropped = false;
  try {
    m_openStream = m_streamManager->openStream(m_streamName);
    const int64_t length = m_openStream->getLength();
    // Shorter than what was hashed of it: the stream changed since the state
    // was stored, and hashing on from a wrong position would be worse than
    // ending it where it stands.
    if (length >= 0 && length < m_hashedSize) {
      basq::logWarning(basq::String("CFileHasher state load: stream '") + m_streamName + "' of file '" +
                       m_path.getPath() + "' is too short.");
      dropped = true;
    } else {
      m_openStream->seek(m_hashedSize);
    }
  } catch (const std::exception& e) {
    basq::logWarning(e, basq::String("loading CFileHasher state; restoring stream '") + m_streamName + "' of file '" +
                            m_path.getPath() + "'.");
    dropped = true;
  }
  if (dropped) {
    // With no open stream, finishCurrentStream attaches no content, and the next work() goes on to
    // the following stream ID.
    m_openStream = nullptr;
    finishCurrentStream();
  }
}

// Reads at most one block per call. Streams that are skipped, deferred or cannot be opened are
// passed over within the same call, until one is read from or the list ends.
void CFileHasher::work() {
  if (m_finished) return;
  if (m_openStream) {
    readBlock();
    return;
  }
  for (;;) {
    const basq::TArray<basq::String>& ids = m_streamManager->getStreamIDs();
    // Compared as signed 64-bit values because size() - 1 would wrap for an empty list. With no
    // streams and the index at -1, the test is -1 >= -1 and the work is finished.
    if (static_cast<int64_t>(m_streamIndex) >= static_cast<int64_t>(ids.size()) - 1) {
      m_streamName.clear();
      m_finished = true;
      return;
    }
    ++m_streamIndex;
    m_hashedSize = 0;
    m_streamName = ids[static_cast<size_t>(m_streamIndex)];
    if (!m_streamsToSkip.contains(m_streamName)) {
      try {
        m_openStream = m_streamManager->openStream(m_streamName);
      } catch (const std::exception& e) {
        // The main data and the Windows records are the file itself; a named
        // stream that cannot be opened costs only that stream.
        if (m_streamName.isEmpty() || m_streamName == u"winmeta") throw;
        basq::logWarning(e, basq::String("opening sub stream '") + m_streamName + "' of file '" + m_path.getPath() +
                                "'.");
        m_openStream = nullptr;
      }
    }
    if (m_openStream) {
      const int64_t length = m_openStream->getLength();
      const int32_t blockSize = m_params->calcBlockSize(length);
      // A block size of 0 would never end a stream, since readBlock recognizes the end by a read
      // shorter than the block.
      if (blockSize <= 0 || blockSize > kMaxDiffBlockSize)
        throw basq::CError("Internal error in CFileHasher: block size out of range.", basq::String(), -1);
      m_blockSize = blockSize;
      // The window excludes its lower bound and includes its upper one: with 100 and 1000, lengths
      // 101 to 1000 are deferred, while 100 and 1001 are hashed here. A negative m_deferAbove
      // turns deferring off.
      if (m_deferAbove >= 0 && length > m_deferAbove && length <= m_deferUpTo) {
        StreamInfo info;
        info.name = m_streamName;
        info.size = length;
        info.blockSize = blockSize;
        info.deferred = true;
        m_streamInfos.add(std::move(info));
        // Must be null before the loop goes on, or a skipped next stream would be taken for an
        // opened one.
        m_openStream = nullptr;
        m_streamName.clear();
        continue;
      }
      m_fullDigest->reset();
      m_readFailed = false;
      m_contentRead = true;
      // A negative length qualifies too; readBlock drops the content once more than
      // m_keepContentUpTo bytes were hashed.
      m_keepingContent = m_keepContentUpTo >= 0 && length <= m_keepContentUpTo;
      m_content.clear();
      m_contentHashes = nullptr;
      if (m_keepingContent) {
        // One more byte, so that the read that finds the end fits as well.
        m_content.reserve(static_cast<size_t>(std::max<int64_t>(length, 0)) + 1);
        m_contentHashes = new CDataItemBlockHashes(m_blockDigest->getType());
      }
      readBlock();
      return;
    }
    m_streamName.clear();
    m_fullDigest->reset();
  }
}

// Appends up to one block to m_content and returns the number of bytes added. For a stream of 100
// bytes, a block of 64 and room for 101, the second call asks for 37 bytes, gets 36 and stops
// without growing the buffer.
int64_t CFileHasher::readIntoContent() {
  // Within the room set aside for the stream as it was opened: a block
  // that reaches past it is read in pieces, and the room grows only for a
  // stream that grew.
  const size_t at = m_content.getUsed();
  const size_t block = static_cast<size_t>(m_blockSize);
  size_t got = 0;
  while (got < block) {
    if (m_content.getAllocated() <= at + got) m_content.reserve(at + block);
    const size_t wanted = std::min(block - got, m_content.getAllocated() - at - got);
    m_content.setUsedForOverwrite(at + got + wanted);
    int64_t n = 0;
    try {
      n = m_openStream->readLax(m_content.getData() + at + got, static_cast<int64_t>(wanted));
    } catch (...) {
      // Also drops the pieces this call had already read, so the content never holds bytes that
      // were not hashed.
      m_content.setUsed(at);
      throw;
    }
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < wanted) break;
  }
  m_content.setUsed(at + got);
  return static_cast<int64_t>(got);
}

// Reads and hashes one block. A stream of 128 bytes with blocks of 64 takes three reads, the last
// returning 0. A read error counts as the end too: the entry then covers the bytes hashed so far
// and carries no content.
void CFileHasher::readBlock() {
  // A kept stream is read straight to its place in the content; only the
  // bytes read are looked at, so neither is zeroed first.
  const bool intoContent = m_keepingContent;
  if (!intoContent && m_readBuffer.getUsed() < static_cast<size_t>(m_blockSize))
    m_readBuffer.setUsedForOverwrite(static_cast<size_t>(m_blockSize));
  const size_t at = intoContent ? m_content.getUsed() : 0;
  int64_t n = 0;
  try {
    n = intoContent ? readIntoContent() : m_openStream->readLax(m_readBuffer.getData(), m_blockSize);
  } catch (const std::exception& e) {
    basq::logWarning(e, basq::String("reading from stream '") + m_streamName + "' of file '" + m_path.getPath() +
                            "'.");
    n = 0;
    m_readFailed = true;
  }
  if (n > 0) {
    const unsigned char* bytes = intoContent ? m_content.getData() + at : m_readBuffer.getData();
    m_hashedSize += n;
    m_blockDigest->reset();
    m_blockDigest->update(bytes, static_cast<size_t>(n));
    m_blockDigest->finish();
    // The full digest is taken over the block digests, not over the bytes,
    // as the diff's analyzer takes it: the expected data item ID made from
    // this hash must equal the actual one when the content did not move.
    m_fullDigest->update(m_blockDigest->getResult(), static_cast<size_t>(m_blockDigest->getSize()));
    if (m_keepingContent && m_hashedSize <= m_keepContentUpTo) {
      // Every read but a stream's last fills a whole block, so these are
      // the blocks the analyzer cuts the same bytes into.
      CRollingCheckSum checkSum;
      checkSum.begin(bytes, static_cast<int32_t>(n));
      m_contentHashes->addBlock(checkSum.getCheckSum(), m_blockDigest->getResult());
    } else if (m_keepingContent) {
      // Reached when the stream grew past the limit while being read. The digests are already
      // updated, so bytes, which points into m_content, is no longer needed; later blocks go
      // through m_readBuffer.
      m_keepingContent = false;
      m_content = basq::TBuffer<unsigned char>();
      m_contentHashes = nullptr;
    }
  }
  if (n < m_blockSize) finishCurrentStream();
}

// Turns the current stream into an entry and closes it. A stream without any bytes still gets a
// digest, taken over no block digests.
void CFileHasher::finishCurrentStream() {
  m_fullDigest->finish();
  StreamInfo info;
  info.name = m_streamName;
  info.size = m_hashedSize;
  info.blockSize = m_blockSize;
  info.fullDigest = m_fullDigest->getResultBuffer();
  if (m_openStream && m_contentRead && m_keepingContent && !m_readFailed) {
    info.hasContent = true;
    info.content = new basq::TBuffer<unsigned char>(std::move(m_content));
    info.blockHashes = m_contentHashes;
  }
  m_contentRead = false;
  m_keepingContent = false;
  m_content.clear();
  m_contentHashes = nullptr;
  m_streamInfos.add(std::move(info));
  m_openStream = nullptr;
}

// Size and block size replace those noted when the stream was deferred, so they must belong to the
// same read as the digest. A second call for the same index throws, as the entry is no longer
// deferred.
void CFileHasher::setDeferredStreamHash(size_t index, int64_t size, int32_t blockSize,
                                        const basq::TBuffer<unsigned char>& fullDigest) {
  if (index >= m_streamInfos.size() || !m_streamInfos[index].deferred || fullDigest.isEmpty())
    throw basq::CInvalidArgError("CFileHasher::setDeferredStreamHash", "a deferred stream and its digest");
  StreamInfo& info = m_streamInfos[index];
  info.size = size;
  info.blockSize = blockSize;
  info.fullDigest = fullDigest;
  info.deferred = false;
}

// m_hashedSize counts only while a stream is open, because finishing it moves the same number into
// its entry. Deferred streams count with their noted size before they are hashed.
int64_t CFileHasher::getHashedDataSize() const {
  int64_t total = m_openStream ? m_hashedSize : 0;
  for (const StreamInfo& info : m_streamInfos) total += info.size;
  return total;
}

// Content and block hashes kept for finished streams are not written, so after loading, an entry
// has just its name, size, block size and digest.
void CFileHasher::storeState(basq::CDataOutStream& out) const {
  out.writeInt32(kStateVersion);
  out.writeString(m_path.getPath());
  out.writeString(m_blockDigest->getTypeID());
  m_blockDigest->storeState(out);
  out.writeString(m_fullDigest->getTypeID());
  m_fullDigest->storeState(out);
  out.writeInt32(static_cast<int32_t>(m_streamsToSkip.size()));
  for (const basq::String& s : m_streamsToSkip) out.writeString(s);
  out.writeBool(m_finished);
  out.writeInt32(static_cast<int32_t>(m_readBuffer.getUsed()));
  if (!m_readBuffer.isEmpty()) out.write(m_readBuffer.getData(), static_cast<int64_t>(m_readBuffer.getUsed()));
  m_streamManager->storeState(out);
  out.writeInt32(m_streamIndex);
  out.writeString(m_streamName);
  out.writeInt32(m_blockSize);
  out.writeInt64(m_hashedSize);
  out.writeBool(m_openStream != nullptr);
  out.writeInt32(static_cast<int32_t>(m_streamInfos.size()));
  for (const StreamInfo& info : m_streamInfos) {
    out.writeString(info.name);
    out.writeInt64(info.size);
    out.writeInt32(info.blockSize);
    out.writeInt32(static_cast<int32_t>(info.fullDigest.getUsed()));
    if (!info.fullDigest.isEmpty()) out.write(info.fullDigest.getData(), static_cast<int64_t>(info.fullDigest.getUsed()));
  }
}

}  // namespace strx
