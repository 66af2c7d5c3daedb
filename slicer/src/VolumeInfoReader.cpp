/*
 * Answers questions about a volume's cluster layout from a file system header that is loaded on
 * first use. Each getter calls ensureHaveHeader, which picks the header class by the file system
 * name, loads it from the volume's stream and keeps it in m_header for later calls. The
 * constructor does no reading, so errors surface in the getters.
 */
#include "slicer/VolumeInfoReader.h"

#include "VolumeInfo.h"
#include "basq/Error.h"

namespace slicer {

CVolumeInfoReader::CVolumeInfoReader(const basq::CVolumePointer& volume) : m_volume(volume) {}

void CVolumeInfoReader::ensureHaveHeader() {
  if (m_header) return;
  const CVolumeInfo info = CVolumeInfo::read(m_volume);
  const basq::String& name = info.fileSystem;
  basq::P<basq::IIOStream> stream = openVolumeStream(m_volume, basq::IIOStream::accessRead);
  basq::P<IFileSystemHeader> header;
  if (name == "NTFS") {
    // A volume that reports no cluster size cannot be counted in clusters.
    if (info.clusterBytes <= 0) throw basq::CError("Cannot load filesystem header. NTFS volume reports no cluster size.");
    // NTFS gets its numbers from CVolumeInfo; the FAT and exFAT headers are built without
    // arguments and take theirs from the stream in load.
    header = basq::P<IFileSystemHeader>(
        new CNTFSHeader(info.clusterBytes, info.logicalSectorBytes, info.totalSpace / info.clusterBytes));
  } else if (name == "FAT" || name == "FAT16" || name == "FAT32") {
    header = basq::P<IFileSystemHeader>(new CFATHeader);
  } else if (name == "exFAT") {
    header = basq::P<IFileSystemHeader>(new CExFATHeader);
  } else {
    throw basq::CError("Cannot load filesystem header. Unsupported filesystem: '" + name + "'.");
  }
  header->load(*stream);
  // Stored after load has succeeded, so a failed attempt leaves m_header empty and the next getter
  // tries again.
  m_header = header;
}

int CVolumeInfoReader::getClusterSizeBytes() {
  ensureHaveHeader();
  return m_header->getClusterSizeBytes();
}

int CVolumeInfoReader::getFirstClusterNumber() {
  ensureHaveHeader();
  return m_header->getFirstClusterNumber();
}

int CVolumeInfoReader::getFirstClusterOffsetBytes() {
  ensureHaveHeader();
  return m_header->getFirstClusterOffsetBytes();
}

int CVolumeInfoReader::getSectorSizeBytes() {
  ensureHaveHeader();
  return m_header->getSectorSizeBytes();
}

int64_t CVolumeInfoReader::getTotalClusterCount() {
  ensureHaveHeader();
  return m_header->getTotalClusterCount();
}

}  // namespace slicer
