#pragma once
// CEnforcingIOStreamWrapper: a stream that holds its users to the rules of a
// device opened without the page cache, as a volume or disk is: every
// position, length and transfer a multiple of positionAlign, every buffer
// address a multiple of bufferAlign, no transfer above maxTransferBytes (-1:
// any). Breaking a rule is a CIOError invalidArgument and moves nothing.
// The alignments are told through IAlignedStreamBase. Not thread-safe.

#include "basq/Stream.h"

namespace basq {

class CEnforcingIOStreamWrapper : public CBase, public virtual IIOStream, public virtual IAlignedStreamBase {
 public:
  // Alignments below 1 count as 1.
  CEnforcingIOStreamWrapper(IIOStream* stream, int64_t positionAlign, int64_t bufferAlign, int64_t bestPositionAlign,
                            int64_t maxTransferBytes);

  CAlignInfo getAlignInfo() override { return m_align; }

  int64_t getLength() override { return m_stream->getLength(); }
  int64_t getPosition() override { return m_stream->getPosition(); }
  CURI getURI() override { return m_stream->getURI(); }
  void seek(int64_t position) override;
  P<IStreamLock> lockRange(int64_t start, int64_t length, LockType type) override {
    return m_stream->lockRange(start, length, type);
  }
  void close() override { m_stream->close(); }

  void read(void* buffer, int64_t count) override;
  int64_t readLax(void* buffer, int64_t count) override;
  int64_t readAvailable(void* buffer, int64_t count) override;
  bool waitReadable(CTimeSpan timeout) override { return m_stream->waitReadable(timeout); }
  bool isEndOfStream() override { return m_stream->isEndOfStream(); }
  bool isEndOfStream_NonBlocking() override { return m_stream->isEndOfStream_NonBlocking(); }

  void write(const void* data, int64_t count, IWriteBarrier* barrier = nullptr) override;
  void writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier = nullptr) override;
  P<IWriteBarrier> createWriteBarrier(IWriteBarrier* parent = nullptr) override {
    return m_stream->createWriteBarrier(parent);
  }
  void flush() override { m_stream->flush(); }
  void setLength(int64_t length) override;

 private:
  void checkTransfer(const void* buffer, int64_t count, const char* what);

  P<IIOStream> m_stream;
  CAlignInfo m_align;
  int64_t m_maxTransfer;
};

}  // namespace basq
