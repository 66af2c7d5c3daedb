#pragma once
// The stream every VMDK file is opened through: the file system's stream for
// the file, with the access given (3 creates a missing file). All operations
// pass through; close closes the file.

#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/URI.h"

namespace diskform {

class CVMDKLowLevelFileStream : public basq::CBase, public virtual basq::IIOStream {
 public:
  CVMDKLowLevelFileStream(basq::IFileSystem* fileSystem, const basq::CURI& uri, basq::IIOStream::Access access);
  ~CVMDKLowLevelFileStream() override;
  CVMDKLowLevelFileStream(const CVMDKLowLevelFileStream&) = delete;
  CVMDKLowLevelFileStream& operator=(const CVMDKLowLevelFileStream&) = delete;

  int64_t getLength() override { return inner()->getLength(); }
  int64_t getPosition() override { return inner()->getPosition(); }
  basq::CURI getURI() override { return m_uri; }
  void seek(int64_t position) override { inner()->seek(position); }
  basq::P<basq::IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override {
    return inner()->lockRange(start, length, type);
  }
  void close() override;

  void read(void* buffer, int64_t count) override { inner()->read(buffer, count); }
  int64_t readLax(void* buffer, int64_t count) override { return inner()->readLax(buffer, count); }
  int64_t readAvailable(void* buffer, int64_t count) override { return inner()->readAvailable(buffer, count); }
  bool waitReadable(basq::CTimeSpan timeout) override { return inner()->waitReadable(timeout); }
  bool isEndOfStream() override { return inner()->isEndOfStream(); }
  bool isEndOfStream_NonBlocking() override { return inner()->isEndOfStream_NonBlocking(); }

  void write(const void* data, int64_t count, basq::IWriteBarrier* barrier = nullptr) override {
    inner()->write(data, count, barrier);
  }
  void writeKeepBuffer(const basq::TConstBufferSlice<unsigned char>& slice,
                       basq::IWriteBarrier* barrier = nullptr) override {
    inner()->writeKeepBuffer(slice, barrier);
  }
  basq::P<basq::IWriteBarrier> createWriteBarrier(basq::IWriteBarrier* parent = nullptr) override {
    return inner()->createWriteBarrier(parent);
  }
  void flush() override { inner()->flush(); }
  void setLength(int64_t length) override { inner()->setLength(length); }

 private:
  basq::IIOStream* inner();

  basq::CURI m_uri;
  basq::P<basq::IIOStream> m_stream;  // null once closed
};

// Opens any file of a VMDK disk; access 1 reads, 3 reads and writes (and
// creates a missing file).
basq::P<basq::IIOStream> openVMDKFileStream(basq::IFileSystem* fileSystem, const basq::CURI& uri,
                                            basq::IIOStream::Access access);

}  // namespace diskform
