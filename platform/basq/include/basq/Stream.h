#pragma once
// Stream interfaces and the in-memory stream.
//
// Positions and lengths are int64 bytes. read() delivers exactly the count
// asked or throws CIOError unexpectedEndOfData without consuming past the
// end; readLax() delivers what is there (0 at the end). Errors are CIOError
// with the stream's URI as property CIOError::paramURI where it has one.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Time.h"
#include "basq/URI.h"

namespace basq {

// A held lock over a byte range; released when the last reference goes.
class IStreamLock : public virtual IBase {};

class IStreamBase : public virtual IBase {
 public:
  enum LockType : int { lockShared = 1, lockExclusive = 2 };

  // -1 when the stream cannot tell.
  virtual int64_t getLength() = 0;
  virtual int64_t getPosition() = 0;
  virtual CURI getURI() = 0;
  virtual void seek(int64_t position) = 0;
  virtual P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) = 0;
  // Idempotent; later operations fail with CIOError closed.
  virtual void close() = 0;
};

// Orders writes: what was written before a barrier is durable before what
// follows it. Streams without such ordering hand out CDummyWriteBarrier.
class IWriteBarrier : public virtual IBase {
 public:
  virtual void waitReached() = 0;
};

class CDummyWriteBarrier : public CBase, public IWriteBarrier {
 public:
  void waitReached() override {}
};

class IInStream : public virtual IStreamBase {
 public:
  virtual void read(void* buffer, int64_t count) = 0;
  virtual int64_t readLax(void* buffer, int64_t count) = 0;
  // What can be read without blocking, up to count; 0 when none yet.
  virtual int64_t readAvailable(void* buffer, int64_t count) = 0;
  virtual bool waitReadable(CTimeSpan timeout) = 0;
  virtual bool isEndOfStream() = 0;
  virtual bool isEndOfStream_NonBlocking() = 0;
};

class IOutStream : public virtual IStreamBase {
 public:
  virtual void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) = 0;
  // The stream may keep a reference to the slice instead of copying it.
  virtual void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) = 0;
  virtual P<IWriteBarrier> createWriteBarrier(IWriteBarrier* parent = nullptr) = 0;
  virtual void flush() = 0;
  virtual void setLength(int64_t length) = 0;
};

class IIOStream : public virtual IInStream, public virtual IOutStream {
 public:
  enum Access : int { accessRead = 1, accessWrite = 2, accessReadWrite = 3 };
  // Values as the file systems and their callers pass them.
  enum Flags : int {
    flagNone = 0,
    flagTruncate = 2,       // the file is taken as new: emptied, or created empty
    flagCreate = 4,         // create a missing file at once
    flagMustNotExist = 8,   // fail when it exists (FlagFailIfAlreadyExists)
    flagDeleteOnClose = 16, // close() deletes the file
    flagSequential = 64,    // a hint
    flagUnbuffered = 128,   // bypass the page cache where possible
    flagWriteThrough = 256, // each write reaches the device
    flagNoFollow = 512,     // a path ending in a symbolic link fails, it is not followed
    FlagFailIfAlreadyExists = flagMustNotExist,
  };
};

// Streams on devices that must be read and written in aligned units.
class IAlignedStreamBase : public virtual IStreamBase {
 public:
  struct CAlignInfo {
    int64_t positionAlign = 1;      // positions and lengths are multiples of this
    int64_t bufferAlign = 1;        // memory addresses are multiples of this
    int64_t bestPositionAlign = 1;  // transfers of this granularity run fastest
  };
  virtual CAlignInfo getAlignInfo() = 0;
  // The alignment of any stream: that of an aligned one, 1 for the others.
  // Every value is at least 1.
  static void getAlignInfo(IStreamBase* stream, int64_t& positionAlign, int64_t& bufferAlign,
                           int64_t& bestPositionAlign);
};

class IAlignedInStream : public virtual IAlignedStreamBase, public virtual IInStream {};

// Shared behaviour of streams: URI in errors, the default write barrier,
// writeKeepBuffer as a copy, and refusing range locks.
class CStreamHelper {
 public:
  [[noreturn]] static void throwError(CIOError::Code code, const CURI& uri, const String& message = String(),
                                      CProps props = CProps());
};

// A stream over a byte buffer: its own, or one the caller gives. A given
// buffer that is held through P (its count is above 0) is kept alive by the
// stream too; a plain one must outlive the stream. Writing past the used
// size grows the buffer by the growth factor; the used size is the
// stream's length.
class CBufferStream : public CBase, public virtual IIOStream {
 public:
  explicit CBufferStream(TBuffer<unsigned char>* buffer = nullptr, double growFactor = 2.0);
  CBufferStream(const CBufferStream&) = delete;
  CBufferStream& operator=(const CBufferStream&) = delete;

