#pragma once
// Files and devices as streams.
//
// CWindowsFileHandle opens a Windows path with the arguments the Windows
// call takes (access, share mode, creation disposition, flags) and holds the
// host file behind it; device paths ("\\.\PhysicalDrive0", "\\?\Volume{..}")
// come from the machine root's device table. CWindowsFileStream reads and
// writes through one at its own position; failures of the system are
// CFileSystemError with the problem of the errno and the path as property
// "path" (the stream's URI as "uri"); reading past the end and use after
// close are CIOError. flush() makes what was written durable (fdatasync).

#include <cstdint>
#include <string>

#include "basq/Flags.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/URI.h"

namespace basq {

class CWindowsFileHandle : public CBase {
 public:
  // Desired access.
  static constexpr uint32_t kGenericRead = 0x80000000u;
  static constexpr uint32_t kGenericWrite = 0x40000000u;
  static constexpr uint32_t kGenericAll = 0x10000000u;
  // Appending only: every write lands at the end of the file, whoever else
  // writes to it (the host's O_APPEND).
  static constexpr uint32_t kFileAppendData = 0x00000004u;
  // Share modes (kept for the callers; the host does not enforce them).
  static constexpr uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
  // Creation dispositions.
  static constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                            kTruncateExisting = 5;
  // Flags.
  static constexpr uint32_t kFlagWriteThrough = 0x80000000u;
  static constexpr uint32_t kFlagNoBuffering = 0x20000000u;
  static constexpr uint32_t kFlagDeleteOnClose = 0x04000000u;
  static constexpr uint32_t kFlagBackupSemantics = 0x02000000u;
  static constexpr uint32_t kFlagOpenReparsePoint = 0x00200000u;

  CWindowsFileHandle(const TPathImpl<CWindowsPathTraits>& path, uint32_t access, uint32_t shareMode,
                     uint32_t disposition, uint32_t flags = 0);
  CWindowsFileHandle(const String& path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                     uint32_t flags = 0)
      : CWindowsFileHandle(TPathImpl<CWindowsPathTraits>(path), access, shareMode, disposition, flags) {}
  // Takes over fd, a file open for reading and writing at path.
  CWindowsFileHandle(int fd, const TPathImpl<CWindowsPathTraits>& path);
  // The same where the caller knows the host path already.
  CWindowsFileHandle(int fd, const TPathImpl<CWindowsPathTraits>& path, std::string hostPath);
  ~CWindowsFileHandle() override;
  CWindowsFileHandle(const CWindowsFileHandle&) = delete;
  CWindowsFileHandle& operator=(const CWindowsFileHandle&) = delete;

  int getFD() const { return m_fd; }
  bool isOpen() const { return m_fd >= 0; }
  const TPathImpl<CWindowsPathTraits>& getPath() const { return m_path; }
  const std::string& getHostPath() const { return m_hostPath; }
  bool canRead() const { return m_canRead; }
  bool canWrite() const { return m_canWrite; }
  bool isAppendOnly() const { return m_appendOnly; }
  // A block device or a disk image named by a device path.
  bool isDevice() const { return m_isDevice; }
  // The size of the file or device now.
  int64_t getSize() const;
  // Sector size of a device (512 unless the device table says otherwise), 1
  // for a plain file.
  int getSectorSize() const { return m_sectorSize; }
  void close() noexcept;

 private:
  TPathImpl<CWindowsPathTraits> m_path;
  std::string m_hostPath;
  int m_fd = -1;
  bool m_canRead = false, m_canWrite = false, m_appendOnly = false, m_isDevice = false, m_deleteOnClose = false;
  int m_sectorSize = 1;
};

// A stream over a file or device, optionally over a window of it (for
// volumes inside a disk image): positions are relative to the window.
class CWindowsFileStream : public CBase, public virtual IIOStream, public virtual IAlignedStreamBase {
 public:
  CWindowsFileStream(const TPathImpl<CWindowsPathTraits>& path, uint32_t access, uint32_t shareMode,
                     uint32_t disposition, uint32_t flags = 0);
  explicit CWindowsFileStream(P<CWindowsFileHandle> handle, int64_t windowStart = 0, int64_t windowLength = -1);
  ~CWindowsFileStream() override;

  // Null once the stream is closed.
  CWindowsFileHandle* getHandle() const { return m_handle; }
  void setURI(const CURI& uri) { m_uri = uri; }

