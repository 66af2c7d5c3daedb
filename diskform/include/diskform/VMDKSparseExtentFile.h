#pragma once
// One extent file in the hosted sparse format, opened over a stream: checks
// the header and, for an encrypted file, the key; builds the grain directory,
// the grain allocator and one grain object; offers byte I/O at a position
// inside the extent and whole-grain I/O in prepared form.
//
// Every change is announced to the content-ID updater first; a file without
// one can only be read. Changes reach the file on flushChanges, when tables
// leave the cache, when the grain object moves on, and on destruction.
// One thread at a time.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "diskform/VMDKContentIDUpdater.h"
#include "diskform/VMDKDataPreparer.h"
#include "diskform/VMDKExtentFile.h"
#include "diskform/VMDKGrain.h"
#include "diskform/VMDKGrainAllocator.h"
#include "diskform/VMDKGrainDirectory.h"
#include "diskform/VMDKGrainTableCache.h"
#include "diskform/VMDKSparseExtentHeader.h"
#include "diskform/VMDKSpaceInfo.h"
#include "reliq/Cipher.h"

namespace diskform {

class CVMDKSparseExtentFile : public basq::CBase, public virtual IVMDKExtentFile {
 public:
  // Reads the header at the stream's position (the start of a fresh stream).
  // Keeps the stream, the cache, the fallback, the updater and the cipher
  // (any of the last four may be null) for its life.
  CVMDKSparseExtentFile(basq::IIOStream* stream /* kept */, basq::IIOStream::Access access, int64_t startGrainIndex,
                        int compressionLevel, CVMDKGrainTableCache* cache /* kept */,
                        IVMDKDataProvider* fallbackDataProvider /* kept */,
                        CVMDKContentIDUpdater* contentIDUpdater /* kept */, reliq::ICipher* cipher /* kept */,
                        const basq::TCryptBuffer<unsigned char>& encryptionKey,
                        const basq::TBuffer<unsigned char>& encryptionIV);
  ~CVMDKSparseExtentFile() override;
  CVMDKSparseExtentFile(const CVMDKSparseExtentFile&) = delete;
  CVMDKSparseExtentFile& operator=(const CVMDKSparseExtentFile&) = delete;

  basq::P<basq::IIOStream> getStream() const { return m_stream; }
  basq::P<CVMDKSparseExtentHeader> getHeader() const { return m_header; }
  int64_t getCapacityBytes() const { return m_capacityBytes; }

  void setFallbackDataProvider(IVMDKDataProvider* provider) override;
  int64_t getStartGrainIndex() const override { return m_startGrainIndex; }
  int64_t getGrainSizeSectors() const override { return m_grainSizeSectors; }
  bool getCompressed() const override { return m_compressed; }
  basq::CURI getURI() const override { return m_stream->getURI(); }
  void seek(int64_t position) override;
  int64_t getPosition() const override { return m_position; }
  void read(void* data, int count) override;
  void write(const void* data, int count) override;
  void flushChanges() override;
  basq::P<CVMDKDataPreparer> createDataPreparer() override;
  void writePreparedGrainData(const basq::TBuffer<unsigned char>& data) override;
  void readPreparedGrainData(basq::TBuffer<unsigned char>& out) override;
  int64_t makeGrainIndependentOfParent(int64_t extentGrainIndex) override;
  bool isGrainWritten() override;
  bool isGrainWrittenAndIndependentOfParent() override;
  basq::P<CVMDKSpaceInfo> gatherSpaceInfo() override;

 protected:
  // How many of n bytes can move now, with the grain at the position open.
  int64_t beginIOOp(int64_t n);
  void onAboutToChange();
  void verifyHaveWriteAccess();

 private:
  basq::CProps uriProps() const;
  basq::CProps grainProps(bool withExtentSize) const;
  void checkPreparedGrainPosition(bool writing);
  void beginWholeGrainIOOp(const char* operation);

  basq::P<basq::IIOStream> m_stream;
  basq::IIOStream::Access m_access;
  basq::P<CVMDKGrainTableCache> m_cache;
  int64_t m_startGrainIndex;
  basq::P<IVMDKDataProvider> m_fallbackDataProvider;
  basq::P<CVMDKContentIDUpdater> m_contentIDUpdater;
  basq::P<CVMDKSparseExtentHeader> m_header;
  int64_t m_capacitySectors = 0;
  int64_t m_capacityBytes = 0;
  int64_t m_grainSizeSectors = 0;
  int64_t m_grainSizeBytes = 0;
  bool m_compressed = false;
  int m_compressionLevel;
  basq::P<CVMDKGrainDirectory> m_grainDirectory;
  basq::P<CVMDKGrainAllocator> m_grainAllocator;
  basq::P<CVMDKGrain> m_grain;
  int64_t m_currentGrainIndex = -1;
  int64_t m_position = 0;
  basq::P<reliq::ICipher> m_cipher;
  basq::TCryptBuffer<unsigned char> m_encryptionKey;
  basq::TBuffer<unsigned char> m_encryptionIV;
};

}  // namespace diskform
