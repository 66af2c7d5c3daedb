#pragma once
// A whole VMDK disk as a read-write stream: byte n of the stream is byte n of
// the virtual disk, the length is the disk's size and cannot change. The
// position is the disk's own, shared with every other holder of the disk.
// One caller at a time.

#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "diskform/VMDKDisk.h"

namespace diskform {

class CVMDKDiskIOStream : public basq::CBase, public virtual basq::IIOStream {
 public:
  explicit CVMDKDiskIOStream(CVMDKDisk* disk);
  // Opens the disk (compression level -1, its own cache, no parent given).
  CVMDKDiskIOStream(basq::IFileSystem* fileSystem, const basq::CURI& uri, basq::IIOStream::Access access,
                    const basq::String& password);
  ~CVMDKDiskIOStream() override;
  CVMDKDiskIOStream(const CVMDKDiskIOStream&) = delete;
  CVMDKDiskIOStream& operator=(const CVMDKDiskIOStream&) = delete;

  int64_t getLength() override { return disk()->getSizeBytes(); }
  int64_t getPosition() override { return disk()->getPosition(); }
  basq::CURI getURI() override { return m_uri; }
  void seek(int64_t position) override { disk()->seek(position); }
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override { m_disk = nullptr; }

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(basq::CTimeSpan) override {
    disk();
    return true;
  }
  bool isEndOfStream() override { return disk()->getPosition() >= disk()->getSizeBytes(); }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override {
    write(slice.getData(), int64_t(slice.getLength()), barrier);
  }
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* parent = nullptr) override;
  void flush() override { disk()->flushChanges(); }
  void setLength(int64_t length) override;

 private:
  CVMDKDisk* disk();

  basq::P<CVMDKDisk> m_disk;  // null once closed
  basq::CURI m_uri;
};

}  // namespace diskform
