/*
 * Implements Windows-style file handles and streams on host descriptors, along with the helpers
 * that throw file errors and read or write whole files. CWindowsFileHandle translates access,
 * disposition and flags into one open call and owns the descriptor; streams and range locks share
 * it by reference. A stream keeps its own position and may show only a window of the file, so
 * positions are relative to the window and have its start added before each positioned call.
 * CFileStream maps the portable access and flags onto this and can hand written data to the disk
 * early.
 */
#include "basq/FileStream.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FileErrors.h"
#include "HostAt.h"
#include "basq/StagedFileUpdate.h"
#include "win/MachineRoot.h"

namespace basq {

namespace detail {

// Sorts errno into a problem and passes on to the overload below. The writing flag takes part in
// that choice.
void throwFileError(int err, const String& action, const String& path, bool writing, const String& uri) {
  throwFileError(CFileSystemError::problemFromErrno(err, writing), err, action, path, uri);
}

void throwFileError(CFileSystemError::Problem problem, int err, const String& action, const String& path,
                    const String& uri) {
  CProps props{{"path", path}};
  if (!uri.isEmpty()) props.set("uri", uri);
  props.set("errno", toString(err));
  // The system error travels as the cause, so a handler can reach the raw code as well as the
  // sorted problem.
  P<CError> cause = createSysError(err, action);
  throw CFileSystemError(problem, action + " '" + path + "': " + getSysErrorMessage(err), props, cause.get());
}

void throwMoveOntoExisting(const String& path, const String& uri) {
  constexpr int kErrorAlreadyExists = 183;
  // No system call failed here, so the cause is built by hand. It carries the problem as a
  // property in addition to the Windows code.
  P<CError> cause = new CError(getSysErrorMessage(kErrorAlreadyExists), sysErrorDomain(), kErrorAlreadyExists,
                               CProps{{CFileSystemError::paramProblem(),
                                       toString(static_cast<int>(CFileSystemError::alreadyExists))}});
  throw CFileSystemError(CFileSystemError::alreadyExists,
                         "Cannot move '" + path + "': " + getSysErrorMessage(kErrorAlreadyExists),
                         CProps{{"path", path}, {"uri", uri}}, cause.get());
}

}  // namespace detail

using detail::CHostAt;
using detail::throwFileError;

// ---- handle

CWindowsFileHandle::CWindowsFileHandle(const TPathImpl<CWindowsPathTraits>& path, uint32_t access,
                                       uint32_t shareMode, uint32_t disposition, uint32_t flags)
    : m_path(path) {
  (void)shareMode;
  m_hostPath = toHostPath(path);
  m_canRead = (access & (kGenericRead | kGenericAll)) != 0;
  m_canWrite = (access & (kGenericWrite | kGenericAll)) != 0;
  // Append access counts only when full write access was not asked for. The handle is then
  // writable but tied to the end of the file.
  if (!m_canWrite && (access & kFileAppendData)) m_canWrite = m_appendOnly = true;
  int oflags = O_CLOEXEC;
  if (m_appendOnly) oflags |= O_APPEND;
  if (m_canRead && m_canWrite) oflags |= O_RDWR;
  else if (m_canWrite) oflags |= O_WRONLY;
  else oflags |= O_RDONLY;
  bool mayCreate = true;
  // O_EXCL makes kCreateNew fail on an existing file, with check and creation in one step. An
  // unknown disposition acts like kOpenExisting, which creates and truncates nothing.
  switch (disposition) {
    case kCreateNew: oflags |= O_CREAT | O_EXCL; break;
    case kCreateAlways: oflags |= O_CREAT | O_TRUNC; break;
    case kOpenAlways: oflags |= O_CREAT; break;
    case kTruncateExisting: oflags |= O_TRUNC; mayCreate = false; break;
    case kOpenExisting: default: mayCreate = false; break;
  }
  if ((oflags & (O_CREAT | O_TRUNC)) && !m_canWrite) {
    // Windows refuses to create or truncate without write access; the host
    // would too, for O_TRUNC, but silently create for O_CREAT.
    throwFileError(EACCES, "Cannot create without write access", path.toString());
  }
  (void)mayCreate;
  // Each write then returns only after its data has reached the storage.
  if (flags & kFlagWriteThrough) oflags |= O_DSYNC;
  // The link itself, never what it points at; the host has no handle on a
  // link, so a path ending in one fails.
  if (flags & kFlagOpenReparsePoint) oflags |= O_NOFOLLOW;
  if (access == 0 || ((flags & kFlagBackupSemantics) && !m_canWrite)) {
    // Opening for attributes only, or a folder with backup semantics.
    struct stat st {};
    const CHostAt at(m_hostPath);
    // A folder cannot be opened for writing, so the flags gathered so far are replaced as a whole,
    // not extended. Anything that is not a folder keeps them.
    if (at.ok() && ::fstatat(at.dir(), at.name(), &st, 0) == 0 && S_ISDIR(st.st_mode))
      oflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  }
  {
    const CHostAt at(m_hostPath);
    m_fd = at.ok() ? ::openat(at.dir(), at.name(), oflags, 0666) : -1;
  }
  if (m_fd < 0) throwFileError(errno, "Cannot open", path.toString(), m_canWrite);
  // Cleared first, so that if fstat fails the type tests here and below are false instead of
  // reading garbage.
  struct stat st {};
  if (::fstat(m_fd, &st) == 0 && S_ISBLK(st.st_mode)) m_isDevice = true;
  if (CWindowsPathTraits::isDevicePath(path.toString())) {
    // A volume image held for a shadow copy must not change under its
    // reader: writers share a lock that the hold takes exclusively.
    if (m_canWrite && S_ISREG(st.st_mode) && ::flock(m_fd, LOCK_SH | LOCK_NB) != 0) {
      // The destructor does not run for a constructor that throws, so the descriptor is closed
      // here by hand. The error is saved first, because close may change errno.
      const int err = errno;
      ::close(m_fd);
      m_fd = -1;
      throwFileError(err, "Cannot open", path.toString(), true);
    }
    m_isDevice = true;
    m_sectorSize = 512;
    auto table = win::CDeviceTable::current();
    // A disk in the device table brings its own sector size; a size of zero or less there falls
    // back to 512.
    for (const auto& d : table->disks())
      if (d.path == m_hostPath) m_sectorSize = d.sectorSize > 0 ? d.sectorSize : 512;
  } else if (m_isDevice) {
    m_sectorSize = 512;
  }
  // Set last, so an open that fails above never removes the file.
  m_deleteOnClose = (flags & kFlagDeleteOnClose) != 0;
}

CWindowsFileHandle::CWindowsFileHandle(int fd, const TPathImpl<CWindowsPathTraits>& path)
    : CWindowsFileHandle(fd, path, toHostPath(path)) {}

// Takes over an open descriptor, which close will close. Reading and writing are both assumed; if
// the descriptor allows less, the system call reports it.
CWindowsFileHandle::CWindowsFileHandle(int fd, const TPathImpl<CWindowsPathTraits>& path, std::string hostPath)
    : m_path(path), m_hostPath(std::move(hostPath)), m_fd(fd), m_canRead(true), m_canWrite(true) {}

CWindowsFileHandle::~CWindowsFileHandle() { close(); }

// May be called repeatedly: m_fd of -1 marks the handle as closed. Deletion goes by path and comes
// first, and the data stays reachable through other open descriptors until they close.
void CWindowsFileHandle::close() noexcept {
  if (m_fd < 0) return;
  if (m_deleteOnClose) {
    const CHostAt at(m_hostPath);
    if (at.ok()) ::unlinkat(at.dir(), at.name(), 0);
  }
  ::close(m_fd);
  m_fd = -1;
}

int64_t CWindowsFileHandle::getSize() const {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) throwFileError(errno, "Cannot query the size of", m_path.toString());
  // fstat gives a size of 0 for a block device, so the kernel is asked for its capacity in bytes.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(m_fd, BLKGETSIZE64, &bytes) != 0) throwFileError(errno, "Cannot query the size of", m_path.toString());
    return static_cast<int64_t>(bytes);
  }
  return st.st_size;
}

