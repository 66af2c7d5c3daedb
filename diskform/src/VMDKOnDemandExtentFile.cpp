/*
 * Delays creating an extent file until something is written to it. While the file is missing,
 * calls go to a CVMDKNullExtentFile; the first write creates an empty sparse file and swaps in a
 * CVMDKSparseExtentFile at the same position. Each writing method therefore calls prepareWrite()
 * before it touches m_inner, since the placeholder throws on writes.
 */
#include "diskform/VMDKOnDemandExtentFile.h"

#include "basq/Error.h"
#include "diskform/VMDKLowLevelFileStream.h"
#include "diskform/VMDKNewExtentFile.h"
#include "diskform/VMDKNullExtentFile.h"
#include "diskform/VMDKSparseExtentFile.h"

namespace diskform {

CVMDKOnDemandExtentFile::CVMDKOnDemandExtentFile(
    basq::IFileSystem* fileSystem, const basq::CURI& uri, basq::IIOStream::Access access, int64_t startGrainIndex,
    int64_t grainSizeSectors, int64_t extentSizeSectors, int64_t bytesPerSector, bool compressed,
    int compressionLevel, IVMDKDataProvider* fallbackDataProvider, CVMDKGrainTableCache* cache,
    CVMDKContentIDUpdater* contentIDUpdater, reliq::ICipher* cipher,
    const basq::TCryptBuffer<unsigned char>& encryptionKey, const basq::TBuffer<unsigned char>& encryptionIV,
    const basq::TBuffer<unsigned char>& encryptionKeyHash)
    : m_fileSystem(fileSystem),
      m_uri(uri),
      m_access(access),
      m_startGrainIndex(startGrainIndex),
      m_grainSizeSectors(grainSizeSectors),
      m_extentSizeSectors(extentSizeSectors),
      m_bytesPerSector(bytesPerSector),
      m_compressed(compressed),
      m_compressionLevel(compressionLevel),
      m_fallbackDataProvider(fallbackDataProvider),
      m_cache(cache),
      m_contentIDUpdater(contentIDUpdater),
      m_cipher(cipher),
      m_encryptionKey(encryptionKey),
      m_encryptionIV(encryptionIV),
      m_encryptionKeyHash(encryptionKeyHash) {
  if (!fileSystem || !cache)
    throw basq::CInvalidArgError("CVMDKOnDemandExtentFile::CVMDKOnDemandExtentFile", "null argument");
  // Comes last because it builds the inner object from the members set above. An existing file is
  // opened at once.
  updateInnerFileObject(!m_fileSystem->fileExists(m_uri));
}

// Stored for an inner object created later and also passed to the present one, which keeps its own
// reference.
void CVMDKOnDemandExtentFile::setFallbackDataProvider(IVMDKDataProvider* provider) {
  m_fallbackDataProvider = provider;
  m_inner->setFallbackDataProvider(provider);
}

// The new object is built and positioned before it replaces the old one, so if opening or seeking
// throws, the old inner object stays in use.
void CVMDKOnDemandExtentFile::updateInnerFileObject(bool usePlaceholder) {
  // -1 marks the first call from the constructor, when there is no position to carry over.
  const int64_t position = m_inner ? m_inner->getPosition() : -1;
  basq::P<IVMDKExtentFile> inner;
  if (usePlaceholder) {
    inner = new CVMDKNullExtentFile(m_uri, m_startGrainIndex, m_grainSizeSectors, m_extentSizeSectors,
                                    m_bytesPerSector, m_compressed, m_compressionLevel, m_fallbackDataProvider);
  } else {
    basq::P<basq::IIOStream> stream = openVMDKFileStream(m_fileSystem, m_uri, m_access);
    inner = new CVMDKSparseExtentFile(stream, m_access, m_startGrainIndex, m_compressionLevel, m_cache,
                                      m_fallbackDataProvider, m_contentIDUpdater, m_cipher, m_encryptionKey,
                                      m_encryptionIV);
  }
  if (position != -1) inner->seek(position);
  m_inner = inner;
  m_placeholderInUse = usePlaceholder;
}

// Safe to repeat: once the sparse file is in use, only the access check remains.
void CVMDKOnDemandExtentFile::prepareWrite() {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError("Internal error: VMDK extent file is about to be changed, but it was not opened for writing.",
                       basq::String(), -1, basq::CProps{{"uri", m_uri.toString(true)}});
  if (!m_placeholderInUse) return;
  // The file can exist although the placeholder is still in use, for instance if an earlier call
  // created it but failed to open it. It is then opened as it is and not written anew.
  if (!m_fileSystem->fileExists(m_uri)) {
    basq::TBuffer<unsigned char> zeros(2048);
    // Passes no descriptor, so the new file holds just the extent. Capacity is handed over in
    // grains, not sectors.
    createEmptyVMDKSparseExtentFile(m_fileSystem, m_uri, m_compressed, m_extentSizeSectors / m_grainSizeSectors,
                                    m_grainSizeSectors, zeros, nullptr, 0, m_encryptionKeyHash);
  }
  // Carries over the position set on the placeholder, so the pending write lands where the caller
  // had sought to.
  updateInnerFileObject(false);
}

void CVMDKOnDemandExtentFile::write(const void* data, int count) {
  prepareWrite();
  m_inner->write(data, count);
}

void CVMDKOnDemandExtentFile::writePreparedGrainData(const basq::TBuffer<unsigned char>& data) {
  prepareWrite();
  m_inner->writePreparedGrainData(data);
}

// The result comes from the sparse file, so even this call creates the file if it is missing.
int64_t CVMDKOnDemandExtentFile::makeGrainIndependentOfParent(int64_t extentGrainIndex) {
  prepareWrite();
  return m_inner->makeGrainIndependentOfParent(extentGrainIndex);
}

}  // namespace diskform
