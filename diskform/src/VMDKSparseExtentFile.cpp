/*
 * Gives byte-wise and grain-wise access to one sparse extent file. The constructor validates the
 * header, then builds the directory, the allocator that uses it and the single grain object that
 * uses the allocator. Reads and writes are cut at grain boundaries: beginIOOp makes sure that the
 * grain at m_position is open, the grain moves the bytes, and m_position follows. Changing data
 * through the write methods requires write access and a content ID updater, which is told first.
 * Changes reach the file in a fixed order through flushChanges, which the destructor also calls.
 */
#include "diskform/VMDKSparseExtentFile.h"

#include <algorithm>
#include <cstring>

#include "basq/Error.h"
#include "basq/Log.h"
#include "reliq/Digests.h"

namespace diskform {

using basq::String;
using basq::toString;

namespace {
const char* kCtor = "CVMDKSparseExtentFile constructor";
}

CVMDKSparseExtentFile::CVMDKSparseExtentFile(basq::IIOStream* stream, basq::IIOStream::Access access,
                                             int64_t startGrainIndex, int compressionLevel,
                                             CVMDKGrainTableCache* cache, IVMDKDataProvider* fallbackDataProvider,
                                             CVMDKContentIDUpdater* contentIDUpdater, reliq::ICipher* cipher,
                                             const basq::TCryptBuffer<unsigned char>& encryptionKey,
                                             const basq::TBuffer<unsigned char>& encryptionIV)
    : m_stream(stream),
      m_access(access),
      m_cache(cache),
      m_startGrainIndex(startGrainIndex),
      m_fallbackDataProvider(fallbackDataProvider),
      m_contentIDUpdater(contentIDUpdater),
      m_header(new CVMDKSparseExtentHeader),
      m_compressionLevel(compressionLevel),
      m_cipher(cipher),
      m_encryptionKey(encryptionKey),
      m_encryptionIV(encryptionIV) {
  if (!stream || !cache) throw basq::CInvalidArgError(kCtor, "null stream or cache");
  {
    basq::CDataInStream in(stream);
    m_header->load(in);
  }
  const CVMDKSparseExtentHeader& h = *m_header;
  // A header in the encrypted form with algorithm 0 counts as not encrypted, so passing a cipher
  // for it is refused just as for a plain file.
  const bool encrypted = h.getEncryptionExtensionEnabled() && h.getEncryptionAlgorithm() != 0;
  if (!encrypted && m_cipher)
    throw basq::CInvalidArgError(kCtor, "VMDK extent file is NOT encrypted but a cipher object was specified.",
                                 uriProps());
  if (encrypted) {
    if (!m_cipher)
      throw basq::CInvalidArgError(kCtor, "VMDK extent file is encrypted but no cipher object was specified.",
                                   uriProps());
    if (m_cipher->getID() != "aes256cbc")
      throw basq::CInvalidArgError(kCtor, "Cipher object has an unsupported ID: " + m_cipher->getID(), uriProps());
    if (int64_t(m_encryptionKey.getUsed()) != m_cipher->getKeyLength()) {
      basq::CProps p = uriProps();
      p.set("expectedKeySize", toString(m_cipher->getKeyLength()));
      p.set("keySize", toString(uint64_t(m_encryptionKey.getUsed())));
      p.set("cipherID", m_cipher->getID());
      throw basq::CInvalidArgError(kCtor, "Specified encryption key has an incorrect size for the cipher", p);
    }
    if (h.getEncryptionAlgorithm() != 1)
      throw basq::CError("Unsupported encryption algorithm used by VMDK extent file: " +
                             toString(int(h.getEncryptionAlgorithm())),
                         String(), -1, uriProps());
    if (h.getEncryptionKeyHashAlgorithm() != 1)
      throw basq::CError("Unsupported key hash algorithm used in VMDK: " +
                             toString(int(h.getEncryptionKeyHashAlgorithm())),
                         String(), -1, uriProps());
    // The header stores a SHA-256 hash of the key. Comparing it here turns a wrong key into a
    // clear error, instead of grains that decrypt to garbage later. The length is tested first so
    // that memcmp stays within the digest.
    basq::P<reliq::IDigest> digest = reliq::CDigestType_SHA256().createDigest();
    digest->update(m_encryptionKey.getData(), m_encryptionKey.getUsed());
    digest->finish();
    const auto& stored = h.getEncryptionKeyHash();
    if (int64_t(stored.getUsed()) != digest->getSize() ||
        std::memcmp(stored.getData(), digest->getResult(), stored.getUsed()) != 0)
      throw basq::CError("Specified VMDK extent file encryption key is not correct.", String(), -1, uriProps());
  }
  if (h.getVersion() < 1 || h.getVersion() > 3)
    throw basq::CIOError(basq::CIOError::unsupportedVersion,
                         "VMDK file has an unsupported version: " + toString(uint64_t(h.getVersion())), uriProps());
  m_capacitySectors = int64_t(h.getCapacitySectors());
  m_grainSizeSectors = int64_t(h.getGrainSizeSectors());
  // Values no file of this format can have: refused before any arithmetic
  // divides by them or overflows.
  if (m_capacitySectors < 0 || m_capacitySectors > INT64_MAX / kVMDKSectorSize || m_grainSizeSectors < 1 ||
      m_grainSizeSectors > 0xFFFF || h.getGrainTableEntryCount() < 1 || h.getGrainTableEntryCount() > (1u << 24)) {
    basq::CProps p = uriProps();
    p.set("capacitySectors", toString(uint64_t(h.getCapacitySectors())));
    p.set("grainSizeSectors", toString(uint64_t(h.getGrainSizeSectors())));
    p.set("grainTableEntryCount", toString(uint64_t(h.getGrainTableEntryCount())));
    throw basq::CIOError(basq::CIOError::badData, "VMDK sparse header has an invalid geometry.", p);
  }
  // The header's other sizes must fit the file that holds them: the
  // overhead lies before the first grain, and every grain table of the
  // directory is preallocated in the file. Without these bounds a small
  // file could claim more grains than any walk over them could finish.
  const int64_t fileLength = stream->getLength();
  // A negative length means that the stream cannot tell its size; the header's claims are then not
  // compared with it.
  if (fileLength >= 0) {
    const uint64_t overhead = h.getOverheadSectors();
    const int64_t tables = CVMDKGrainDirectory::calcExtentGrainTableCount(m_capacitySectors, m_grainSizeSectors,
                                                                          int(h.getGrainTableEntryCount()));
    int64_t tableBytes = 0;
    // Each table entry takes 4 bytes, so 32 tables of 512 entries need 65536 bytes. The product is
    // overflow-checked because the table count comes from the header, and a wrapped result could
    // pass as small.
    const bool tablesFit = !__builtin_mul_overflow(tables, int64_t(h.getGrainTableEntryCount()) * 4, &tableBytes) &&
                           tableBytes <= fileLength;
    if (overhead > uint64_t(fileLength / kVMDKSectorSize) || !tablesFit) {
      basq::CProps p = uriProps();
      p.set("overheadSectors", toString(overhead));
      p.set("capacitySectors", toString(m_capacitySectors));
      p.set("grainTableEntryCount", toString(uint64_t(h.getGrainTableEntryCount())));
      p.set("fileLength", toString(fileLength));
      throw basq::CIOError(basq::CIOError::badData, "VMDK sparse header claims more than the file holds.", p);
    }
  }
  // Neither product overflows: the capacity was limited to INT64_MAX / 512 above, and a grain of
  // at most 65535 sectors is at most 33553920 bytes, which also fits the int32_t casts used for
  // reading and writing.
  m_capacityBytes = m_capacitySectors * kVMDKSectorSize;
  m_grainSizeBytes = m_grainSizeSectors * kVMDKSectorSize;
  m_compressed = (h.getFlags() & kVMDKFlagCompressed) != 0;
  const bool markers = (h.getFlags() & kVMDKFlagMarkers) != 0;
  // From here on m_compressed alone decides about both compression and the marker trailer, so a
  // file that sets just one of the two flags cannot be handled.
  if (m_compressed != markers)
    throw basq::CIOError(basq::CIOError::badData,
                         String("VMDK flags 'compressed' and 'metaMarkers' are different (compressed: ") +
                             (m_compressed ? "true" : "false") + ", metaMarkers: " + (markers ? "true" : "false") +
                             ").",
                         uriProps());
  // Must be caught before the cast to int64_t below, which would turn this value into sector -1.
  if (h.getGrainDirectoryOffsetSectors() == UINT64_MAX)
    throw basq::CIOError(basq::CIOError::badData,
                         "VMDK file uses an unsupported variant of the 'stream optimized' format.", uriProps());
  m_grainDirectory = new CVMDKGrainDirectory(
      stream, access, int64_t(h.getGrainDirectoryOffsetSectors()), int64_t(h.getRedundantGrainDirectoryOffsetSectors()),
      m_capacitySectors, m_grainSizeSectors, int(h.getGrainTableEntryCount()), m_compressed, cache);
  basq::TBuffer<unsigned char> trailer;
  // The trailer of a compressed file is built once and handed to the allocator. It has three
  // sectors, 1536 bytes: a footer marker announcing 1 sector, a copy of the header, and the
  // end-of-stream marker.
  if (m_compressed) {
    basq::TBuffer<unsigned char> zeros(1536);
    basq::CBufferStream buffer(&trailer);
    basq::CDataOutStream out(buffer);
    writeVMDKMarker(out, markerFooter, 1, zeros);
    h.store(out);
    writeVMDKMarker(out, markerEndOfStream, 0, zeros);
  }
  m_grainAllocator = new CVMDKGrainAllocator(stream, access, m_grainSizeSectors, m_compressed ? 1 : m_grainSizeSectors,
                                             m_grainDirectory, trailer);
  m_grain = new CVMDKGrain(stream, access, m_grainSizeSectors, m_grainAllocator, m_compressed, compressionLevel,
                           fallbackDataProvider, cipher, m_encryptionKey, m_encryptionIV);
}

// An error in this last flush is only reported to the ignored-exception hook. A caller that must
// know whether the changes reached the file has to call flushChanges itself beforehand.
CVMDKSparseExtentFile::~CVMDKSparseExtentFile() {
  try {
    flushChanges();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKSparseExtentFile");
  }
  // The grain first: closing it may still place data through the allocator
  // and the directory.
  m_grain = nullptr;
  m_grainAllocator = nullptr;
  m_grainDirectory = nullptr;
}

basq::CProps CVMDKSparseExtentFile::uriProps() const {
  return basq::CProps{{"uri", m_stream->getURI().toString(true)}};
}

basq::CProps CVMDKSparseExtentFile::grainProps(bool withExtentSize) const {
  basq::CProps p = uriProps();
  p.set("position", toString(m_position));
  p.set("grainSize", toString(m_grainSizeBytes));
  if (withExtentSize) p.set("extentSize", toString(m_capacityBytes));
  return p;
}

// The grain holds its own reference to the provider, so both must be changed together or the open
// grain would go on asking the old one.
void CVMDKSparseExtentFile::setFallbackDataProvider(IVMDKDataProvider* provider) {
  m_fallbackDataProvider = provider;
  m_grain->setFallbackDataProvider(provider);
}

// Positions are bytes within this extent. With grains of 65536 bytes, position 200000 selects
// grain 3 at offset 3392.
void CVMDKSparseExtentFile::seek(int64_t position) {
  if (position < 0 || position > m_capacityBytes)
    throw basq::CInvalidArgError("CVMDKSparseExtentFile::seek", "Invalid position: " + toString(position), uriProps());
  // The extent's end is a valid position but no grain holds it.
  if (position == m_capacityBytes) {
    m_grain->close();
    m_currentGrainIndex = -1;
    m_position = position;
    return;
  }
  const int64_t g = position / m_grainSizeBytes;
  // The directory lookup and the reopening are skipped while the position stays in the open grain,
  // which keeps small sequential or nearby accesses cheap.
  if (g != m_currentGrainIndex || !m_grain->isOpen()) {
    int64_t start = 0, slot = 0;
    m_grainDirectory->getGrainInfo(g, start, slot);
    // The grain gets two indexes: g counts within this extent, and the second adds the extent's
    // start index. m_currentGrainIndex is set only after open has returned without throwing.
    m_grain->open(g, m_startGrainIndex + g, start, slot);
    m_currentGrainIndex = g;
  }
  m_grain->seek(position % m_grainSizeBytes);
  m_position = position;
}

// Returns how many of the n wanted bytes the current grain can take, opening the next grain if the
// current one is used up. It relies on an open grain with bytes left standing exactly at
// m_position; code that moves one without the other must close the grain. At the extent's end seek
// opens no grain, so the call throws.
int64_t CVMDKSparseExtentFile::beginIOOp(int64_t n) {
  if (m_grain->isOpen() && m_grain->getBytesLeft() > 0) return std::min<int64_t>(n, m_grain->getBytesLeft());
  seek(m_position);
  if (m_grain->isOpen() && m_grain->getBytesLeft() > 0) return std::min<int64_t>(n, m_grain->getBytesLeft());
  throw basq::CError("Internal error. After seeking to grain at position " + toString(m_position) +
                         " there are still no bytes left in the grain.",
                     String(), -1, uriProps());
}

void CVMDKSparseExtentFile::read(void* data, int count) {
  // The whole range is checked up front, so a read that is too long fails before any byte is
  // delivered.
  if (count > 0 && m_position + count > m_capacityBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_position));
    p.set("bytesToRead", toString(count));
    throw basq::CIOError(basq::CIOError::unexpectedEndOfData,
                         "Unexpected end of data reading from VMDK sparse extent file.", p);
  }
  auto* dst = static_cast<unsigned char*>(data);
  int64_t left = count;
  // Each pass handles the part inside one grain. From position 65000 with grains of 65536 bytes,
  // reading 1000 bytes takes 536 from grain 0 and then 464 from grain 1. m_position advances after
  // each part, so after an exception it stands behind the last part completed.
  while (left > 0) {
    const int64_t k = beginIOOp(left);
    m_grain->read(dst, int32_t(k));
    dst += k;
    left -= k;
    m_position += k;
  }
}

