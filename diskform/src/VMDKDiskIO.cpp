#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKDisk.h"
#include "diskform/VMDKLowLevelFileStream.h"
#include "diskform/VMDKOnDemandExtentFile.h"
#include "diskform/VMDKSparseExtentFile.h"

namespace diskform {

using basq::String;
using basq::toString;

basq::CProps CVMDKDisk::grainProps(bool withDiskSize) const {
  basq::CProps p{{"mainFileURI", m_mainFileURI.toString(true)}};
  p.set("position", toString(m_position));
  p.set("grainSize", toString(m_grainSizeBytes));
  if (withDiskSize) p.set("diskSize", toString(m_sizeBytes));
  return p;
}

void CVMDKDisk::seek(int64_t position) {
  if (position < 0 || position > m_sizeBytes) {
    basq::CProps p{{"mainFileURI", m_mainFileURI.toString(true)}};
    p.set("diskSize", toString(m_sizeBytes));
    throw basq::CIOError(basq::CIOError::badSeek, "Bad seek position in VMDK disk: " + toString(position), p);
  }
  m_position = position;
}

void CVMDKDisk::beginIOOp(int64_t wanted, basq::P<IVMDKExtentFile>& extent, int64_t& bytes) {
  if (m_currentExtent &&
      (m_position < m_currentExtentStart || m_position >= m_currentExtentStart + m_currentExtentSize)) {
    basq::P<IVMDKExtentFile> leaving = std::move(m_currentExtent);
    m_currentExtentURI = basq::CURI();
    m_currentExtentStart = -1;
    m_currentExtentSize = 0;
    leaving->flushChanges();
  }
  if (!m_currentExtent) {
    auto it = m_extents.find(CExtentKey{m_position / 512, 1});
    if (it == m_extents.end())
      throw basq::CError("Internal error: cannot find VMDK extent for position " + toString(m_position), String(), -1,
                         basq::CProps{{"mainURI", m_mainFileURI.toString(true)}});
    try {
      const basq::CURI uri = it->second.uri.toNormalized();
      basq::P<IVMDKExtentFile> opened;
      if (!m_createExtentFilesOnDemand || m_fileSystem->fileExists(uri)) {
        basq::P<basq::IIOStream> stream = openVMDKFileStream(m_fileSystem, uri, m_access);
        opened = new CVMDKSparseExtentFile(stream, m_access, it->second.startGrainIndex, m_compressionLevel, m_cache,
                                           m_parentDataProvider, m_contentIDUpdater, m_cipher, m_encryptionKey,
                                           m_encryptionIV);
      } else {
        opened = new CVMDKOnDemandExtentFile(m_fileSystem, uri, m_access, it->second.startGrainIndex,
                                             m_grainSizeSectors, it->first.sizeSectors, 512, m_compressed,
                                             m_compressionLevel, m_parentDataProvider, m_cache, m_contentIDUpdater,
                                             m_cipher, m_encryptionKey, m_encryptionIV, m_encryptionKeyHash);
      }
      m_currentExtent = opened;
      m_currentExtentURI = uri;
      m_currentExtentStart = it->first.startSector * 512;
      m_currentExtentSize = it->first.sizeSectors * 512;
    } catch (const basq::CError& e) {
      basq::logError(e,
                     "Error opening VMDK extent file on demand (path: '" + it->second.uri.toString(true) +
                         "'). Letting exception through.",
                     basq::getEmptyString());
      throw;
    }
  }
  const int64_t offset = m_position - m_currentExtentStart;
  if (m_currentExtent->getPosition() != offset) m_currentExtent->seek(offset);
  extent = m_currentExtent;
  bytes = std::min(wanted, m_currentExtentSize - offset);
}

void CVMDKDisk::read(void* data, int32_t count) {
  if (count > 0 && m_position + count > m_sizeBytes) {
    basq::CProps p{{"mainFileURI", m_mainFileURI.toString(true)}};
    p.set("position", toString(m_position));
    p.set("bytesToRead", toString(count));
    throw basq::CIOError(basq::CIOError::unexpectedEndOfData, "Read exceeds VMDK disk size.", p);
  }
  auto* dst = static_cast<unsigned char*>(data);
  int64_t left = count;
  while (left > 0) {
    basq::P<IVMDKExtentFile> extent;
    int64_t k = 0;
    beginIOOp(left, extent, k);
    extent->read(dst, int(k));
    dst += k;
    left -= k;
    m_position += k;
  }
}

void CVMDKDisk::write(const void* data, int32_t count) {
  if (count > 0 && m_position + count > m_sizeBytes) {
    basq::CProps p{{"mainFileURI", m_mainFileURI.toString(true)}};
    p.set("position", toString(m_position));
    p.set("bytesToWrite", toString(count));
    throw basq::CIOError(basq::CIOError::writeError, "Write exceeds VMDK disk size.", p);
  }
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError("Internal error: CVMDKDisk::write was called, but the disk was not opened for writing.",
                       String(), -1);
  const auto* src = static_cast<const unsigned char*>(data);
  int64_t left = count;
  while (left > 0) {
    basq::P<IVMDKExtentFile> extent;
    int64_t k = 0;
    beginIOOp(left, extent, k);
    extent->write(src, int(k));
    src += k;
    left -= k;
    m_position += k;
  }
}

void CVMDKDisk::checkPreparedGrainPosition(bool writing) {
  if (m_position + m_grainSizeBytes > m_sizeBytes)
    throw basq::CIOError(basq::CIOError::writeError,
                         writing ? "Prepared grain write exceeds VMDK disk size."
                                 : "Prepared grain read exceeds VMDK disk size.",
                         grainProps(true));
  if (m_position % m_grainSizeBytes != 0)
    throw basq::CIOError(basq::CIOError::notAligned,
                         writing ? "Prepared grain write in VMDK disk can only be done on a grain boundary."
                                 : "Prepared grain read in VMDK disk can only be done on a grain boundary.",
                         grainProps(false));
}

void CVMDKDisk::beginWholeGrainIOOp(const char* operation, basq::P<IVMDKExtentFile>& extent) {
  int64_t k = 0;
  beginIOOp(m_grainSizeBytes, extent, k);
  if (k == m_grainSizeBytes) return;
  basq::CProps p = grainProps(false);
  p.set("opBytes", toString(k));
  p.set("diskSize", toString(m_sizeBytes));
  throw basq::CError(String("Internal error: CVMDKDisk::beginIOOp in CVMDKDisk::") + operation +
                         " returned less than the grain size.",
                     String(), -1, p);
}

void CVMDKDisk::readPreparedGrainData(basq::TBuffer<unsigned char>& out) {
  checkPreparedGrainPosition(false);
  basq::P<IVMDKExtentFile> extent;
  beginWholeGrainIOOp("tryRreparedGrainData", extent);
  extent->readPreparedGrainData(out);
  m_position += m_grainSizeBytes;
}

void CVMDKDisk::writePreparedGrainData(const basq::TBuffer<unsigned char>& data) {
  checkPreparedGrainPosition(true);
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError(
        "Internal error: CVMDKDisk::writePreparedGrainData was called, but the disk was not opened for writing.",
        String(), -1);
  basq::P<IVMDKExtentFile> extent;
  beginWholeGrainIOOp("writePreparedGrainData", extent);
  extent->writePreparedGrainData(data);
  m_position += m_grainSizeBytes;
}

bool CVMDKDisk::isGrainWritten() {
  basq::P<IVMDKExtentFile> extent;
  int64_t k = 0;
  beginIOOp(1, extent, k);
  return extent->isGrainWritten();
}

bool CVMDKDisk::isGrainWrittenAndIndependentOfParent() {
  basq::P<IVMDKExtentFile> extent;
  int64_t k = 0;
  beginIOOp(1, extent, k);
  return extent->isGrainWrittenAndIndependentOfParent();
}

int64_t CVMDKDisk::makeGrainIndependentOfParent(int64_t diskGrainIndex) {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError(
        "Internal error: CVMDKDisk::makeGrainIndependentOfParent was called, but the disk was not opened for "
        "writing.",
        String(), -1);
  seek(diskGrainIndex * m_grainSizeBytes);
  basq::P<IVMDKExtentFile> extent;
  beginWholeGrainIOOp("makeGrainIndependentOfParent", extent);
  const int64_t result = extent->makeGrainIndependentOfParent(diskGrainIndex - extent->getStartGrainIndex());
  m_position += m_grainSizeBytes;
  return result;
}

void CVMDKDisk::flushChanges() {
  if (m_access != basq::IIOStream::accessRead && m_currentExtent) m_currentExtent->flushChanges();
}

basq::P<CVMDKSpaceInfo> CVMDKDisk::gatherSpaceInfo() {
  const int64_t old = m_position;
  basq::P<CVMDKSpaceInfo> total = new CVMDKSpaceInfo;
  try {
    seek(0);
    while (m_position < m_sizeBytes) {
      basq::P<IVMDKExtentFile> extent;
      int64_t k = 0;
      beginIOOp(m_sizeBytes - m_position, extent, k);
      total->addSpaceInfo(*extent->gatherSpaceInfo());
      m_position += k;
    }
  } catch (const std::exception&) {
    seek(old);
    throw;
  }
  seek(old);
  return total;
}

}  // namespace diskform
