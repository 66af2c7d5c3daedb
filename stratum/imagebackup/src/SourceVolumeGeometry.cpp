#include "strx/SourceVolumeGeometry.h"

namespace strx {

namespace {
// Slack beyond the missing clusters: the file system's own tail metadata may lie there.
constexpr int64_t kTailSlack = 1048576;  // 1 MiB
}  // namespace

CClusterGeometry decideClusterGeometry(const CClusterInfo& in) {
  CClusterGeometry out;
  if (in.sectorSize != in.logicalSectorSize) {
    out.verdict = CClusterGeometry::sectorSizeDiffers;
    return out;
  }
  // A file system that reports no cluster size has no geometry to align
  // to or to skip by.
  if (in.clusterSize <= 0) {
    out.verdict = CClusterGeometry::noClusterSize;
    return out;
  }
  out.expectedClusters = (in.volumeSize - in.firstClusterOffset) / in.clusterSize;
  if (in.totalClusters > out.expectedClusters) {
    out.verdict = CClusterGeometry::tooManyClusters;
    return out;
  }
  if (in.totalClusters < out.expectedClusters - 1)
    out.tailAreaSize = in.clusterSize * (out.expectedClusters - in.totalClusters) + kTailSlack;
  out.align = in.clusterSize;
  out.anchor = in.firstClusterOffset % in.clusterSize;
  return out;
}

}  // namespace strx
