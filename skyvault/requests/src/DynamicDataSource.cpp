/*
 * Hands bytes from a writing thread to the request that sends them as its body, through a bounded
 * buffer guarded by one mutex, with one signal for data and one for space. A blocking writer waits
 * while the buffer is full and the reader waits while it is empty. Once the state has left Open
 * the writer gets nothing more in, but the reader still receives what is buffered.
 */
#include "skyvault/DynamicDataSource.h"

#include "basq/Error.h"

namespace skyvault {

using basq::CMutexLock;

CDynamicDataSource::CDynamicDataSource(int32_t bufferSize)
    : m_buffer(static_cast<size_t>(bufferSize == -1 ? kDefaultBufferSize : std::max(bufferSize, 0))),
      m_dataSignal(new basq::CSignal()),
      m_spaceSignal(new basq::CSignal()) {}

int32_t CDynamicDataSource::read(void* buffer, int32_t size, const basq::TMap<basq::String, basq::String>&) {
  CMutexLock lock(m_mutex);
  if (m_buffer.isEmpty()) {
    if (m_state != Open || size < 1) return 0;
    // Reset under the mutex that a write holds when it sets the signal, so data arriving before
    // the wait begins still ends the wait.
    m_dataSignal->reset();
    bool signalled;
    {
      basq::CMutexUnlock unlock(lock);
      signalled = m_dataSignal->wait(static_cast<int64_t>(kReadTimeoutMillis));
    }
    // Data may arrive between the timeout and the relocking, so the signal is looked at again. A
    // real timeout also sets the space signal, to wake a writer waiting for room that this reader
    // will not make.
    if (!signalled && !m_dataSignal->isSet()) {
      m_state = ReadTimedOut;
      m_spaceSignal->set();
      return 0;
    }
    if (m_buffer.isEmpty()) return 0;
  }
  const auto n = static_cast<int32_t>(m_buffer.read(static_cast<unsigned char*>(buffer), static_cast<size_t>(size)));
  m_position += n;
  m_spaceSignal->set();
  return n;
}

void CDynamicDataSource::seek(int64_t position) {
  CMutexLock lock(m_mutex);
  if (position == m_position) return;
  throw basq::CError("CDynamicDataSource cannot seek.", basq::String(), -1,
                     basq::CProps{{"seekPos", basq::toString(position)}, {"sourcePos", basq::toString(m_position)}});
}

int64_t CDynamicDataSource::getPosition() {
  CMutexLock lock(m_mutex);
  return m_position;
}

namespace {
constexpr bool kBlocking = true, kNonBlocking = false;
}  // namespace

int32_t CDynamicDataSource::write(const void* data, int32_t size, IIsAsyncDone* doneChecker) {
  if (!doneChecker) throw basq::CInvalidArgError("CDynamicDataSource::write", "a blocking write needs its request");
  return writeImpl(data, size, doneChecker, kBlocking);
}

int32_t CDynamicDataSource::writeNonBlocking(const void* data, int32_t size) {
  return writeImpl(data, size, nullptr, kNonBlocking);
}

int32_t CDynamicDataSource::writeImpl(const void* data, int32_t size, IIsAsyncDone* doneChecker, bool blocking) {
  if (size <= 0) return 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  int32_t taken = 0;
  while (true) {
    {
      CMutexLock lock(m_mutex);
      if (m_state != Open) return taken;
      const auto n = static_cast<int32_t>(m_buffer.write(bytes + taken, static_cast<size_t>(size - taken)));
      if (n > 0) m_dataSignal->set();
      taken += n;
      // Reset under the mutex, so that a read making room after this point sets the signal again
      // and the wait below notices it.
      if (taken < size) m_spaceSignal->reset();
    }
    if (taken == size || !blocking) return taken;
    while (!m_spaceSignal->wait(static_cast<int64_t>(kWriteRoundMillis))) {
      // A request that has ended reads no more, so the writer would wait for ever. Leaving Open
      // makes the next round return the count taken so far.
      if (doneChecker && doneChecker->isAsyncDone()) {
        CMutexLock lock(m_mutex);
        if (m_state == Open) m_state = WriterGaveUp;
        break;
      }
    }
  }
}

void CDynamicDataSource::signalEndOfData() {
  CMutexLock lock(m_mutex);
  m_state = EndOfData;
  m_dataSignal->set();
}

int64_t CDynamicDataSource::getBufferedBytes() {
  CMutexLock lock(m_mutex);
  return static_cast<int64_t>(m_buffer.getCount());
}

int32_t CDynamicDataSource::getState() {
  CMutexLock lock(m_mutex);
  return m_state;
}

void CDynamicDataSource::reset() {
  CMutexLock lock(m_mutex);
  m_buffer.clear();
  m_position = 0;
  m_dataSignal->reset();
  m_spaceSignal->reset();
  m_state = Open;
}

}  // namespace skyvault