// ---- stream

namespace {

// Holds a byte range locked for as long as the object lives. Its reference to the handle keeps the
// file open after the stream is closed, since closing the last descriptor would drop the lock.
class CRangeLock : public CBase, public virtual IStreamLock {
 public:
  CRangeLock(P<CWindowsFileHandle> handle, int64_t start, int64_t length)
      : m_handle(std::move(handle)), m_start(start), m_length(length) {}
  ~CRangeLock() override {
    // A handle closed explicitly has no descriptor left to unlock through.
    if (!m_handle->isOpen()) return;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    // Absolute file offsets: lockRange has already added the window start.
    fl.l_start = m_start;
    fl.l_len = m_length;
    ::fcntl(m_handle->getFD(), F_OFD_SETLK, &fl);
  }

 private:
  P<CWindowsFileHandle> m_handle;
  int64_t m_start, m_length;
};

}  // namespace

CWindowsFileStream::CWindowsFileStream(const TPathImpl<CWindowsPathTraits>& path, uint32_t access,
                                       uint32_t shareMode, uint32_t disposition, uint32_t flags)
    : CWindowsFileStream(P<CWindowsFileHandle>(new CWindowsFileHandle(path, access, shareMode, disposition, flags))) {}

CWindowsFileStream::CWindowsFileStream(P<CWindowsFileHandle> handle, int64_t windowStart, int64_t windowLength)
    : m_handle(std::move(handle)), m_windowStart(windowStart), m_windowLength(windowLength) {
  // Path and URI are copied out of the handle, because errors must still name the file after close
  // has let the handle go.
  m_path = m_handle->getPath().toString();
  m_uri = CURI(m_handle->getPath(), true);
}