void CVMDKSparseExtentFile::write(const void* data, int count) {
  // Checked before onAboutToChange, so a write refused for its length does not notify the content
  // ID updater.
  if (count > 0 && m_position + count > m_capacityBytes) {
    basq::CProps p = uriProps();
    p.set("position", toString(m_position));
    p.set("bytesToWrite", toString(count));
    throw basq::CIOError(basq::CIOError::writeError, "Write exceeded VMDK extent size.", p);
  }
  onAboutToChange();
  const auto* src = static_cast<const unsigned char*>(data);
  int64_t left = count;
  while (left > 0) {
    const int64_t k = beginIOOp(left);
    m_grain->write(src, int32_t(k));
    src += k;
    left -= k;
    m_position += k;
  }
}

// Has to run before data is modified, since the updater is to learn of the change in advance. Both
// preconditions are tested first, so a write that is not permitted never reaches the updater.
void CVMDKSparseExtentFile::onAboutToChange() {
  if (!m_contentIDUpdater)
    throw basq::CError(
        "Internal error: VMDK sparse extent file is about to be changed, but it does not have a content ID updater.",
        String(), -1, uriProps());
  verifyHaveWriteAccess();
  m_contentIDUpdater->onDiskAboutToChange(*this);
}

void CVMDKSparseExtentFile::verifyHaveWriteAccess() {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError("Internal error: VMDK sparse extent file is about to be changed, but it was not opened for "
                       "writing.",
                       String(), -1, uriProps());
}