  int64_t getLength() override;
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return m_uri; }
  void seek(int64_t position) override;
  P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override;

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(CTimeSpan) override { return true; }
  bool isEndOfStream() override;
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) override;
  P<IWriteBarrier> createWriteBarrier(IWriteBarrier* parent = nullptr) override;
  void flush() override;
  void setLength(int64_t length) override;

  CAlignInfo getAlignInfo() override;

 protected:
  void checkOpen();
  [[noreturn]] void fail(int err, const char* action, bool writing);

  P<CWindowsFileHandle> m_handle;
  int64_t m_windowStart = 0;
  int64_t m_windowLength = -1;  // -1: the whole file
  int64_t m_pos = 0;
  CURI m_uri;
  String m_path;  // for messages, also after close
  bool m_closed = false;
};

// An existing file opened for reading, shared for reading.
class CWindowsFileInStream : public CWindowsFileStream {
 public:
  explicit CWindowsFileInStream(const TPathImpl<CWindowsPathTraits>& path);
};

// A file opened for writing, created when missing. With truncate it is
// emptied; without, its content stays and writing continues at its end.
class CWindowsFileOutStream : public CWindowsFileStream {
 public:
  explicit CWindowsFileOutStream(const TPathImpl<CWindowsPathTraits>& path, bool truncate = true);
};

// A file opened for appending, created when missing; with truncate it is
// emptied first. Each write is one append at the end of the file, so the
// bytes of one write stay together when several writers share the file.
class CWindowsFileAppendStream : public CWindowsFileStream {
 public:
  explicit CWindowsFileAppendStream(const TPathImpl<CWindowsPathTraits>& path, bool truncate = false);
};

// The stream a file system hands out for createStream: access 1 reads an
// existing file; access 2 or 3 writes, creating a missing file. Flags (of
// IIOStream::Flags): 2 empties the file, 4 creates a missing one, 8 fails
// when it exists (problem 2), 16 deletes it on close, 256 writes through.
class CFileStream : public CWindowsFileStream {
 public:
  CFileStream(const TPathImpl<CWindowsPathTraits>& path, IIOStream::Access access,
              TFlags<IIOStream::Flags> flags = TFlags<IIOStream::Flags>(), int implFlags = 0);
  CFileStream(const TPathImpl<CWindowsPathTraits>& path, IIOStream::Access access, IIOStream::Flags flags,
              int implFlags = 0)
      : CFileStream(path, access, TFlags<IIOStream::Flags>(flags), implFlags) {}
  // The numeric form some callers use (access 3, flags 4).
  CFileStream(const TPathImpl<CWindowsPathTraits>& path, int access, int flags = 0, int implFlags = 0)
      : CFileStream(path, static_cast<IIOStream::Access>(access),
                    TFlags<IIOStream::Flags>::fromInt(flags), implFlags) {}

  // Written with flagSequential, the file is written behind: every few
  // megabytes its dirty pages go to the device and the clean ones leave the
  // cache, so that a long write does not fill memory with its pages. What
  // reaches the device, and when it is durable (flush), does not change.
  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override;
  // A hint: the host starts writing the dirty pages out now, so that a sync
  // soon after has less to wait for. What is durable does not change.
  void startWriteBack();

 private:
  static constexpr int64_t kWriteBehindBytes = int64_t(8) << 20;
  bool m_writeBehind = false;
  int64_t m_unsentBytes = 0;
};

// Reads a stream from its position to its end (or, with availableOnly,
// what it has without waiting) into buffer, which is replaced.
void readFileIntoBuffer(IInStream* stream, TBuffer<unsigned char>& buffer, bool availableOnly = false);
void readFileIntoBuffer(const TPathImpl<CWindowsPathTraits>& path, TBuffer<unsigned char>& buffer);
// The same for a stored document whose writer keeps it below maxBytes: one
// that holds more is refused (CFileCorruptedError naming what and the
// bound), at once when the stream's length tells it, else once maxBytes + 1
// bytes have come: no more is ever held.
void readFileIntoBuffer(IInStream* stream, TBuffer<unsigned char>& buffer, int64_t maxBytes, const String& what);

// Whole text files: UTF-8 (a byte-order mark is skipped on reading; invalid
// bytes read as U+FFFD). writeUTF8TextFile replaces the file atomically.
String readUTF8TextFile(const TPathImpl<CWindowsPathTraits>& path);
void writeUTF8TextFile(const TPathImpl<CWindowsPathTraits>& path, const String& text, bool withBOM = false);

}  // namespace basq