  TBuffer<unsigned char>& getBuffer() { return *m_buffer; }
  const TBuffer<unsigned char>& getBuffer() const { return *m_buffer; }
  void setURI(const CURI& uri) { m_uri = uri; }

  int64_t getLength() override;
  int64_t getPosition() override;
  CURI getURI() override { return m_uri; }
  void seek(int64_t position) override;
  P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;
  void close() override { m_closed = true; }

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(CTimeSpan) override { return true; }
  bool isEndOfStream() override;
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }

  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) override;
  P<IWriteBarrier> createWriteBarrier(IWriteBarrier* parent = nullptr) override;
  void flush() override {}
  void setLength(int64_t length) override;

 private:
  void checkOpen();
  TBuffer<unsigned char> m_own;
  TBuffer<unsigned char>* m_buffer;
  P<TBuffer<unsigned char>> m_keep;  // set for a given counted buffer
  double m_growFactor;
  int64_t m_pos = 0;
  bool m_closed = false;
  CURI m_uri;
};

// Typed writes over an output stream: little-endian integers, bool as one
// byte, a string as a uint32 count of UTF-16 units then the units in
// UTF-16LE. Times and spans are their int64 microseconds.
class CDataOutStream {
 public:
  explicit CDataOutStream(IOutStream* stream);
  explicit CDataOutStream(IOutStream& stream) : CDataOutStream(&stream) {}

  CDataOutStream& writeUInt8(uint8_t v) { return write(&v, 1); }
  CDataOutStream& writeUInt16(uint16_t v);
  CDataOutStream& writeUInt32(uint32_t v);
  CDataOutStream& writeUInt64(uint64_t v);
  CDataOutStream& writeInt8(int8_t v) { return writeUInt8(static_cast<uint8_t>(v)); }
  CDataOutStream& writeInt16(int16_t v) { return writeUInt16(static_cast<uint16_t>(v)); }
  CDataOutStream& writeInt32(int32_t v) { return writeUInt32(static_cast<uint32_t>(v)); }
  CDataOutStream& writeInt64(int64_t v) { return writeUInt64(static_cast<uint64_t>(v)); }
  CDataOutStream& writeBool(bool v) { return writeUInt8(v ? 1 : 0); }
  CDataOutStream& writeDouble(double v);
  CDataOutStream& writeString(const String& s);
  CDataOutStream& writeTime(CTime t) { return writeInt64(t.toMicros()); }
  CDataOutStream& writeTimeSpan(CTimeSpan t) { return writeInt64(t.toMicros()); }
  // Raw bytes, no length.
  CDataOutStream& write(const void* data, int64_t count);

  int64_t getPosition() { return m_stream->getPosition(); }
  int64_t getLength() { return m_stream->getLength(); }
  void seek(int64_t position) { m_stream->seek(position); }
  void flush() { m_stream->flush(); }
  IOutStream* getStream() const { return m_stream; }

 private:
  IOutStream* m_stream;  // not owned: the caller keeps the stream alive
};

// The read twins of CDataOutStream. A read past the end throws CIOError
// unexpectedEndOfData; a string whose count exceeds what the stream has
// left is refused before anything is allocated for it.
class CDataInStream {
 public:
  explicit CDataInStream(IInStream* stream);
  explicit CDataInStream(IInStream& stream) : CDataInStream(&stream) {}

  uint8_t readUInt8();
  uint16_t readUInt16();
  uint32_t readUInt32();
  uint64_t readUInt64();
  int8_t readInt8() { return static_cast<int8_t>(readUInt8()); }
  int16_t readInt16() { return static_cast<int16_t>(readUInt16()); }
  int32_t readInt32() { return static_cast<int32_t>(readUInt32()); }
  int64_t readInt64() { return static_cast<int64_t>(readUInt64()); }
  bool readBool();
  double readDouble();
  String readString();
  CTime readTime() { return CTime::fromMicros(readInt64()); }
  CTimeSpan readTimeSpan() { return CTimeSpan::fromMicros(readInt64()); }
  // Exactly count raw bytes.
  void read(void* buffer, int64_t count);

  // Bytes left, or -1 when the stream cannot tell its length.
  int64_t getRemaining();
  // Throws CIOError unexpectedEndOfData when fewer than `bytes` remain (for
  // a count read from the stream before allocating for it). Streams of
  // unknown length pass.
  void requireRemaining(int64_t bytes);

  int64_t getPosition() { return m_stream->getPosition(); }
  int64_t getLength() { return m_stream->getLength(); }
  void seek(int64_t position) { m_stream->seek(position); }
  bool isEndOfStream() { return m_stream->isEndOfStream(); }
  IInStream* getStream() const { return m_stream; }

 private:
  IInStream* m_stream;  // not owned: the caller keeps the stream alive
};

}  // namespace basq
