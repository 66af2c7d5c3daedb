#pragma once
// Boot headers of the file systems whose volumes are imaged: the four
// numbers the image engine needs (cluster size, sector size, cluster count,
// byte offset of the first cluster) and the number of that first cluster.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"

namespace slicer {

class IFileSystemHeader : public virtual basq::IBase {
 public:
  // Reads and checks the header from a stream at the volume's first byte.
  virtual void load(basq::IInStream& stream) = 0;
  virtual int getClusterSizeBytes() const = 0;
  virtual int getSectorSizeBytes() const = 0;
  virtual int64_t getTotalClusterCount() const = 0;
  // From the start of the volume.
  virtual int getFirstClusterOffsetBytes() const = 0;
  virtual int getFirstClusterNumber() const = 0;
};

// exFAT: the whole first sector.
class CExFATHeader : public basq::CBase, public virtual IFileSystemHeader {
 public:
  struct Raw {
    uint8_t bytes[512];
  };

  CExFATHeader();
  CExFATHeader(const CExFATHeader& o) = default;
  CExFATHeader& operator=(const CExFATHeader& o) = default;

  void load(basq::IInStream& stream) override;
  int getClusterSizeBytes() const override;
  int getSectorSizeBytes() const override;
  int64_t getTotalClusterCount() const override;
  int getFirstClusterOffsetBytes() const override;
  int getFirstClusterNumber() const override { return 0; }
  int getClusterSizeSectors() const;

  Raw& getRaw() { return m_raw; }
  const Raw& getRaw() const { return m_raw; }

 private:
  Raw m_raw;
};

// FAT12, FAT16 and FAT32: the first 353 bytes of the boot sector.
class CFATHeader : public basq::CBase, public virtual IFileSystemHeader {
 public:
  struct Raw {
    uint8_t bytes[353];
  };

  CFATHeader();
  CFATHeader(const CFATHeader& o) = default;
  CFATHeader& operator=(const CFATHeader& o) = default;

  void load(basq::IInStream& stream) override;
  int getClusterSizeBytes() const override;
  int getSectorSizeBytes() const override;
  // Clusters of the data area.
  int64_t getTotalClusterCount() const override;
  // Where the data area begins.
  int getFirstClusterOffsetBytes() const override;
  int getFirstClusterNumber() const override { return 2; }
  int getNumberOfSectors() const;
  int getSectorsPerFAT() const;
  // The 16-bit FAT size is 0 only on FAT32.
  bool isFAT32() const;

  Raw& getRaw() { return m_raw; }
  const Raw& getRaw() const { return m_raw; }

 private:
  Raw m_raw;
};

// NTFS: nothing is read; the values come from what the system reports for the volume.
class CNTFSHeader : public basq::CBase, public virtual IFileSystemHeader {
 public:
  CNTFSHeader(int clusterSize, int sectorSize, int64_t totalClusterCount)
      : m_clusterSize(clusterSize), m_sectorSize(sectorSize), m_totalClusterCount(totalClusterCount) {}
  CNTFSHeader(const CNTFSHeader& o) = default;
  CNTFSHeader& operator=(const CNTFSHeader& o) = default;

  void load(basq::IInStream&) override {}
  int getClusterSizeBytes() const override { return m_clusterSize; }
  int getSectorSizeBytes() const override { return m_sectorSize; }
  int64_t getTotalClusterCount() const override { return m_totalClusterCount; }
  int getFirstClusterOffsetBytes() const override { return 0; }
  int getFirstClusterNumber() const override { return 0; }

 private:
  int m_clusterSize;
  int m_sectorSize;
  int64_t m_totalClusterCount;
};

}  // namespace slicer