// Prepared grains are moved only as a whole. With a capacity of 200 sectors and grains of 128,
// grain 1 would end at sector 256 and is refused, so a short last grain has to go through plain
// read and write.
void CVMDKSparseExtentFile::checkPreparedGrainPosition(bool writing) {
  if (m_position + m_grainSizeBytes > m_capacityBytes)
    throw basq::CIOError(basq::CIOError::writeError,
                         writing ? "Prepared grain write exceeds VMDK extent size."
                                 : "Prepared grain read exceeds VMDK extent size.",
                         grainProps(true));
  if (m_position % m_grainSizeBytes != 0)
    throw basq::CIOError(basq::CIOError::notAligned,
                         writing ? "Prepared grain write in VMDK extent file can only be done on a grain boundary."
                                 : "Prepared grain read in VMDK extent file can only be done on a grain boundary.",
                         grainProps(false));
}

// After checkPreparedGrainPosition a full grain must be available. A smaller result means that the
// open grain and m_position no longer match, so this reports an internal error instead of moving
// part of a grain.
void CVMDKSparseExtentFile::beginWholeGrainIOOp(const char* operation) {
  const int64_t k = beginIOOp(m_grainSizeBytes);
  if (k == m_grainSizeBytes) return;
  basq::CProps p = grainProps(false);
  p.set("toWrite", toString(k));
  p.set("extentSize", toString(m_capacityBytes));
  throw basq::CError(String("Internal error: CVMDKSparseExtentFile::beginIOOp in CVMDKSparseExtentFile::") +
                         operation + " returned less than the grain size.",
                     String(), -1, p);
}

