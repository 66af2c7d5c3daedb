/*
 * Gives tests a stream over a file or block device, built on pread and pwrite. The stream keeps
 * its own position, relative to a base offset, and moves it once a transfer has succeeded.
 * Transfers first pass the open and alignment checks, then the optional limit is applied: reads
 * are cut short there, while writes are refused. Failures are reported as exceptions that carry
 * the URI or the system error.
 */
#include "HostFileStream.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "basq/Error.h"

namespace slicer_test {

using basq::CIOError;
using basq::CStreamHelper;

CHostFileStream::CHostFileStream(const std::string& hostPath, int access, int64_t positionAlign, int64_t base,
                                 int64_t limit)
    : m_align(positionAlign < 1 ? 1 : positionAlign), m_base(base), m_limit(limit), m_uri(basq::String(hostPath)) {
  // Without the write flag the file is opened read-only. Nothing is created, so a missing file
  // throws openFailed.
  const int flags = (access & basq::IIOStream::accessWrite) ? O_RDWR : O_RDONLY;
  m_fd = ::open(hostPath.c_str(), flags | O_CLOEXEC);
  if (m_fd < 0) {
    // Saved first, because building the message below may change errno.
    const int err = errno;
    CStreamHelper::throwError(CIOError::openFailed, m_uri, "Cannot open " + basq::String(hostPath),
                              basq::CProps{{"errno", basq::toString(err)}});
  }
}

CHostFileStream::~CHostFileStream() {
  if (m_fd >= 0) ::close(m_fd);
}

void CHostFileStream::checkOpen() {
  if (m_fd < 0) CStreamHelper::throwError(CIOError::closed, m_uri, "Stream is closed");
}

void CHostFileStream::checkAligned(int64_t count) {
  // m_align is at least 1, as the constructor ensures, so the remainder is defined. The position
  // checked is the one relative to the base.
  if (m_pos % m_align || count % m_align)
    CStreamHelper::throwError(CIOError::notAligned, m_uri, "Transfer not on a sector boundary",
                              basq::CProps{{"position", basq::toString(m_pos)}, {"count", basq::toString(count)}});
}

int64_t CHostFileStream::getLength() {
  checkOpen();
  struct stat st;
  if (::fstat(m_fd, &st) != 0) basq::throwSysError("fstat", basq::CProps{{"uri", m_uri.toString()}});
  int64_t size = st.st_size;
  // fstat reports no usable size for a block device, so the kernel is asked for it.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) basq::throwSysError("BLKGETSIZE64");
    size = static_cast<int64_t>(bytes);
  }
  // With 1000 bytes and a base of 600, 400 remain; a limit of 300 lowers that to 300, and a base
  // of 1200 gives 0.
  size = size > m_base ? size - m_base : 0;
  return m_limit >= 0 && m_limit < size ? m_limit : size;
}

void CHostFileStream::seek(int64_t position) {
  checkOpen();
  if (position < 0) CStreamHelper::throwError(CIOError::badSeek, m_uri, "Negative seek position");
  // Positions past the end are accepted; a later readLax returns 0 there.
  m_pos = position;
}

basq::P<basq::IStreamLock> CHostFileStream::lockRange(int64_t, int64_t, LockType) {
  CStreamHelper::throwError(CIOError::lockNotSupported, m_uri, "lockRange not supported");
}

void CHostFileStream::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int64_t CHostFileStream::readLax(void* buffer, int64_t count) {
  checkOpen();
  checkAligned(count);
  // With a limit of 1000, a read of 200 at 900 is cut to 100. Past the limit the difference is
  // negative and becomes 0.
  if (m_limit >= 0) count = std::max<int64_t>(0, std::min(count, m_limit - m_pos));
  int64_t done = 0;
  while (done < count) {
    const ssize_t n =
        ::pread(m_fd, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done), m_base + m_pos + done);
    if (n < 0) {
      // A signal interrupted the call before data was moved, so it is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      CStreamHelper::throwError(CIOError::readError, m_uri, "Read failed",
                                basq::CProps{{"errno", basq::toString(err)}});
    }
    // End of the file; the caller gets the shorter count.
    if (n == 0) break;
    done += n;
  }
  m_pos += done;
  return done;
}

void CHostFileStream::read(void* buffer, int64_t count) {
  const int64_t start = m_pos;
  if (readLax(buffer, count) != count) {
    // readLax has already advanced by the bytes it got. Going back lets the caller retry, although
    // the buffer may be partly filled.
    m_pos = start;
    CStreamHelper::throwError(CIOError::unexpectedEndOfData, m_uri, "Read past the end of the stream");
  }
}

void CHostFileStream::write(const void* data, int64_t count, basq::IWriteBarrier*) {
  checkOpen();
  checkAligned(count);
  // Refuses the whole write before a byte goes out: with a limit of 1000, 100 bytes at 900 pass
  // and 101 do not.
  if (m_limit >= 0 && m_pos + count > m_limit)
    CStreamHelper::throwError(CIOError::writeError, m_uri, "Write past the end of the volume");
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(m_fd, static_cast<const char*>(data) + done, static_cast<size_t>(count - done),
                               m_base + m_pos + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      CStreamHelper::throwError(CIOError::writeError, m_uri, "Write failed",
                                basq::CProps{{"errno", basq::toString(err)}});
    }
    done += n;
  }
  m_pos += done;
}

void CHostFileStream::writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                                      basq::IWriteBarrier* barrier) {
  write(slice.getData(), static_cast<int64_t>(slice.getLength()), barrier);
}

basq::P<basq::IWriteBarrier> CHostFileStream::createWriteBarrier(basq::IWriteBarrier*) {
  // write() ignores its barrier argument, so a dummy object is enough here.
  return basq::P<basq::IWriteBarrier>(new basq::CDummyWriteBarrier);
}

void CHostFileStream::flush() {
  checkOpen();
  if (::fsync(m_fd) != 0) basq::throwSysError("fsync", basq::CProps{{"uri", m_uri.toString()}});
}

void CHostFileStream::setLength(int64_t length) {
  checkOpen();
  // The length counts from the base, as positions do. A limit stays in force, so getLength() may
  // report less than was set.
  if (::ftruncate(m_fd, m_base + length) != 0) basq::throwSysError("ftruncate", basq::CProps{{"uri", m_uri.toString()}});
}

}  // namespace slicer_test
