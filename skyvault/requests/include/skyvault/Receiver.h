#pragma once
// CReceiver: the sink of a ranged download. Once per response it checks
// that the server answered with success and from the position asked for;
// then it places each byte by its file position: into the caller's buffer
// from the buffer position on, into the shared cache otherwise, so that
// nothing transferred is lost when a read jumps ahead or the server sends
// more than asked. The first error is kept and every later chunk of that
// attempt refused with it. Driven by the one thread that performs its
// request; reinit and the getters are called between chunks, never during
// one.

#include <cstdint>

#include "basq/Base.h"
#include "basq/DataCache.h"
#include "basq/Error.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "netloom/NetRequest.h"

namespace skyvault {

// Ends a transfer that goes on beyond what its receiver takes; the reader
// counts it as success.
class CReceiveLimitReached : public basq::CError {
 public:
  CReceiveLimitReached() : basq::CError("Response goes on beyond the requested range", "skyvault.receiveLimit", 0) {}
  BASQ_ERROR_CLONE(CReceiveLimitReached)
  static bool is(const basq::CError& e) { return e.getDomain() == "skyvault.receiveLimit"; }
};

class CReceiver : public basq::CBase, public netloom::CNetRequest::IDataSink {
 public:
  // The buffer is not owned and must outlive the transfer; the cache takes
  // every byte outside it.
  CReceiver(int64_t startPosition, void* buffer, int64_t bufferSize, basq::CDataCache* cache, const basq::CURI& uri);

  // Bytes from `end` on are not taken: the transfer ends with
  // CReceiveLimitReached. A server that ignores a range then cannot make a
  // reader hold the whole file. -1: no end.
  void setReceiveEnd(int64_t end) { m_receiveEnd = end; }

  // Before each attempt of its request: the next answer is checked again
  // (it must start at the receive position) and the failure of an earlier
  // attempt is forgotten. A reached receive limit stays.
  void beginAttempt();

  // Moves on to a new buffer at a position not before the receive position.
  void reinit(int64_t newPosition, void* buffer, int32_t size);

  void write(const void* data, int32_t size, int32_t responseCode,
             const basq::TMap<basq::String, basq::String>& responseHeaders) override;

  int64_t getReceivePosition() const { return m_receivePos; }
  int64_t getBufferBytesWritten() const { return m_bytesInBuffer; }
  int64_t getCacheBytesWrittenBeforeBuffer() const { return m_cacheBytesBeforeBuffer; }
  int64_t getCacheBytesWrittenAfterBuffer() const { return m_cacheBytesAfterBuffer; }
  int64_t getCacheBytesWritten() const { return m_cacheBytesBeforeBuffer + m_cacheBytesAfterBuffer; }

 protected:
  // Checks the start of a successful response against the receive position.
  virtual void verifyResponseOK(int32_t responseCode, const basq::TMap<basq::String, basq::String>& responseHeaders);

 private:
  void receive(const unsigned char* data, int64_t size, int32_t responseCode,
               const basq::TMap<basq::String, basq::String>& responseHeaders);

  unsigned char* m_buffer;
  int64_t m_bufferSpace;
  int64_t m_bufferPos;
  basq::P<basq::CDataCache> m_cache;
  basq::CURI m_uri;
  int64_t m_receivePos;
  int64_t m_bytesInBuffer = 0;
  int64_t m_cacheBytesAfterBuffer = 0;
  int64_t m_cacheBytesBeforeBuffer = 0;
  int64_t m_receiveEnd = -1;
  bool m_responseVerified = false;
  basq::P<basq::CError> m_storedError;
};

}  // namespace skyvault