CWindowsFileStream::~CWindowsFileStream() {
  // An exception leaving a destructor would end the program, so it is reported and dropped.
  try {
    close();
  } catch (...) {
    onExceptionInDestructorIgnored("CWindowsFileStream::~CWindowsFileStream");
  }
}

void CWindowsFileStream::checkOpen() {
  if (m_closed) CStreamHelper::throwError(CIOError::closed, m_uri, "The stream is closed");
}

void CWindowsFileStream::fail(int err, const char* action, bool writing) {
  throwFileError(err, action, m_path, writing, m_uri.toString(true));
}

// A window with a fixed length reports that length whatever the file holds. Otherwise the length
// runs from the window start to the end of the file: 4096 bytes with a start of 1024 give 3072,
// and a start past the end gives 0.
int64_t CWindowsFileStream::getLength() {
  checkOpen();
  int64_t size = m_handle->getSize() - m_windowStart;
  if (size < 0) size = 0;
  if (m_windowLength >= 0) return m_windowLength;
  return size;
}

// A position past the end is accepted: reads there return nothing, and a write to a plain file
// leaves a hole before it.
void CWindowsFileStream::seek(int64_t position) {
  checkOpen();
  if (position < 0) CStreamHelper::throwError(CIOError::badSeek, m_uri, "Negative stream position");
  m_pos = position;
}

P<IStreamLock> CWindowsFileStream::lockRange(int64_t start, int64_t length, LockType type) {
  checkOpen();
  // The cleared structure matters: open file description locks demand that l_pid is zero.
  struct flock fl {};
  fl.l_type = type == lockExclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = m_windowStart + start;
  fl.l_len = length;
  // Does not wait. The lock belongs to the open file, not the process, so two separate opens
  // conflict even within one process. EAGAIN and EACCES both mean that someone else holds the
  // range.
  if (::fcntl(m_handle->getFD(), F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err == EAGAIN || err == EACCES)
      throw CLockFileError("The range is locked by another user", CProps{{"uri", m_uri.toString(true)}});
    fail(err, "Cannot lock a range of", false);
  }
  return new CRangeLock(m_handle, m_windowStart + start, length);
}

void CWindowsFileStream::close() {
  if (m_closed) return;
  // Set before the handle is let go, so later calls stop in checkOpen and never reach the null
  // handle.
  m_closed = true;
  // Range locks keep their own reference: the file closes when the last goes.
  m_handle = nullptr;
}

// Reads exactly count bytes or throws. On a short read the position goes back to where it was,
// though the buffer may already hold the part that was read.
void CWindowsFileStream::read(void* buffer, int64_t count) {
  checkOpen();
  if (count < 0) CStreamHelper::throwError(CIOError::invalidArgument, m_uri, "Negative count");
  int64_t start = m_pos;
  int64_t got = readLax(buffer, count);
  if (got < count) {
    m_pos = start;
    CStreamHelper::throwError(CIOError::unexpectedEndOfData, m_uri, "Read past the end of the file",
                              CProps{{"position", toString(start)}, {"bytesToRead", toString(count)}});
  }
}

