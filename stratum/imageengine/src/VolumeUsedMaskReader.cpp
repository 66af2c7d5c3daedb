#include "strx/VolumeUsedMaskReader.h"

#include <cstring>

#include "basq/Error.h"
#include "win/DiskControl.h"

namespace strx {

using basq::CProps;
using basq::P;
using basq::String;
using basq::toString;

namespace {

// Layouts of the system's replies: VOLUME_BITMAP_BUFFER (two 64-bit numbers before the bits) and
// RETRIEVAL_POINTERS_BUFFER (a 16-byte header, then 16-byte extents, asked for 32 at a time).
constexpr size_t kBitmapHeader = 16;
constexpr size_t kRetrievalHeader = 16, kRetrievalExtents = 32, kRetrievalExtentBytes = 16;
// A chunk's cluster count is an int: one that reaches INT_MAX is a broken reader.
constexpr int64_t kTooBigChunk = 2147483647;

int64_t load64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

P<basq::CWindowsFileHandle> openVolumeDevice(const basq::CVolumePointer& volume) {
  using H = basq::CWindowsFileHandle;
  return new H(volume.getDevicePath(), H::kGenericRead, H::kShareRead | H::kShareWrite | H::kShareDelete,
               H::kOpenExisting, H::kFlagNoBuffering);
}

// Windows error codes as the errno values that system errors carry here.
[[noreturn]] void throwDeviceError(uint32_t error, const CProps& props) {
  int err = EIO;
  if (error == win::kErrorInvalidFunction) err = ENOTTY;
  else if (error == win::kErrorInvalidParameter) err = EINVAL;
  else if (error == win::kErrorFileNotFound) err = ENOENT;
  basq::throwSysError(err, String(), props);
}

// Walks the clusters [first, end) chunk by chunk; f(cluster, used) returns
// false to stop. Returns false when f stopped.
template <class F>
bool walkClusters(IVolumeUsedMaskReader* reader, int64_t first, int64_t end, F f) {
  int64_t c = first;
  while (c < end) {
    reader->fetchChunk(c);
    const int64_t count = reader->getChunkClusterCount();
    if (count >= kTooBigChunk)
      throw basq::CError("Internal error: used mask reader returned a chunk that is too big (" + toString(count) +
                         " clusters)");
    const int64_t start = reader->getChunkStartCluster();
    const uint8_t* mask = reader->getChunkMaskData();
    const int64_t chunkEnd = std::min(end, start + count);
    for (; c < chunkEnd; ++c) {
      const int64_t i = c - start;
      if (!f(c, (mask[i >> 3] >> (i & 7)) & 1)) return false;
    }
  }
  return true;
}

}  // namespace

CVolumeUsedMaskReader::CVolumeUsedMaskReader(const basq::CVolumePointer& volume)
    : m_buffer(kBufferBytes),
      m_clusterSizeBytes(basq::COnDemandVolumeInfo::fromPointer(volume)->getClusterBytes()),
      m_handle(openVolumeDevice(volume)) {
  fetchChunk(0);
  m_chunkStartCluster = 0;
  m_chunkClusterCount = 0;
}

void CVolumeUsedMaskReader::fetchChunk(int64_t cluster) {
  if (cluster >= m_chunkStartCluster && cluster < m_chunkStartCluster + m_chunkClusterCount) return;
  std::memset(m_buffer.data(), 0, 24);
  uint32_t returned = 0;
  const uint32_t error =
      win::deviceIoControl(m_handle->getPath().toString().toUTF8(), win::kFsctlGetVolumeBitmap, &cluster,
                           sizeof cluster, m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), &returned);
  if (error != win::kErrorSuccess && error != win::kErrorMoreData)
    throwDeviceError(error, CProps{{u"func", u"DeviceIoControl(FSCTL_GET_VOLUME_BITMAP)"},
                                   {u"action", u"CVolumeUsedMaskReader::nextChunk"},
                                   {u"requestedClusterIndex", toString(cluster)},
                                   {u"outBufferSize", toString(static_cast<int64_t>(m_buffer.size()))}});
  const int64_t start = load64(m_buffer.data());
  int64_t bits = load64(m_buffer.data() + 8);
  const int64_t size = start + bits;
  if (m_totalClusterCount < 0) {
    m_totalClusterCount = size;
  } else if (size != m_totalClusterCount) {
    throw basq::CError("Internal error: volume used mask has changed its size (original size: " +
                       toString(m_totalClusterCount) + " clusters, new size: " + toString(size) + " clusters)");
  }
  bits = std::min<int64_t>(bits, static_cast<int64_t>(returned) * 8 - 128);
  if (bits <= 0)
    throw basq::CError("Internal error: volume used mask chunk has size 0 (volume size: " +
                       toString(m_totalClusterCount) + " clusters, start cluster: " + toString(start) + ")");
  if (cluster < start || start < 0 || cluster >= start + bits)
    throw basq::CError("Invalid start cluster index returned by DeviceIoControl(FSCTL_GET_VOLUME_BITMAP)", String(), -1,
                       CProps{{u"action", u"CVolumeUsedMaskReader::nextChunk"},
                              {u"requestedClusterIndex", toString(cluster)},
                              {u"actualStartCluster", toString(start)},
                              {u"actualClusterCount", toString(bits)},
                              {u"outBufferSize", toString(static_cast<int64_t>(m_buffer.size()))}});
  m_chunkStartCluster = start;
  m_chunkClusterCount = static_cast<int>(bits);
  m_bitmapOffset = kBitmapHeader;
}

