#include "diskform/VMDKDiskIOStream.h"

#include <algorithm>
#include <climits>

#include "basq/Error.h"

namespace diskform {

CVMDKDiskIOStream::CVMDKDiskIOStream(CVMDKDisk* disk) : m_disk(disk) {
  if (!disk) throw basq::CInvalidArgError("CVMDKDiskIOStream::CVMDKDiskIOStream", "null disk");
  m_uri = disk->getMainFileURI();
}

CVMDKDiskIOStream::CVMDKDiskIOStream(basq::IFileSystem* fileSystem, const basq::CURI& uri,
                                     basq::IIOStream::Access access, const basq::String& password)
    : m_disk(new CVMDKDisk(fileSystem, uri, access, password, -1)) {
  m_uri = m_disk->getMainFileURI();
}

CVMDKDiskIOStream::~CVMDKDiskIOStream() {
  try {
    close();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKDiskIOStream");
  }
}

CVMDKDisk* CVMDKDiskIOStream::disk() {
  if (!m_disk) throw basq::CIOError(basq::CIOError::closed);
  return m_disk;
}

basq::P<basq::IStreamLock> CVMDKDiskIOStream::lockRange(int64_t, int64_t, LockType) {
  const basq::CError cause("VMDK Disk I/O stream does not support lockRange.", basq::String(), -1);
  throw basq::CFileSystemError(basq::CFileSystemError::notSupported, basq::String(), basq::CProps(), &cause);
}

// The disk moves at most an int32 count per call.
void CVMDKDiskIOStream::read(void* buffer, int64_t count) {
  CVMDKDisk* d = disk();
  auto* dst = static_cast<unsigned char*>(buffer);
  if (count > 0 && d->getPosition() + count > d->getSizeBytes()) {
    d->read(dst, int32_t(std::min<int64_t>(count, INT32_MAX)));  // the disk's own bounds error
    return;
  }
  while (count > 0) {
    const int32_t n = int32_t(std::min<int64_t>(count, INT32_MAX));
    d->read(dst, n);
    dst += n;
    count -= n;
  }
}

int64_t CVMDKDiskIOStream::readLax(void* buffer, int64_t count) {
  CVMDKDisk* d = disk();
  const int64_t n = std::max<int64_t>(0, std::min(count, d->getSizeBytes() - d->getPosition()));
  read(buffer, n);
  return n;
}

void CVMDKDiskIOStream::write(const void* data, int64_t count, basq::IWriteBarrier*) {
  CVMDKDisk* d = disk();
  const auto* src = static_cast<const unsigned char*>(data);
  if (count > 0 && d->getPosition() + count > d->getSizeBytes()) {
    d->write(src, int32_t(std::min<int64_t>(count, INT32_MAX)));
    return;
  }
  if (count <= 0) {
    d->write(src, 0);
    return;
  }
  while (count > 0) {
    const int32_t n = int32_t(std::min<int64_t>(count, INT32_MAX));
    d->write(src, n);
    src += n;
    count -= n;
  }
}

basq::P<basq::IWriteBarrier> CVMDKDiskIOStream::createWriteBarrier(basq::IWriteBarrier*) {
  flush();
  return new basq::CDummyWriteBarrier;
}

void CVMDKDiskIOStream::setLength(int64_t) {
  disk();
  throw basq::CIOError(basq::CIOError::notSupported);
}

}  // namespace diskform