int64_t CWindowsFileStream::readLax(void* buffer, int64_t count) {
  checkOpen();
  if (!m_handle->canRead()) CStreamHelper::throwError(CIOError::accessDenied, m_uri, "The stream is not readable");
  // Cuts the request to the window: with a length of 100 and position 80, a request for 50 becomes
  // 20, and at position 120 it becomes 0.
  if (m_windowLength >= 0) count = std::max<int64_t>(0, std::min(count, m_windowLength - m_pos));
  int64_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < count) {
    // pread leaves the descriptor's own offset alone, so streams that share a handle do not move
    // each other. One call may return less than asked, hence the loop; only 0 means the end.
    ssize_t n = ::pread(m_handle->getFD(), p + done, static_cast<size_t>(count - done), m_windowStart + m_pos + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "Cannot read", false);
    }
    if (n == 0) break;
    done += n;
  }
  // Reached only without an error, so a failed read leaves the position unchanged.
  m_pos += done;
  return done;
}

bool CWindowsFileStream::isEndOfStream() { return m_pos >= getLength(); }

void CWindowsFileStream::write(const void* data, int64_t count, IWriteBarrier*) {
  checkOpen();
  if (!m_handle->canWrite()) CStreamHelper::throwError(CIOError::accessDenied, m_uri, "The stream is not writable");
  // A write that would cross the end of the window is refused whole, before any byte goes out.
  if (m_windowLength >= 0 && m_pos + count > m_windowLength)
    CStreamHelper::throwError(CIOError::writeError, m_uri, "Write past the end of the device",
                              CProps{{"position", toString(m_pos)}, {"bytesToWrite", toString(count)}});
  int64_t done = 0;
  const auto* p = static_cast<const unsigned char*>(data);
  // In append mode the system picks the place, so m_pos is not used for writing. It is set
  // afterwards from the descriptor's offset, which also accounts for data other writers added in
  // between.
  if (m_handle->isAppendOnly()) {
    while (done < count) {
      ssize_t n = ::write(m_handle->getFD(), p + done, static_cast<size_t>(count - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "Cannot write", true);
      }
      // A write that takes nothing and gives no error would loop forever, so it is reported as a
      // full disk.
      if (n == 0) fail(ENOSPC, "Cannot write", true);
      done += n;
    }
    off_t end = ::lseek(m_handle->getFD(), 0, SEEK_CUR);
    m_pos = end >= 0 ? end - m_windowStart : m_pos + done;
    return;
  }
  while (done < count) {
    ssize_t n = ::pwrite(m_handle->getFD(), p + done, static_cast<size_t>(count - done), m_windowStart + m_pos + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "Cannot write", true);
    }
    if (n == 0) fail(ENOSPC, "Cannot write", true);
    done += n;
  }
  // As in readLax, the position moves only after the whole count went through; an error may leave
  // part of the data written.
  m_pos += done;
}

void CWindowsFileStream::writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier) {
  write(slice.getData(), static_cast<int64_t>(slice.getLength()), barrier);
}

P<IWriteBarrier> CWindowsFileStream::createWriteBarrier(IWriteBarrier*) { return new CDummyWriteBarrier(); }

void CWindowsFileStream::flush() {
  checkOpen();
  if (!m_handle->canWrite()) return;
  // EINVAL and EROFS come from descriptors that do not support syncing, such as some special
  // files. There is nothing to flush there, so they are not failures.
  if (::fdatasync(m_handle->getFD()) != 0 && errno != EINVAL && errno != EROFS) fail(errno, "Cannot flush", true);
}

void CWindowsFileStream::setLength(int64_t length) {
  checkOpen();
  if (m_windowLength >= 0 || m_handle->isDevice())
    CStreamHelper::throwError(CIOError::notSupported, m_uri, "A device's length cannot change");
  if (::ftruncate(m_handle->getFD(), length) != 0) fail(errno, "Cannot set the length of", true);
  // Shrinking pulls the position back to the new end: position 500 with length 200 becomes 200.
  // Growing leaves it alone.
  if (m_pos > length) m_pos = length;
}

IAlignedStreamBase::CAlignInfo CWindowsFileStream::getAlignInfo() {
  CAlignInfo info;
  // Devices and disk images are addressed in whole sectors; their buffers are aligned to 4096,
  // which also suits larger sectors.
  info.positionAlign = m_handle->getSectorSize();
  info.bufferAlign = m_handle->isDevice() ? 4096 : 1;
  return info;
}