CVolumeFreeSpaceAnalyzer::CVolumeFreeSpaceAnalyzer(int64_t areaStart, IVolumeUsedMaskReader* reader)
    : m_areaStart(areaStart), m_reader(reader), m_clusterSize(reader->getClusterSizeBytes()) {
  if (m_clusterSize <= 0) throw basq::CInvalidArgError(u"CVolumeFreeSpaceAnalyzer constructor", u"cluster size is 0");
  m_areaEnd = m_areaStart + m_clusterSize * reader->getTotalClusterCount();
}

bool CVolumeFreeSpaceAnalyzer::isRangeFree(int64_t position, int64_t length) {
  if (position < m_areaStart || position + length > m_areaEnd) return false;
  const int64_t from = position - m_areaStart;
  const int64_t first = from / m_clusterSize;
  const int64_t end = (from + length + m_clusterSize - 1) / m_clusterSize;
  return walkClusters(m_reader.get(), first, end, [](int64_t, bool used) { return !used; });
}

int64_t CVolumeFreeSpaceAnalyzer::zeroOutFreeParts(int64_t position, int64_t length, uint8_t* data) {
  const int64_t start = std::max(position, m_areaStart), end = std::min(position + length, m_areaEnd);
  if (start >= end) return 0;
  const int64_t startIn = start - m_areaStart, endIn = end - m_areaStart;
  int64_t freeBytes = 0;
  walkClusters(m_reader.get(), startIn / m_clusterSize, (endIn + m_clusterSize - 1) / m_clusterSize,
               [&](int64_t cluster, bool used) {
                 if (used) return true;
                 const int64_t zeroStart = std::max(cluster * m_clusterSize, startIn);
                 const int64_t zeroEnd = std::min((cluster + 1) * m_clusterSize, endIn);
                 if (zeroStart >= zeroEnd) {
                   const int64_t chunkStart = m_reader->getChunkStartCluster() * m_clusterSize;
                   throw basq::CError(
                       "Internal error: empty range for free cluster during CVolumeFreeSpaceAnalyzer::zeroOutFreeParts. "
                       "(zeroStartInMaskArea: " + toString(zeroStart) + ", zeroEndInMaskArea: " + toString(zeroEnd) +
                       ", startInMaskArea: " + toString(startIn) + ", endInMaskArea: " + toString(endIn) +
                       ", cursorPosInMaskArea: " + toString(cluster * m_clusterSize) +
                       ", chunkStartInMaskArea: " + toString(chunkStart) +
                       ", chunkClusters: " + toString(m_reader->getChunkClusterCount()) + ")");
                 }
                 if (data) std::memset(data + (zeroStart + m_areaStart - position), 0, static_cast<size_t>(zeroEnd - zeroStart));
                 freeBytes += zeroEnd - zeroStart;
                 return true;
               });
  return freeBytes;
}

