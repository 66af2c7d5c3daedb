#pragma once
// Which parts of a volume hold no data, and which clusters its file system
// marked bad. The readers ask the volume device; the analyzers answer in
// byte positions of the source stream, whose cluster 0 lies at areaStart.
// A used cluster taken for free is lost data, so the map is the file
// system's own, bit for bit. None of these classes locks: each belongs to
// the one volume reader that uses it.

#include <cstdint>
#include <vector>

#include "basq/FileStream.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

class CVolumeUsedMaskReader : public basq::CBase, public virtual IVolumeUsedMaskReader {
 public:
  // Opens the volume device read-only and fetches the first chunk once,
  // which fixes the total cluster count; the next fetchChunk asks again.
  explicit CVolumeUsedMaskReader(const basq::CVolumePointer& volume);

  int64_t getTotalClusterCount() override { return m_totalClusterCount; }
  // Makes the chunk holding the cluster current (no call when it already is).
  void fetchChunk(int64_t cluster) override;
  const uint8_t* getChunkMaskData() override { return m_buffer.data() + m_bitmapOffset; }
  int getChunkClusterCount() override { return m_chunkClusterCount; }
  int64_t getChunkStartCluster() override { return m_chunkStartCluster; }
  int getClusterSizeBytes() override { return m_clusterSizeBytes; }

  // Chosen: 1 MiB of bitmap maps 8 Mi clusters per device call, few calls for any volume.
  static constexpr size_t kBufferBytes = 1048576;

 private:
  std::vector<uint8_t> m_buffer;
  size_t m_bitmapOffset = 0;
  int m_chunkClusterCount = 0;
  int64_t m_chunkStartCluster = 0;
  int m_clusterSizeBytes;
  int64_t m_totalClusterCount = -1;
  basq::P<basq::CWindowsFileHandle> m_handle;
};

class CVolumeFreeSpaceAnalyzer : public basq::CBase, public virtual IVolumeFreeSpaceAnalyzer {
 public:
  CVolumeFreeSpaceAnalyzer(int64_t areaStart, IVolumeUsedMaskReader* reader /* kept */);

  // False for a range reaching outside the clusters; one used cluster makes
  // the range not free.
  bool isRangeFree(int64_t position, int64_t length) override;
  // Zeroes (when data is given; data[0] stands for position) the bytes of
  // free clusters inside the range clipped to the clusters; returns how many.
  int64_t zeroOutFreeParts(int64_t position, int64_t length, uint8_t* data) override;

 private:
  int64_t m_areaStart, m_areaEnd;
  basq::P<IVolumeUsedMaskReader> m_reader;
  int64_t m_clusterSize;
};

class CVolumeBadClusterListReader : public basq::CBase, public virtual IVolumeBadClusterListReader {
 public:
  explicit CVolumeBadClusterListReader(const basq::CVolumePointer& volume);
  // False when the file system keeps no list of bad clusters.
  bool tryGetBadClusterList(int64_t firstCluster, int64_t endCluster, basq::TArray<int64_t>& out) override;

 private:
  basq::CVolumePointer m_volume;
  basq::P<basq::CWindowsFileHandle> m_handle;
  std::vector<uint8_t> m_buffer;
};

class CVolumeBadClusterAnalyzer : public basq::CBase, public virtual IVolumeBadClusterAnalyzer {
 public:
  CVolumeBadClusterAnalyzer(int64_t areaStart, int clusterSize, IVolumeBadClusterListReader* reader /* kept */);
  int getClusterSize() override { return m_clusterSize; }
  // Stream positions of the bad clusters touching [start, end).
  bool tryGetBadClusterPositions(int64_t start, int64_t end, basq::TArray<int64_t>& out) override;

 private:
  int m_clusterSize;
  int64_t m_areaStart;
  basq::P<IVolumeBadClusterListReader> m_reader;
};

}  // namespace strx