void CVMDKSparseExtentFile::readPreparedGrainData(basq::TBuffer<unsigned char>& out) {
  checkPreparedGrainPosition(false);
  beginWholeGrainIOOp("tryReadPreparedGrainData");
  m_grain->readPreparedGrainData(out);
  // The position counts uncompressed bytes, so it moves on by the full grain size however many
  // bytes were put into out.
  m_position += m_grainSizeBytes;
}

void CVMDKSparseExtentFile::writePreparedGrainData(const basq::TBuffer<unsigned char>& data) {
  // The position is checked before the content ID updater is told, so a misplaced call changes
  // nothing.
  checkPreparedGrainPosition(true);
  onAboutToChange();
  beginWholeGrainIOOp("writePreparedGrainData");
  m_grain->writePreparedGrainData(data);
  m_position += m_grainSizeBytes;
}

// Takes the index within this extent and returns the grain's own result. Only write access is
// checked here; unlike the write methods, this does not notify the content ID updater. Afterwards
// the position is the start of the following grain.
int64_t CVMDKSparseExtentFile::makeGrainIndependentOfParent(int64_t extentGrainIndex) {
  verifyHaveWriteAccess();
  seek(extentGrainIndex * m_grainSizeBytes);
  const int64_t result = m_grain->makeIndependentOfParent();
  m_position = (extentGrainIndex + 1) * m_grainSizeBytes;
  // Without a provider the grain stays at its start; the position has moved
  // on, so the grain must be reopened by the next operation.
  if (m_grain->getBytesLeft() != 0) {
    m_grain->close();
    m_currentGrainIndex = -1;
  }
  return result;
}

