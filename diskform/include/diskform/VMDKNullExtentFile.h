/*
 * Answers the extent file interface from constructor values, a fallback provider and one current
 * position; it holds no stream and no file system. A caller seeks first, because read,
 * isGrainWritten and the prepared-grain calls take no position and work from that shared state.
 * The provider can be replaced between calls.
 */
#pragma once
// The placeholder for an extent whose file does not exist yet: reads give
// the parent's data through the fallback provider, or zeros; every change is
// refused (the on-demand extent file creates the real file first).

#include <cstdint>

#include "basq/Base.h"
#include "basq/URI.h"
#include "diskform/VMDKDataPreparer.h"
#include "diskform/VMDKExtentFile.h"
#include "diskform/VMDKSpaceInfo.h"

namespace diskform {

class CVMDKNullExtentFile : public basq::CBase, public virtual IVMDKExtentFile {
 public:
  CVMDKNullExtentFile(const basq::CURI& uri, int64_t startGrainIndex, int64_t grainSizeSectors,
                      int64_t extentSizeSectors, int64_t bytesPerSector, bool compressed, int compressionLevel,
                      IVMDKDataProvider* fallbackDataProvider);

  void setFallbackDataProvider(IVMDKDataProvider* provider) override { m_fallbackDataProvider = provider; }
  int64_t getStartGrainIndex() const override { return m_startGrainIndex; }
  int64_t getGrainSizeSectors() const override { return m_grainSizeSectors; }
  bool getCompressed() const override { return m_compressed; }
  basq::CURI getURI() const override { return m_uri; }
  void seek(int64_t position) override;
  int64_t getPosition() const override { return m_position; }
  void read(void* data, int count) override;
  void write(const void* data, int count) override;
  // Succeeds instead of refusing: no change is accepted here, so nothing can be pending, and an
  // owner may flush without asking which kind of extent it holds.
  void flushChanges() override {}
  basq::P<CVMDKDataPreparer> createDataPreparer() override;
  void writePreparedGrainData(const basq::TBuffer<unsigned char>& data) override;
  void readPreparedGrainData(basq::TBuffer<unsigned char>& out) override;
  int64_t makeGrainIndependentOfParent(int64_t extentGrainIndex) override;
  bool isGrainWritten() override;
  // Constant because no grain is stored in this extent; what a read returns comes from the parent
  // or is zeros.
  bool isGrainWrittenAndIndependentOfParent() override { return false; }
  // A fresh default object per call, so a caller that adds to it cannot alter a later answer.
  basq::P<CVMDKSpaceInfo> gatherSpaceInfo() override { return new CVMDKSpaceInfo; }

 private:
  basq::CProps uriProps() const;

  basq::CURI m_uri;
  int64_t m_startGrainIndex;
  int64_t m_grainSizeSectors;
  int64_t m_extentSizeSectors;
  int64_t m_bytesPerSector;
  bool m_compressed;
  int m_compressionLevel;
  int64_t m_grainSizeBytes;
  int64_t m_extentSizeBytes;
  basq::P<IVMDKDataProvider> m_fallbackDataProvider;
  int64_t m_position = 0;
  basq::P<CVMDKDataPreparer> m_dataPreparer;
  basq::P<basq::TBuffer<unsigned char>> m_preparedZeroGrain;
};

}  // namespace diskform