CWindowsFileInStream::CWindowsFileInStream(const TPathImpl<CWindowsPathTraits>& path)
    : CWindowsFileStream(path, CWindowsFileHandle::kGenericRead, CWindowsFileHandle::kShareRead,
                         CWindowsFileHandle::kOpenExisting) {}

CWindowsFileOutStream::CWindowsFileOutStream(const TPathImpl<CWindowsPathTraits>& path, bool truncate)
    : CWindowsFileStream(path, CWindowsFileHandle::kGenericWrite, CWindowsFileHandle::kShareRead,
                         truncate ? CWindowsFileHandle::kCreateAlways : CWindowsFileHandle::kOpenAlways) {
  // An existing file is continued at its end, not overwritten from the start.
  if (!truncate) m_pos = getLength();
}

CWindowsFileAppendStream::CWindowsFileAppendStream(const TPathImpl<CWindowsPathTraits>& path, bool truncate)
    : CWindowsFileStream(path, CWindowsFileHandle::kFileAppendData, CWindowsFileHandle::kShareRead,
                         truncate ? CWindowsFileHandle::kCreateAlways : CWindowsFileHandle::kOpenAlways) {
  // Only makes the reported position right from the beginning; the writes themselves go to the end
  // in any case.
  m_pos = getLength();
}

namespace {
// The order of the tests decides: flagMustNotExist wins over flagTruncate, and truncation counts
// only for a writing stream. A reading stream opens an existing file unless flagCreate is given.
uint32_t fileStreamDisposition(IIOStream::Access access, TFlags<IIOStream::Flags> flags) {
  bool writing = access != IIOStream::accessRead;
  if (flags.has(IIOStream::flagMustNotExist)) return CWindowsFileHandle::kCreateNew;
  if (writing && flags.has(IIOStream::flagTruncate)) return CWindowsFileHandle::kCreateAlways;
  if (writing || flags.has(IIOStream::flagCreate)) return CWindowsFileHandle::kOpenAlways;
  return CWindowsFileHandle::kOpenExisting;
}
uint32_t fileStreamAccess(IIOStream::Access access, TFlags<IIOStream::Flags> flags) {
  uint32_t a = 0;
  if (access & IIOStream::accessRead) a |= CWindowsFileHandle::kGenericRead;
  if (access & IIOStream::accessWrite) a |= CWindowsFileHandle::kGenericWrite;
  // Creating a missing file needs write access even for a reading stream.
  if (!(access & IIOStream::accessWrite) && (flags.has(IIOStream::flagCreate) || flags.has(IIOStream::flagMustNotExist)))
    a |= CWindowsFileHandle::kGenericWrite;
  return a;
}
uint32_t fileStreamFlags(TFlags<IIOStream::Flags> flags) {
  uint32_t f = 0;
  if (flags.has(IIOStream::flagDeleteOnClose)) f |= CWindowsFileHandle::kFlagDeleteOnClose;
  if (flags.has(IIOStream::flagWriteThrough)) f |= CWindowsFileHandle::kFlagWriteThrough;
  if (flags.has(IIOStream::flagNoFollow)) f |= CWindowsFileHandle::kFlagOpenReparsePoint;
  return f;
}
}  // namespace

CFileStream::CFileStream(const TPathImpl<CWindowsPathTraits>& path, IIOStream::Access access,
                         TFlags<IIOStream::Flags> flags, int implFlags)
    : CWindowsFileStream(path, fileStreamAccess(access, flags), 7, fileStreamDisposition(access, flags),
                         fileStreamFlags(flags)) {
  (void)implFlags;
  m_uri = CURI(path, false);
  // Write-behind is for plain files written from front to back; devices are left out.
  m_writeBehind = flags.has(IIOStream::flagSequential) && (access & IIOStream::accessWrite) && !m_handle->isDevice();
}

void CFileStream::write(const void* data, int64_t count, IWriteBarrier* barrier) {
  CWindowsFileStream::write(data, count, barrier);
  // The counter runs only with write-behind on, as the first test ends the condition otherwise.
  // Once it reaches the threshold it starts again from 0.
  if (!m_writeBehind || (m_unsentBytes += count) < kWriteBehindBytes) return;
  m_unsentBytes = 0;
  // Hints only: a host that ignores them still has the data.
  startWriteBack();
  ::posix_fadvise(m_handle->getFD(), 0, 0, POSIX_FADV_DONTNEED);
}

