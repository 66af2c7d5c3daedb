#pragma once
// An input stream that fails every read with one error: it stands for a
// stream that could not be opened again after a restore, so that the item
// fails at its first use rather than the whole restore.

#include "basq/Error.h"
#include "basq/Stream.h"

namespace strx {

class CErrorInStream : public basq::CBase, public virtual basq::IInStream {
 public:
  explicit CErrorInStream(const basq::String& message) : m_message(message) {}
  CErrorInStream(const CErrorInStream& o) : basq::CBase(), m_message(o.m_message) {}
  CErrorInStream(CErrorInStream&& o) noexcept : basq::CBase(), m_message(std::move(o.m_message)) {}
  CErrorInStream& operator=(const CErrorInStream& o) {
    m_message = o.m_message;
    return *this;
  }
  CErrorInStream& operator=(CErrorInStream&& o) noexcept {
    m_message = std::move(o.m_message);
    return *this;
  }

  void read(void*, int64_t) override { throwError(); }
  int64_t readLax(void*, int64_t) override { throwError(); }
  int64_t readAvailable(void*, int64_t) override { throwError(); }
  bool waitReadable(basq::CTimeSpan) override { throwError(); }
  bool isEndOfStream() override { throwError(); }
  bool isEndOfStream_NonBlocking() override { throwError(); }
  int64_t getLength() override { throwError(); }
  int64_t getPosition() override { throwError(); }
  basq::CURI getURI() override { return basq::CURI(); }
  void seek(int64_t) override { throwError(); }
  basq::P<basq::IStreamLock> lockRange(int64_t, int64_t, LockType) override { throwError(); }
  void close() override {}

  [[noreturn]] void throwError() const { throw basq::CError(m_message); }

 private:
  basq::String m_message;
};

}  // namespace strx
