#pragma once
// The third stage of a volume backup: puts each grain into the form the
// destination stores (a compressed grain record for a compressed VMDK disk)
// through the destination format's grain preparer.

#include <cstdint>
#include <memory>
#include <vector>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "diskform/VMDKDataPreparer.h"
#include "strx/VolumeBackupPacket.h"
#include "strx/VolumeData.h"

namespace strx {

class CBlockWorkers;

// One thread at a time.
class IVolumeGrainPreparer : public virtual basq::IBase {
 public:
  // False when every grain is stored as read: the pipeline then runs
  // without a preparer.
  virtual bool doesAnything() const = 0;
  // True when aux now holds the prepared form of the grain's bytes, false
  // when the bytes themselves are stored. A short grain stands for one that
  // ends in zeros.
  virtual bool prepareGrainData(const unsigned char* data, int32_t length, int64_t grainIndex,
                                basq::TBuffer<unsigned char>& aux) = 0;
  // Makes a grain prepared for another index valid for this one.
  virtual void patchGrainIndexInPreparedGrainData(basq::TBuffer<unsigned char>& prepared, int64_t grainIndex) = 0;
};

class CVolumeGrainPreparer_VMDK : public basq::CBase, public virtual IVolumeGrainPreparer {
 public:
  // A compression level of -1 is 1.
  CVolumeGrainPreparer_VMDK(int64_t grainSizeSectors, bool compressed, int32_t compressionLevel)
      : m_preparer(new diskform::CVMDKDataPreparer(grainSizeSectors, compressed, compressionLevel)) {}

  bool doesAnything() const override { return m_preparer->doesAnything(); }
  bool prepareGrainData(const unsigned char* data, int32_t length, int64_t grainIndex,
                        basq::TBuffer<unsigned char>& aux) override {
    return m_preparer->prepareGrainBytes(data, size_t(length), grainIndex, aux);
  }
  void patchGrainIndexInPreparedGrainData(basq::TBuffer<unsigned char>& prepared, int64_t grainIndex) override {
    m_preparer->patchGrainIndexInPreparedGrainData(prepared, grainIndex);
  }

 private:
  basq::P<diskform::CVMDKDataPreparer> m_preparer;
};

class CVolumeDataPreparer : public basq::CThread {
 public:
  // Each grain preparer serves one helper thread: with more than one, the
  // grains of a block are prepared side by side. Each grain's form depends
  // on its bytes and index only, so the output does not depend on the
  // count. The grain size must be a multiple of 512.
  CVolumeDataPreparer(IVolumeBackupPacketQueue* input, IVolumeBackupPacketQueue* output,
                      const std::vector<basq::P<IVolumeGrainPreparer>>& grainPreparers, basq::CSignal* unpause,
                      int32_t grainSize);
  ~CVolumeDataPreparer() override;

  bool doesAnything() const { return m_preparers[0]->doesAnything(); }
  void prepareVolumeData(CVolumeData& block);

 protected:
  void runImpl() override;

 private:
  void prepareGrains(IVolumeGrainPreparer& preparer, CVolumeData& block, int32_t first, int32_t end);

  basq::P<IVolumeBackupPacketQueue> m_input, m_output;
  std::vector<basq::P<IVolumeGrainPreparer>> m_preparers;
  basq::P<basq::CSignal> m_unpause;
  int32_t m_grainSize;
  basq::TBuffer<unsigned char> m_preparedZeroGrain;
  CVolumeData* m_current = nullptr;  // the block the workers prepare
  std::unique_ptr<CBlockWorkers> m_workers;
};

}  // namespace strx