// Asks about the grain at the current position without moving it. If the last operation ended on a
// grain boundary, beginIOOp first opens the next grain, so the answer is about that one. At the
// extent's end there is no grain and the call throws.
bool CVMDKSparseExtentFile::isGrainWritten() {
  beginIOOp(1);
  return m_grain->isGrainWritten();
}

bool CVMDKSparseExtentFile::isGrainWrittenAndIndependentOfParent() {
  beginIOOp(1);
  return m_grain->isGrainWrittenAndIndependentOfParent();
}

// Uses this extent's grain size and compression settings, so that grains prepared with it match
// what writePreparedGrainData works with here.
basq::P<CVMDKDataPreparer> CVMDKSparseExtentFile::createDataPreparer() {
  return new CVMDKDataPreparer(m_grainSizeSectors, m_compressed, m_compressionLevel);
}

// The order protects the file if it is interrupted. Grain data and the allocator's changes are
// written and flushed first, and only then the directory that refers to them. Stopping in between
// leaves data nobody refers to, rather than entries pointing at data that was never written.
void CVMDKSparseExtentFile::flushChanges() {
  if (m_access == basq::IIOStream::accessRead) return;
  if (m_grain && m_grain->isOpen()) m_grain->flushChangesToStream();
  if (m_grainAllocator) m_grainAllocator->flushChangesToStream();
  m_stream->flush();
  if (m_grainDirectory) m_grainDirectory->flushChangesToStream();
  m_stream->flush();
}