// Starts writing dirty pages of the whole file and does not wait for the disk. It promises nothing
// about durability; flush does that.
void CFileStream::startWriteBack() {
  checkOpen();
  ::sync_file_range(m_handle->getFD(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// ---- whole files

void readFileIntoBuffer(IInStream* stream, TBuffer<unsigned char>& buffer, bool availableOnly) {
  buffer.setUsed(0);
  unsigned char chunk[65536];
  for (;;) {
    // readAvailable may return a part as soon as it has one, while readLax fills the chunk unless
    // the data ends. Either way, zero or less ends the loop.
    int64_t n = availableOnly ? stream->readAvailable(chunk, sizeof chunk) : stream->readLax(chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

namespace {

[[noreturn]] void throwTooLarge(int64_t maxBytes, const String& what) {
  CProps props;
  props.set("maxBytes", toString(maxBytes));
  throw CFileCorruptedError(
      what + " holds more than " + toString(maxBytes) + " bytes: more than its writer ever stores, so it is not read.",
      props);
}

}  // namespace

// Reads from the current position to the end, but accepts at most maxBytes. The buffer starts out
// new, so it holds only this stream's data.
void readFileIntoBuffer(IInStream* stream, TBuffer<unsigned char>& buffer, int64_t maxBytes, const String& what) {
  buffer = TBuffer<unsigned char>();
  // A stream that tells its length is refused unread, or read into one
  // allocation; one that does not grows the buffer, never past the bound.
  const int64_t length = stream->getLength(), position = stream->getPosition();
  if (length >= 0 && position >= 0 && length >= position) {
    if (length - position > maxBytes) throwTooLarge(maxBytes, what);
    buffer.reserve(static_cast<size_t>(length - position) + 1);
  }
  unsigned char chunk[65536];
  for (;;) {
    // One byte past the bound tells that there is more.
    const int64_t room = maxBytes + 1 - static_cast<int64_t>(buffer.getUsed());
    const int64_t n = stream->readLax(chunk, std::min<int64_t>(room, sizeof chunk));
    if (n <= 0) return;
    const size_t needed = buffer.getUsed() + static_cast<size_t>(n);
    // Doubling keeps the number of copies low, and the cap keeps doubling from passing the bound.
    // With a bound of 100000, 65536 bytes allocated and 100001 needed, it asks for 100001 and not
    // 131072.
    if (needed > buffer.getAllocated())
      buffer.reserve(std::min(std::max(needed, 2 * buffer.getAllocated()), static_cast<size_t>(maxBytes) + 1));
    buffer.append(chunk, static_cast<size_t>(n));
    if (static_cast<int64_t>(buffer.getUsed()) > maxBytes) {
      // Emptied before the throw, so the caller is not left with a partial file that looks
      // complete.
      buffer = TBuffer<unsigned char>();
      throwTooLarge(maxBytes, what);
    }
  }
}

void readFileIntoBuffer(const TPathImpl<CWindowsPathTraits>& path, TBuffer<unsigned char>& buffer) {
  CWindowsFileInStream in(path);
  readFileIntoBuffer(&in, buffer, false);
}

String readUTF8TextFile(const TPathImpl<CWindowsPathTraits>& path) {
  TBuffer<unsigned char> buf;
  readFileIntoBuffer(path, buf);
  std::string_view text(reinterpret_cast<const char*>(buf.getData()), buf.getUsed());
  // The byte order mark is three bytes long and not part of the text. A file without one is read
  // the same way.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return String::fromUTF8(text);
}

void writeUTF8TextFile(const TPathImpl<CWindowsPathTraits>& path, const String& text, bool withBOM) {
  std::string bytes = (withBOM ? std::string("\xEF\xBB\xBF") : std::string()) + text.toUTF8();
  // The text goes through a staged update. If the write throws, finish is never reached.
  CStagedFileUpdate update(path, false, TPathImpl<CWindowsPathTraits>());
  update.getOutStream()->write(bytes.data(), static_cast<int64_t>(bytes.size()));
  update.finish(true);
}

}  // namespace basq
