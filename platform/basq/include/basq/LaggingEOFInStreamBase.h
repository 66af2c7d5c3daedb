#pragma once
// CLaggingEOFInStreamBase: the read side of a stream whose source learns
// of its end only by reading (a pipe, a library stream with an end flag
// that is set after a short read).
//
// The subclass supplies raw operations; the base adds exact reads, an
// end-of-stream test that looks one byte ahead when the raw flag cannot
// tell yet, and a position that accounts for that byte. Every public
// operation of the base fails with throwError(closed) once isOpen() is
// false; the raw operations need not test for it.

#include <cstdint>

#include "basq/Stream.h"

namespace basq {

class CLaggingEOFInStreamBase : public CBase, public virtual IInStream {
 public:
  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override;
  bool isEndOfStream() override;
  bool isEndOfStream_NonBlocking() override;
  int64_t getPosition() override;
  void seek(int64_t position) override;

 protected:
  // Raw operations, in this order. A short count from rawReadLax is no
  // error; 0 means the end (or, for rawReadAvailable, nothing yet).
  virtual int64_t rawReadLax(void* buffer, int64_t count) = 0;
  virtual int64_t rawReadAvailable(void* buffer, int64_t count) = 0;
  virtual bool rawEOF() = 0;
  virtual bool isOpen() = 0;
  [[noreturn]] virtual void throwError(CIOError::Code code) = 0;
  virtual int64_t rawGetPosition() = 0;
  virtual void rawSeek(int64_t position) = 0;

  // Forgets the looked-ahead byte and the end seen; for a subclass that
  // (re)attaches its source.
  void resetLookAhead() {
    m_endSeen = false;
    m_hasPeek = false;
  }

 private:
  void checkOpen();
  int64_t takePeek(unsigned char*& out, int64_t& count);
  bool m_endSeen = false;  // a raw read came back empty
  bool m_hasPeek = false;  // m_peek holds the byte at the position
  unsigned char m_peek = 0;
};

}  // namespace basq
