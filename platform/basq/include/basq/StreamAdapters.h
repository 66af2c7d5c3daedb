#pragma once
// Streams over other streams: a window of one (CPartialInStream,
// CPartialIOStream), several one after another (CConcatInStream), zeros
// (CZeroInStream), and an input stream offered as an I/O stream that
// refuses writes (CInStreamToIOStreamWrapper).
//
// Each adapter owns what it wraps: close() closes the wrapped streams and
// lets go of them; later operations fail with CIOError closed. read() of
// a stream of known length checks the count against what is left first,
// so a read past the end throws CIOError unexpectedEndOfData and consumes
// nothing.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "basq/Array.h"
#include "basq/Stream.h"

namespace basq {

// What the adapters share: read through readLax, no range locks, no waiting.
class CInStreamBase : public CBase, public virtual IInStream {
 public:
  void read(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override { return readLax(buffer, count); }
  bool waitReadable(CTimeSpan) override { return true; }
  bool isEndOfStream_NonBlocking() override { return isEndOfStream(); }
  P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override;

 protected:
  [[noreturn]] void throwError(CIOError::Code code, const String& message = String());
  void checkOpen(bool open);
};

// The window of the partial streams: where it lies in the source and where
// the reader stands in it.
struct CStreamWindow {
  CStreamWindow(const char* owner, int64_t start, int64_t length);
  // Moves the source to the window's position when it stands elsewhere;
  // only the first access after a seek asks.
  void syncSource(IStreamBase& source);
  void seek(int64_t position) {
    pos = position;
    needSeek = true;
  }
  // What of count lies inside the window from the position on.
  int64_t clamp(int64_t count) const { return pos >= length ? 0 : std::min(count, length - pos); }
  int64_t start, length, pos = 0;
  bool needSeek = true;
};

// Bytes [start, start + length) of the source, seen from position 0. The
// source is moved to the window's place before a read only when it stands
// elsewhere, so a sequential source works as long as no seek is needed.
// The length is the window's even when the source is shorter; reads then
// end at the source's end.
class CPartialInStream : public CInStreamBase {
 public:
  CPartialInStream(IInStream* source, int64_t start, int64_t length, const CURI& uri = CURI());

  int64_t getLength() override;
  int64_t getPosition() override;
  CURI getURI() override;
  void seek(int64_t position) override;
  void close() override;
  int64_t readLax(void* buffer, int64_t count) override;
  bool isEndOfStream() override;

 private:
  P<IInStream> m_source;
  CStreamWindow m_window;
  CURI m_uri;
};

// A read-write window. A write that would pass the window's end is refused
// whole (CIOError writeError); the window's length cannot change.
class CPartialIOStream : public CBase, public virtual IIOStream {
 public:
  CPartialIOStream(IIOStream* source, int64_t start, int64_t length, const CURI& uri = CURI());

  int64_t getLength() override;
  int64_t getPosition() override;
  CURI getURI() override;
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

 private:
  [[noreturn]] void throwError(CIOError::Code code, const String& message = String());
  IIOStream& source();
  P<IIOStream> m_source;
  CStreamWindow m_window;
  CURI m_uri;
};

// The parts one after another. Every part must know its length; a part
// that ends before it gives a read error.
// Aligned as its most demanding part where every part starts on that
// alignment (a volume's sectors seen through the disk bytes around it);
// otherwise a position inside a part could not keep it, and it is 1.
class CConcatInStream : public CInStreamBase, public virtual IAlignedStreamBase {
 public:
  CConcatInStream(const TArray<P<IInStream>>& parts, const CURI& uri = CURI());
  explicit CConcatInStream(const std::vector<P<IInStream>>& parts, const CURI& uri = CURI())
      : CConcatInStream(TArray<P<IInStream>>(parts), uri) {}

  int64_t getLength() override;
  int64_t getPosition() override;
  CURI getURI() override { return m_uri; }
  void seek(int64_t position) override;
  void close() override;
  int64_t readLax(void* buffer, int64_t count) override;
  bool isEndOfStream() override;
  CAlignInfo getAlignInfo() override;
  size_t getPartCount() const { return m_parts.size(); }

 private:
  std::vector<P<IInStream>> m_parts;
  std::vector<int64_t> m_offsets;  // start of each part, then the total
  int64_t m_pos = 0;
  size_t m_part = 0;          // the part m_pos lies in
  bool m_partSynced = false;  // that part stands at m_pos
  bool m_closed = false;
  CURI m_uri;
};

class CZeroInStream : public CInStreamBase {
 public:
  explicit CZeroInStream(int64_t length, const CURI& uri = CURI());

  int64_t getLength() override;
  int64_t getPosition() override;
  CURI getURI() override { return m_uri; }
  void seek(int64_t position) override;
  void close() override { m_closed = true; }
  int64_t readLax(void* buffer, int64_t count) override;
  bool isEndOfStream() override;

 private:
  int64_t m_length, m_pos = 0;
  bool m_closed = false;
  CURI m_uri;
};

// Reads and locks pass through; writes and setLength fail with CIOError
// accessDenied (the stream is read-only); flush does nothing.
class CInStreamToIOStreamWrapper : public CBase, public virtual IIOStream {
 public:
  explicit CInStreamToIOStreamWrapper(IInStream* source);

  int64_t getLength() override { return source().getLength(); }
  int64_t getPosition() override { return source().getPosition(); }
  CURI getURI() override { return source().getURI(); }
  void seek(int64_t position) override { source().seek(position); }
  P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override { return source().lockRange(start, length, type); }
  void close() override;

  void read(void* buffer, int64_t count) override { source().read(buffer, count); }
  int64_t readLax(void* buffer, int64_t count) override { return source().readLax(buffer, count); }
  int64_t readAvailable(void* buffer, int64_t count) override { return source().readAvailable(buffer, count); }
  bool waitReadable(CTimeSpan timeout) override { return source().waitReadable(timeout); }
  bool isEndOfStream() override { return source().isEndOfStream(); }
  bool isEndOfStream_NonBlocking() override { return source().isEndOfStream_NonBlocking(); }

  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) override;
  P<IWriteBarrier> createWriteBarrier(IWriteBarrier* parent = nullptr) override;
  void flush() override {}
  void setLength(int64_t length) override;
  IInStream* getSource() const { return m_source; }

 private:
  IInStream& source();
  [[noreturn]] void refuseWrite();
  P<IInStream> m_source;
};

}  // namespace basq