CVolumeBadClusterListReader::CVolumeBadClusterListReader(const basq::CVolumePointer& volume)
    : m_volume(volume), m_handle(openVolumeDevice(volume)) {}

bool CVolumeBadClusterListReader::tryGetBadClusterList(int64_t firstCluster, int64_t endCluster,
                                                       basq::TArray<int64_t>& out) {
  if (!m_handle) return false;
  if (firstCluster >= endCluster) return true;
  const size_t grownFrom = out.size();
  int64_t f = firstCluster;
  for (;;) {
    m_buffer.assign(kRetrievalHeader + kRetrievalExtents * kRetrievalExtentBytes, 0);
    uint32_t returned = 0;
    const uint32_t error =
        win::deviceIoControl(m_handle->getPath().toString().toUTF8(), win::kFsctlGetRetrievalPointers, &f, sizeof f,
                             m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), &returned);
    if (error == win::kErrorInvalidParameter || error == win::kErrorInvalidFunction) {
      if (out.size() == grownFrom) return false;
    }
    if (error != win::kErrorSuccess && error != win::kErrorMoreData && error != win::kErrorHandleEOF)
      throwDeviceError(error, CProps{{u"action", u"CVolumeBadClusterListReader::getBadClusterList"},
                                     {u"func", u"DeviceIoControl(FSCTL_GET_RETRIEVAL_POINTERS)"},
                                     {u"volumePointer", m_volume.toString()}});
    if (returned == 0) return true;
    const uint32_t count = load32(m_buffer.data());
    if (count == 0) return true;
    int64_t v = load64(m_buffer.data() + 8);
    for (uint32_t i = 0; i < count && i < kRetrievalExtents && v < endCluster; ++i) {
      const uint8_t* e = m_buffer.data() + kRetrievalHeader + i * kRetrievalExtentBytes;
      const int64_t next = load64(e), lcn = load64(e + 8);
      if (lcn != -1) {
        if (lcn != v)
          throw basq::CError("Internal error in CVolumeBadClusterListReader::getBadClusterList. VCN and LCN of volume "
                             "extent are not the same (VCN: " + toString(v) + ", LCN: " + toString(lcn) + ")");
        for (int64_t c = v; c < next; ++c)
          if (c >= firstCluster && c < endCluster) out.add(c);
      }
      v = next;
    }
    if (v < f || v >= endCluster) return true;
    f = v;
  }
}

CVolumeBadClusterAnalyzer::CVolumeBadClusterAnalyzer(int64_t areaStart, int clusterSize,
                                                     IVolumeBadClusterListReader* reader)
    : m_clusterSize(clusterSize), m_areaStart(areaStart), m_reader(reader) {
  if (m_clusterSize <= 0) throw basq::CInvalidArgError(u"CVolumeBadClusterAnalyzer constructor", u"cluster size is 0");
}

bool CVolumeBadClusterAnalyzer::tryGetBadClusterPositions(int64_t start, int64_t end, basq::TArray<int64_t>& out) {
  const int64_t a = std::max<int64_t>(0, start - m_areaStart), b = end - m_areaStart;
  if (a >= b) return true;
  basq::TArray<int64_t> clusters;
  if (!m_reader->tryGetBadClusterList(a / m_clusterSize, (b + m_clusterSize - 2) / m_clusterSize + 1, clusters))
    return false;
  for (int64_t c : clusters) out.add(c * m_clusterSize + m_areaStart);
  return true;
}

}  // namespace strx
