#include "diskform/VMDKDescriptorAccessor.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

using basq::String;

namespace {

basq::CProps uriProps(basq::IStreamBase& s) { return basq::CProps{{"uri", s.getURI().toString(true)}}; }

// Runs body; on a CError puts the stream back where it was and throws on.
template <class F>
void restoringPosition(basq::IStreamBase& stream, int64_t position, F&& body) {
  try {
    body();
  } catch (const basq::CError&) {
    stream.seek(position);
    throw;
  }
  stream.seek(position);
}

}  // namespace

CVMDKDescriptorAccessor::CVMDKDescriptorAccessor(basq::IIOStream* stream, basq::IIOStream::Access access)
    : m_stream(stream), m_access(access) {
  if (!stream) throw basq::CInvalidArgError("CVMDKDescriptorAccessor::CVMDKDescriptorAccessor", "null stream");
  const int64_t oldPosition = stream->getPosition();
  restoringPosition(*stream, oldPosition, [&] {
    stream->seek(0);
    basq::CDataInStream in(stream);
    // A descriptor file may be shorter than a magic number, even empty.
    uint32_t magic = 0;
    const bool haveMagic = stream->readLax(&magic, 4) == 4;
    if (haveMagic && (magic == kVMDKSparseMagic || magic == kVMDKSparseEncryptedMagic)) {
      m_embeddedInSparseExtentFile = true;
      in.seek(0);
      CVMDKSparseExtentHeader header;
      header.load(in);
      const uint32_t version = header.getVersion();
      if (version < 1 || version > 3)
        throw basq::CIOError(basq::CIOError::unsupportedVersion,
                             "VMDK file has an unsupported version: " + basq::toString(uint64_t(version)),
                             uriProps(*stream));
      // Sector counts far beyond any file would overflow the byte values;
      // they are refused as too big below.
      const uint64_t offsetSectors = header.getDescriptorOffsetSectors();
      const uint64_t sizeSectors = header.getDescriptorSizeSectors();
      if (offsetSectors < 1 || sizeSectors < 1)
        throw basq::CIOError(basq::CIOError::badData, "No VMDK descriptor found in VMDK file.", uriProps(*stream));
      const uint64_t kLimitSectors = uint64_t(INT64_MAX / kVMDKSectorSize);
      m_descriptorOffsetBytes = int64_t(std::min(offsetSectors, kLimitSectors)) * kVMDKSectorSize;
      m_descriptorSizeBytes = int64_t(std::min(sizeSectors, kLimitSectors)) * kVMDKSectorSize;
    } else {
      basq::logInfo("Unsupported VMDK type identifier (0x" + basq::toHexString(magic) +
                    "). Handle as not embedded descriptor...");
      m_embeddedInSparseExtentFile = false;
      m_descriptorOffsetBytes = 0;
      m_descriptorSizeBytes = stream->getLength();
    }
    if (m_descriptorSizeBytes > kMaxDescriptorSizeBytes)
      throw basq::CIOError(basq::CIOError::badData,
                           "VMDK descriptor is too big (" + basq::toString(m_descriptorSizeBytes) + " bytes).",
                           uriProps(*stream));
    // A header may claim an area beyond the file's end; refuse it before
    // allocating for it.
    const int64_t length = stream->getLength();
    if (length >= 0 && (m_descriptorOffsetBytes > length || m_descriptorSizeBytes > length - m_descriptorOffsetBytes))
      throw basq::CIOError(basq::CIOError::unexpectedEndOfData,
                           "VMDK descriptor area lies beyond the end of the file.",
                           basq::CProps{{"uri", stream->getURI().toString(true)},
                                        {"descriptorOffset", basq::toString(m_descriptorOffsetBytes)},
                                        {"descriptorSize", basq::toString(m_descriptorSizeBytes)},
                                        {"fileLength", basq::toString(length)}});
    basq::TBuffer<unsigned char> bytes(static_cast<size_t>(m_descriptorSizeBytes));
    in.seek(m_descriptorOffsetBytes);
    in.read(bytes.getData(), m_descriptorSizeBytes);
    m_descriptor = new CVMDKDescriptor(bytes);
  });
}

uint32_t CVMDKDescriptorAccessor::changeContentID() {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError(
        "Internal error: CVMDKDescriptorAccessor::changeContentID was called, but the accessor was not opened for "
        "writing.",
        String(), -1);
  const uint32_t old = m_descriptor->getContentID();
  uint32_t id;
  do {
    basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
    id = basq::CMTRand::getGlobal().rand32();
  } while (id == 0 || id == 0xFFFFFFFFu || id == old);
  m_descriptor->setContentID(id);
  return id;
}

void CVMDKDescriptorAccessor::storeDescriptor(bool flush) {
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError(
        "Internal error: CVMDKDescriptorAccessor::storeDescriptor was called, but the accessor was not opened for "
        "writing.",
        String(), -1);
  const int64_t oldPosition = m_stream->getPosition();
  restoringPosition(*m_stream, oldPosition, [&] {
    m_stream->seek(m_descriptorOffsetBytes);
    basq::TBuffer<unsigned char> pad(static_cast<size_t>(m_descriptorSizeBytes));
    m_descriptor->store(*m_stream, int(m_descriptorSizeBytes), pad);
    if (flush) m_stream->flush();
  });
}

}  // namespace diskform
