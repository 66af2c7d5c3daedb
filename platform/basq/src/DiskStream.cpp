#include "basq/DiskStream.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "win/MachineRoot.h"

namespace basq {

namespace {

uint32_t accessBits(IIOStream::Access access) {
  uint32_t a = 0;
  if (access & IIOStream::accessRead) a |= CWindowsFileHandle::kGenericRead;
  if (access & IIOStream::accessWrite) a |= CWindowsFileHandle::kGenericWrite;
  return a;
}

P<CWindowsFileHandle> openVolumeDevice(const COnDemandVolumeInfo& v, IIOStream::Access access) {
  if (v.getImagePath().empty() && v.getDiskNumber() < 0)
    throw CFileSystemError(CFileSystemError::notSupported,
                           "The volume is a folder of this machine and has no device bytes",
                           CProps{{"volume", v.getID().toString()}});
  return new CWindowsFileHandle(TPathImpl<CWindowsPathTraits>(v.getDevicePath()), accessBits(access), 7,
                                CWindowsFileHandle::kOpenExisting);
}

}  // namespace

CDiskStream::CDiskStream(const String& diskPath, IIOStream::Access access, bool unbuffered)
    : CWindowsFileStream(TPathImpl<CWindowsPathTraits>(diskPath), accessBits(access), 7,
                         CWindowsFileHandle::kOpenExisting,
                         unbuffered ? CWindowsFileHandle::kFlagNoBuffering : 0) {
  m_uri = CURI(TPathImpl<CWindowsPathTraits>(diskPath), true);
}

P<COnDemandVolumeInfo> CVolumeStream::resolve(const CVolumePointer& volume, P<COnDemandVolumeInfo> info) {
  return info ? info : COnDemandVolumeInfo::fromPointer(volume);
}

CVolumeStream::CVolumeStream(const CVolumePointer& volume, IIOStream::Access access, P<COnDemandVolumeInfo> info,
                             int64_t tailAreaSize, bool)
    : CVolumeStream(resolve(volume, info), access, tailAreaSize) {}

CVolumeStream::CVolumeStream(P<COnDemandVolumeInfo> info, IIOStream::Access access, int64_t tailAreaSize)
    : CWindowsFileStream(openVolumeDevice(*info, access), info->getImagePath().empty() ? info->getOffsetOnDisk() : 0,
                         info->getLength()),
      m_info(info),
      m_tailAreaSize(tailAreaSize) {
  m_uri = CURI(TPathImpl<CWindowsPathTraits>(info->getDevicePath()), true);
  if (const win::CVolumeRecord* v = win::CDeviceTable::current()->findVolumeByID(info->getID().toString().toUTF8()))
    m_badSectors = v->badSectors;
  if (info->getLogicalSectorBytes() > 0) m_sectorBytes = info->getLogicalSectorBytes();
}

void CVolumeStream::checkBadSectors(int64_t count) {
  if (m_badSectors.empty() || count <= 0) return;
  const int64_t start = getPosition(), end = start + count;
  for (const auto& [first, n] : m_badSectors) {
    const int64_t s = first * m_sectorBytes, e = (first + n) * m_sectorBytes;
    if (s < end && start < e)
      throw CFileSystemError(CFileSystemError::badSectors, "Read of a bad sector",
                             CProps{{"position", toString(start)}, {"uri", m_uri.toString()}});
  }
}

void CVolumeStream::checkStillAttached() const {
  const auto table = win::CDeviceTable::current();
  const win::CVolumeRecord* v = table->findVolumeByID(m_info->getID().toString().toUTF8());
  if (v && (v->disk < 0 || table->findDisk(v->disk))) return;
  throw CFileSystemError(CFileSystemError::deviceLost, "The device of the volume is no longer connected",
                         CProps{{"uri", m_uri.toString()}});
}

void CVolumeStream::read(void* buffer, int64_t count) {
  checkStillAttached();
  checkBadSectors(count);
  CWindowsFileStream::read(buffer, count);
}

int64_t CVolumeStream::readLax(void* buffer, int64_t count) {
  checkStillAttached();
  checkBadSectors(std::min(count, getLength() - getPosition()));
  return CWindowsFileStream::readLax(buffer, count);
}

void winReloadDiskPartitionTable(CWindowsFileHandle* disk, const String& diskPath) {
  if (!disk || !disk->isOpen())
    throw CInvalidArgError("winReloadDiskPartitionTable", "No open disk", CProps{{"path", diskPath}});
  struct stat st {};
  if (::fstat(disk->getFD(), &st) != 0) throwSysError(errno, "fstat", CProps{{"path", diskPath}});
  if (!S_ISBLK(st.st_mode)) return;
  if (::ioctl(disk->getFD(), BLKRRPART) != 0)
    throwSysError(errno, "Reloading the partition table", CProps{{"path", diskPath}, {"func", u"BLKRRPART"}});
}

}  // namespace basq
