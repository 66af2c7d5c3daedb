#pragma once
// CDynamicDataSource: the pipe between a writer that produces an upload of
// unknown length and the HTTP client that sends it while it is produced. A
// bounded ring buffer in between; the writer waits while it is full (asking
// the request between rounds of a second whether it has finished), the
// reader waits at most ten seconds while it is empty and then ends the
// body. One writer thread and one reader thread; neither waits while
// holding the lock.

#include <cstdint>

#include "basq/Base.h"
#include "basq/CircularBuffer.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/String.h"
#include "netloom/NetRequest.h"
#include "skyvault/RecyclableRequest.h"

namespace skyvault {

class CDynamicDataSource : public basq::CBase, public netloom::CNetRequest::IDataSource {
 public:
  enum State : int32_t { Open = 0, ReadTimedOut = 1, EndOfData = 2, WriterGaveUp = 3 };

  // 128 KiB of buffer bound an upload's memory, a read waits 10 s
  // for data, and a blocked write asks every second whether the request has ended.
  static constexpr int32_t kDefaultBufferSize = 131072;
  static constexpr int32_t kReadTimeoutMillis = 10000;
  static constexpr int32_t kWriteRoundMillis = 1000;

  // -1: the default of 128 KiB.
  explicit CDynamicDataSource(int32_t bufferSize = -1);

  // The body source, read by the HTTP client.
  int32_t read(void* buffer, int32_t size, const basq::TMap<basq::String, basq::String>& headers) override;
  int64_t getLength() override { return -1; }
  // Only to the current position: the bytes given out are gone.
  void seek(int64_t position) override;
  int64_t getPosition() override;

  // Blocks until all is taken or the transfer has ended (then short); the
  // done checker (borrowed, required) is the request that sends the body.
  int32_t write(const void* data, int32_t size, IIsAsyncDone* doneChecker);
  int32_t writeNonBlocking(const void* data, int32_t size);
  void signalEndOfData();
  int64_t getBufferedBytes();
  int32_t getState();
  // Drops what is buffered and opens the source again.
  void reset();

 protected:
  int32_t writeImpl(const void* data, int32_t size, IIsAsyncDone* doneChecker, bool blocking);

 private:
  basq::CMutex m_mutex;
  basq::TCircularBuffer<unsigned char> m_buffer GUARDED_BY(m_mutex);
  int64_t m_position GUARDED_BY(m_mutex) = 0;
  basq::P<basq::CSignal> m_dataSignal;
  basq::P<basq::CSignal> m_spaceSignal;
  int32_t m_state = Open;
};

}  // namespace skyvault
