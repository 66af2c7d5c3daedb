#pragma once
// The four numbers the image engine needs of a volume, from its boot header
// (FAT, exFAT) or from what the system reports (NTFS). The header is loaded
// at the first getter call.

#include "basq/Base.h"
#include "slicer/FileSystemHeader.h"
#include "basq/Volume.h"

namespace slicer {

class CVolumeInfoReader : public basq::CBase {
 public:
  explicit CVolumeInfoReader(const basq::CVolumePointer& volume);
  CVolumeInfoReader(const CVolumeInfoReader& o) = default;

  int getClusterSizeBytes();
  int getFirstClusterNumber();
  int getFirstClusterOffsetBytes();
  int getSectorSizeBytes();
  int64_t getTotalClusterCount();

 protected:
  // A failed load leaves no header, so a later call tries again.
  void ensureHaveHeader();

 private:
  basq::CVolumePointer m_volume;
  basq::P<IFileSystemHeader> m_header;
};

}  // namespace slicer
