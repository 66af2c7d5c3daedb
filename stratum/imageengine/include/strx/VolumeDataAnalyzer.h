#pragma once
// The second stage of a volume backup: marks each grain all-zero or
// holding data and stores its MD5 (always of a whole grain, zeros past the
// volume's end). The differ also compares each grain's hash with the one
// stored earlier, marks unchanged grains skipped, drops blocks that hold
// nothing else and renumbers what it passes on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "basq/Buffer.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "reliq/Digest.h"
#include "strx/VolumeBackupPacket.h"
#include "strx/VolumeData.h"
#include "strx/VolumeGrainHashes.h"

namespace strx {

class CBlockWorkers;

class CVolumeDataAnalyzer : public basq::CThread {
 public:
  // With more than one thread the grains of a block are hashed side by
  // side; the hashes are the same.
  CVolumeDataAnalyzer(IVolumeBackupPacketQueue* input, IVolumeBackupPacketQueue* output, basq::CSignal* unpause,
                      int32_t grainSize, int32_t threads = 1);
  ~CVolumeDataAnalyzer() override;

  static int32_t getGrainHashSize() { return 16; }
  void analyzeVolumeData(CVolumeData& block);

 protected:
  void runImpl() override;
  // False drops the packet.
  virtual bool handleVolumeData(CVolumeData& block);
  virtual bool handleNonVolumeDataPacket(CVolumeBackupPacket& packet);

  int32_t m_grainSize;

 private:
  basq::P<IVolumeBackupPacketQueue> m_input, m_output;
  basq::P<basq::CSignal> m_unpause;
  void analyzeGrains(reliq::IDigest& digest, CVolumeData& block, int32_t first, int32_t end);

  std::vector<basq::P<reliq::IDigest>> m_digests;  // one per thread
  basq::TBuffer<unsigned char> m_zeros;
  basq::TBuffer<unsigned char> m_zeroGrainHash;
  CVolumeData* m_current = nullptr;  // the block the workers analyze
  std::unique_ptr<CBlockWorkers> m_workers;
};

class CVolumeDataAnalyzerAndDiffer : public CVolumeDataAnalyzer {
 public:
  // The hash reader stands at the hash of the first grain that will come.
  CVolumeDataAnalyzerAndDiffer(IVolumeBackupPacketQueue* input, IVolumeBackupPacketQueue* output,
                               basq::CSignal* unpause, int32_t grainSize, IVolumeGrainHashReader* hashReader,
                               int32_t threads = 1);

  // Grains of the blocks dropped since the last block passed on.
  int64_t getThrownAwayStreakSkippedPackageStreakGrainCount() const;

 protected:
  bool handleVolumeData(CVolumeData& block) override;
  bool handleNonVolumeDataPacket(CVolumeBackupPacket& packet) override;

 private:
  basq::P<IVolumeGrainHashReader> m_hashReader;
  basq::TBuffer<unsigned char> m_previousHash;
  int64_t m_expectedInput = 0;
  int64_t m_nextOutput = 0;
  int64_t m_expectedGrainPosition = -1;
  bool m_moreHashes = true;
  mutable std::mutex m_mutex;
  int64_t m_streakGrainCount = 0;
};

}  // namespace strx