basq::P<CVMDKSpaceInfo> CVMDKSparseExtentFile::gatherSpaceInfo() {
  // Pending changes must be written first, because both the table entries and the stream length
  // are used below.
  flushChanges();
  int64_t payload = 0, payloadInFile = 0;
  // Table by table: the grain count is bounded by the tables the file holds.
  const int64_t grains = CVMDKGrainDirectory::calcExtentGrainCount(m_capacitySectors, m_grainSizeSectors);
  const int64_t perTable = m_header->getGrainTableEntryCount();
  for (int64_t t = 0; t * perTable < grains; ++t) {
    basq::P<CVMDKGrainTable> table = m_grainDirectory->getGrainTable(t);
    // The last table may be only partly used: 1000 grains with 512 entries per table leave 488 for
    // the second one.
    const int64_t inTable = std::min(perTable, grains - t * perTable);
    for (int64_t i = 0; i < inTable; ++i) {
      int64_t start = 0, slot = 0;
      table->getGrainInfo(i, start, slot);
      // These entries have no grain data in the file, so they count neither as payload nor as
      // space used.
      if (start <= 0 || start == kVMDKZeroedGrainEntry) continue;
      payload += m_grainSizeBytes;
      // For a compressed grain the slot is its size in sectors: a slot of 3 adds 1536 bytes here,
      // while payload grows by the full grain size.
      payloadInFile += m_compressed ? slot * kVMDKSectorSize : m_grainSizeBytes;
    }
  }
  const int64_t headerSize = int64_t(m_header->getOverheadSectors()) * kVMDKSectorSize;
  // Whatever is neither overhead nor a referenced grain counts as dead, which includes markers and
  // the trailer of a compressed file. The result can turn out negative, for instance if the stream
  // does not know its length; it is then logged and reported as 0.
  int64_t dead = m_stream->getLength() - headerSize - payloadInFile;
  if (dead < 0) {
    basq::logWarning("Calculated negative dead space value for VMDK extent file '" + getURI().toString(true) +
                     "' (deadSpace: " + toString(dead) + ", headerSize: " + toString(headerSize) +
                     ", payloadSize: " + toString(payload) + ", payloadSizeInFile: " + toString(payloadInFile) + ")");
    dead = 0;
  }
  basq::P<CVMDKSpaceInfo> info = new CVMDKSpaceInfo;
  info->setPayloadSize(payload);
  info->setPayloadSizeInFile(payloadInFile);
  info->setHeaderSize(headerSize);
  info->setDeadSpaceSize(dead);
  return info;
}

}  // namespace diskform
