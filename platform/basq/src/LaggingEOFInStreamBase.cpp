/*
 * Builds ordinary stream calls on a raw source that may learn of its end only by reading.
 * isEndOfStream() may fetch one byte ahead; the next read hands it out first, and getPosition()
 * leaves it out. An end met by a blocking read is remembered, so later reads do not ask the source
 * again.
 */
#include "basq/LaggingEOFInStreamBase.h"

namespace basq {

void CLaggingEOFInStreamBase::checkOpen() {
  if (!isOpen()) throwError(CIOError::closed);
}

// Advances the caller's pointer and count too: a request for 4 bytes continues with 3.
int64_t CLaggingEOFInStreamBase::takePeek(unsigned char*& out, int64_t& count) {
  if (!m_hasPeek || count <= 0) return 0;
  *out++ = m_peek;
  --count;
  m_hasPeek = false;
  return 1;
}

int64_t CLaggingEOFInStreamBase::readLax(void* buffer, int64_t count) {
  checkOpen();
  if (count <= 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t done = takePeek(out, count);
  while (count > 0 && !m_endSeen) {
    int64_t n = rawReadLax(out, count);
    if (n <= 0) {
      m_endSeen = true;
      break;
    }
    out += n;
    count -= n;
    done += n;
  }
  return done;
}

int64_t CLaggingEOFInStreamBase::readAvailable(void* buffer, int64_t count) {
  checkOpen();
  if (count <= 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t done = takePeek(out, count);
  // Getting 0 here does not mark the end, as it may only mean that nothing is ready yet.
  if (count > 0 && !m_endSeen) done += rawReadAvailable(out, count);
  return done;
}

void CLaggingEOFInStreamBase::read(void* buffer, int64_t count) {
  if (count <= 0) {
    checkOpen();
    return;
  }
  // The source cannot tell its end in advance, so a short read has used
  // up what was there; nothing beyond the data is read either way.
  if (readLax(buffer, count) != count) throwError(CIOError::unexpectedEndOfData);
}

bool CLaggingEOFInStreamBase::isEndOfStream() {
  checkOpen();
  if (m_hasPeek) return false;
  if (m_endSeen || rawEOF()) return true;
  int64_t n = rawReadLax(&m_peek, 1);
  if (n <= 0) {
    m_endSeen = true;
    return true;
  }
  m_hasPeek = true;
  return false;
}

bool CLaggingEOFInStreamBase::isEndOfStream_NonBlocking() {
  checkOpen();
  if (m_hasPeek) return false;
  return m_endSeen || rawEOF();
}

int64_t CLaggingEOFInStreamBase::getPosition() {
  checkOpen();
  // With a byte held back, a raw position of 11 is reported as 10.
  return rawGetPosition() - (m_hasPeek ? 1 : 0);
}

void CLaggingEOFInStreamBase::seek(int64_t position) {
  checkOpen();
  rawSeek(position);
  resetLookAhead();
}

}  // namespace basq
