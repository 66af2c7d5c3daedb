#pragma once
// Whether a volume's file system gives a geometry the image can align its
// partition to and skip free clusters by, decided from the figures the
// storage system reported; the source volume logs and throws by it.

#include <cstdint>

namespace strx {

struct CClusterInfo {
  int64_t volumeSize = 0;
  int64_t logicalSectorSize = 0;  // from the volume's size info
  int64_t firstClusterOffset = 0;
  int64_t clusterSize = 0;
  int64_t sectorSize = 0;  // from the cluster info
  int64_t totalClusters = 0;
};

struct CClusterGeometry {
  enum Verdict { usable, sectorSizeDiffers, noClusterSize, tooManyClusters };
  Verdict verdict = usable;
  int64_t expectedClusters = 0;  // those that fit after the first cluster's offset
  // >= 0: the file system falls short of the volume by more than one
  // cluster, and the tail area covers the rest.
  int64_t tailAreaSize = -1;
  // When usable: the cluster size and the first cluster's offset within one.
  int64_t align = 0, anchor = 0;
};

CClusterGeometry decideClusterGeometry(const CClusterInfo& in);

}  // namespace strx
