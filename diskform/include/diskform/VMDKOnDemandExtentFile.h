/*
 * Forwards calls to m_inner, which is either the placeholder or the real extent file behind the
 * same interface. Reads, seeks and queries leave that object in place; the changing calls may
 * exchange it. The constructor arguments are kept as members because the real file may be built
 * long after construction.
 */
#pragma once
// An extent whose file is made only when the extent is first changed. Until
// then a null extent file answers (parent data or zeros); the first write,
// prepared write or copy from the parent creates an empty sparse extent
// file, opens it and goes on at the same position. There is no way back.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "diskform/VMDKContentIDUpdater.h"
#include "diskform/VMDKExtentFile.h"
#include "diskform/VMDKGrainTableCache.h"
#include "reliq/Cipher.h"

namespace diskform {

class CVMDKOnDemandExtentFile : public basq::CBase, public virtual IVMDKExtentFile {
 public:
  CVMDKOnDemandExtentFile(basq::IFileSystem* fileSystem, const basq::CURI& uri, basq::IIOStream::Access access,
                          int64_t startGrainIndex, int64_t grainSizeSectors, int64_t extentSizeSectors,
                          int64_t bytesPerSector, bool compressed, int compressionLevel,
                          IVMDKDataProvider* fallbackDataProvider, CVMDKGrainTableCache* cache,
                          CVMDKContentIDUpdater* contentIDUpdater, reliq::ICipher* cipher,
                          const basq::TCryptBuffer<unsigned char>& encryptionKey,
                          const basq::TBuffer<unsigned char>& encryptionIV,
                          const basq::TBuffer<unsigned char>& encryptionKeyHash);

  bool getPlaceholderInUse() const { return m_placeholderInUse; }

  // Not a plain forward: the provider is held both here, for an inner object built later, and by
  // the current inner object.
  void setFallbackDataProvider(IVMDKDataProvider* provider) override;
  int64_t getStartGrainIndex() const override { return m_startGrainIndex; }
  int64_t getGrainSizeSectors() const override { return m_grainSizeSectors; }
  bool getCompressed() const override { return m_compressed; }
  basq::CURI getURI() const override { return m_uri; }
  void seek(int64_t position) override { m_inner->seek(position); }
  int64_t getPosition() const override { return m_inner->getPosition(); }
  void read(void* data, int count) override { m_inner->read(data, count); }
  void write(const void* data, int count) override;
  // Creates no file: while the placeholder is in use this reaches its empty flushChanges.
  void flushChanges() override { m_inner->flushChanges(); }
  // Preparing data does not create the file either. A preparer obtained from the placeholder may
  // supply data that is written after the exchange, so both inner objects need the same grain size
  // and compression settings.
  basq::P<CVMDKDataPreparer> createDataPreparer() override { return m_inner->createDataPreparer(); }
  void writePreparedGrainData(const basq::TBuffer<unsigned char>& data) override;
  void readPreparedGrainData(basq::TBuffer<unsigned char>& out) override { m_inner->readPreparedGrainData(out); }
  int64_t makeGrainIndependentOfParent(int64_t extentGrainIndex) override;
  bool isGrainWritten() override { return m_inner->isGrainWritten(); }
  bool isGrainWrittenAndIndependentOfParent() override { return m_inner->isGrainWrittenAndIndependentOfParent(); }
  basq::P<CVMDKSpaceInfo> gatherSpaceInfo() override { return m_inner->gatherSpaceInfo(); }

 protected:
  // Has to come before a change is forwarded, since the placeholder would refuse it.
  void prepareWrite();
  // The position lives only in m_inner, so it must be carried across the exchange: after
  // seek(65536), a first write has to land at 65536 in the new file, not at 0.
  void updateInnerFileObject(bool usePlaceholder);

 private:
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_uri;
  basq::IIOStream::Access m_access;
  int64_t m_startGrainIndex;
  int64_t m_grainSizeSectors;
  int64_t m_extentSizeSectors;
  int64_t m_bytesPerSector;
  bool m_compressed;
  int m_compressionLevel;
  basq::P<IVMDKDataProvider> m_fallbackDataProvider;
  basq::P<CVMDKGrainTableCache> m_cache;
  basq::P<CVMDKContentIDUpdater> m_contentIDUpdater;
  bool m_placeholderInUse = false;
  // The inline forwards use this without a null check, so it must be set once construction ends.
  basq::P<IVMDKExtentFile> m_inner;
  basq::P<reliq::ICipher> m_cipher;
  // The placeholder's constructor takes no cipher, key, IV or hash; these matter only for the real
  // file.
  basq::TCryptBuffer<unsigned char> m_encryptionKey;
  basq::TBuffer<unsigned char> m_encryptionIV;
  basq::TBuffer<unsigned char> m_encryptionKeyHash;
};

}  // namespace diskform
