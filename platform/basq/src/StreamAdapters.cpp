#include "basq/StreamAdapters.h"

#include <algorithm>
#include <numeric>
#include <cstring>

namespace basq {

// ---- CInStreamBase

void CInStreamBase::throwError(CIOError::Code code, const String& message) {
  CStreamHelper::throwError(code, getURI(), message);
}

void CInStreamBase::checkOpen(bool open) {
  if (!open) throwError(CIOError::closed, "Stream is closed");
}

void CInStreamBase::read(void* buffer, int64_t count) {
  if (count <= 0) return;
  const int64_t length = getLength();
  if (length >= 0 && count > length - getPosition()) throwError(CIOError::unexpectedEndOfData, "Read past the end of the stream");
  auto* p = static_cast<unsigned char*>(buffer);
  for (int64_t done = 0; done < count;) {
    int64_t n = readLax(p + done, count - done);
    if (n <= 0) throwError(CIOError::unexpectedEndOfData, "Stream ended before the expected length");
    done += n;
  }
}

P<IStreamLock> CInStreamBase::lockRange(int64_t, int64_t, LockType) {
  throwError(CIOError::lockNotSupported, "lockRange not supported");
}

// ---- CStreamWindow

CStreamWindow::CStreamWindow(const char* owner, int64_t start, int64_t length) : start(start), length(length) {
  if (start < 0 || length < 0)
    throw CInvalidArgError(String(owner), "negative start or length",
                           CProps{{"start", toString(start)}, {"length", toString(length)}});
}

void CStreamWindow::syncSource(IStreamBase& source) {
  if (!needSeek) return;
  if (source.getPosition() != start + pos) source.seek(start + pos);
  needSeek = false;
}

// ---- CPartialInStream

CPartialInStream::CPartialInStream(IInStream* source, int64_t start, int64_t length, const CURI& uri)
    : m_source(source), m_window("CPartialInStream::CPartialInStream", start, length), m_uri(uri) {
  if (!source) throw CInvalidArgError("CPartialInStream::CPartialInStream", "null source stream");
}

CURI CPartialInStream::getURI() { return m_uri.isEmpty() && m_source ? m_source->getURI() : m_uri; }

int64_t CPartialInStream::getLength() {
  checkOpen(m_source);
  return m_window.length;
}

int64_t CPartialInStream::getPosition() {
  checkOpen(m_source);
  return m_window.pos;
}

void CPartialInStream::seek(int64_t position) {
  checkOpen(m_source);
  if (position < 0) throwError(CIOError::badSeek, "Negative seek position");
  m_window.seek(position);
}

void CPartialInStream::close() {
  if (!m_source) return;
  P<IInStream> s = std::move(m_source);
  s->close();
}

int64_t CPartialInStream::readLax(void* buffer, int64_t count) {
  checkOpen(m_source);
  const int64_t want = m_window.clamp(count);
  if (want <= 0) return 0;
  m_window.syncSource(*m_source);
  const int64_t n = m_source->readLax(buffer, want);
  m_window.pos += n;
  return n;
}

bool CPartialInStream::isEndOfStream() {
  checkOpen(m_source);
  if (m_window.clamp(1) == 0) return true;
  m_window.syncSource(*m_source);
  return m_source->isEndOfStream();
}

// ---- CPartialIOStream

CPartialIOStream::CPartialIOStream(IIOStream* source, int64_t start, int64_t length, const CURI& uri)
    : m_source(source), m_window("CPartialIOStream::CPartialIOStream", start, length), m_uri(uri) {
  if (!source) throw CInvalidArgError("CPartialIOStream::CPartialIOStream", "null source stream");
}

void CPartialIOStream::throwError(CIOError::Code code, const String& message) {
  CStreamHelper::throwError(code, getURI(), message);
}

IIOStream& CPartialIOStream::source() {
  if (!m_source) throwError(CIOError::closed, "Stream is closed");
  return *m_source;
}

CURI CPartialIOStream::getURI() { return m_uri.isEmpty() && m_source ? m_source->getURI() : m_uri; }

int64_t CPartialIOStream::getLength() {
  source();
  return m_window.length;
}

int64_t CPartialIOStream::getPosition() {
  source();
  return m_window.pos;
}

void CPartialIOStream::seek(int64_t position) {
  source();
  if (position < 0) throwError(CIOError::badSeek, "Negative seek position");
  m_window.seek(position);
}

P<IStreamLock> CPartialIOStream::lockRange(int64_t start, int64_t length, LockType type) {
  return source().lockRange(m_window.start + start, length, type);
}

void CPartialIOStream::close() {
  if (!m_source) return;
  P<IIOStream> s = std::move(m_source);
  s->close();
}

int64_t CPartialIOStream::readLax(void* buffer, int64_t count) {
  const int64_t want = m_window.clamp(count);
  if (want <= 0) {
    source();
    return 0;
  }
  m_window.syncSource(source());
  const int64_t n = m_source->readLax(buffer, want);
  m_window.pos += n;
  return n;
}

void CPartialIOStream::read(void* buffer, int64_t count) {
  source();
  if (count <= 0) return;
  if (m_window.clamp(count) < count) throwError(CIOError::unexpectedEndOfData, "Read past the end of the stream");
  m_window.syncSource(*m_source);
  m_source->read(buffer, count);
  m_window.pos += count;
}

bool CPartialIOStream::isEndOfStream() {
  source();
  if (m_window.clamp(1) == 0) return true;
  m_window.syncSource(*m_source);
  return m_source->isEndOfStream();
}

void CPartialIOStream::write(const void* data, int64_t count, IWriteBarrier* barrier) {
  source();
  if (count <= 0) return;
  if (m_window.clamp(count) < count) throwError(CIOError::writeError, "Write past the end of the partial stream");
  m_window.syncSource(*m_source);
  m_source->write(data, count, barrier);
  m_window.pos += count;
}

void CPartialIOStream::writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier) {
  source();
  const int64_t count = static_cast<int64_t>(slice.getLength());
  if (count <= 0) return;
  if (m_window.clamp(count) < count) throwError(CIOError::writeError, "Write past the end of the partial stream");
  m_window.syncSource(*m_source);
  m_source->writeKeepBuffer(slice, barrier);
  m_window.pos += count;
}

P<IWriteBarrier> CPartialIOStream::createWriteBarrier(IWriteBarrier* parent) {
  return source().createWriteBarrier(parent);
}

void CPartialIOStream::flush() { source().flush(); }

void CPartialIOStream::setLength(int64_t) {
  source();
  throwError(CIOError::notSupported, "The length of a partial stream is fixed");
}

// ---- CConcatInStream

CConcatInStream::CConcatInStream(const TArray<P<IInStream>>& parts, const CURI& uri) : m_uri(uri) {
  int64_t total = 0;
  for (const P<IInStream>& p : parts) {
    if (!p) throw CInvalidArgError("CConcatInStream::CConcatInStream", "null part stream");
    const int64_t len = p->getLength();
    if (len < 0)
      throw CInvalidArgError("CConcatInStream::CConcatInStream", "a part does not know its length",
                             CProps{{"part", p->getURI().toString(true)}});
    if (len == 0) continue;  // nothing to read; keeps the part search simple
    m_parts.push_back(p);
    m_offsets.push_back(total);
    total += len;
  }
  m_offsets.push_back(total);
}

IAlignedStreamBase::CAlignInfo CConcatInStream::getAlignInfo() {
  CAlignInfo info;
  for (const P<IInStream>& part : m_parts) {
    int64_t position = 1, buffer = 1, best = 1;
    IAlignedStreamBase::getAlignInfo(part.get(), position, buffer, best);
    info.positionAlign = std::lcm(info.positionAlign, position);
    info.bufferAlign = std::max(info.bufferAlign, buffer);
    info.bestPositionAlign = std::lcm(info.bestPositionAlign, std::max(best, position));
  }
  for (size_t i = 0; i + 1 < m_offsets.size(); ++i)
    if (m_offsets[i] % info.positionAlign != 0) {
      info.positionAlign = 1;
      info.bestPositionAlign = 1;
      break;
    }
  return info;
}

int64_t CConcatInStream::getLength() {
  checkOpen(!m_closed);
  return m_offsets.back();
}

int64_t CConcatInStream::getPosition() {
  checkOpen(!m_closed);
  return m_pos;
}

void CConcatInStream::seek(int64_t position) {
  checkOpen(!m_closed);
  if (position < 0) throwError(CIOError::badSeek, "Negative seek position");
  m_pos = position;
  m_partSynced = false;
  // The part holding the position: the last whose start is not after it.
  auto it = std::upper_bound(m_offsets.begin(), m_offsets.end() - 1, position);
  m_part = it == m_offsets.begin() ? 0 : static_cast<size_t>(it - m_offsets.begin() - 1);
}

void CConcatInStream::close() {
  if (m_closed) return;
  m_closed = true;
  std::vector<P<IInStream>> parts;
  parts.swap(m_parts);
  for (auto& p : parts) p->close();
}

int64_t CConcatInStream::readLax(void* buffer, int64_t count) {
  checkOpen(!m_closed);
  auto* out = static_cast<unsigned char*>(buffer);
  int64_t done = 0;
  while (done < count && m_pos < m_offsets.back()) {
    while (m_pos >= m_offsets[m_part + 1]) {
      ++m_part;
      m_partSynced = false;
    }
    IInStream& part = *m_parts[m_part];
    const int64_t inPart = m_pos - m_offsets[m_part];
    if (!m_partSynced) {
      if (part.getPosition() != inPart) part.seek(inPart);
      m_partSynced = true;
    }
    const int64_t want = std::min(count - done, m_offsets[m_part + 1] - m_pos);
    const int64_t n = part.readLax(out + done, want);
    if (n <= 0)
      throwError(CIOError::readError, "A part of the stream ended before its length (part " +
                                          toString(static_cast<uint64_t>(m_part)) + ")");
    done += n;
    m_pos += n;
  }
  return done;
}

bool CConcatInStream::isEndOfStream() {
  checkOpen(!m_closed);
  return m_pos >= m_offsets.back();
}

// ---- CZeroInStream

CZeroInStream::CZeroInStream(int64_t length, const CURI& uri) : m_length(length), m_uri(uri) {
  if (length < 0) throw CInvalidArgError("CZeroInStream::CZeroInStream", "negative length");
}

int64_t CZeroInStream::getLength() {
  checkOpen(!m_closed);
  return m_length;
}

int64_t CZeroInStream::getPosition() {
  checkOpen(!m_closed);
  return m_pos;
}

void CZeroInStream::seek(int64_t position) {
  checkOpen(!m_closed);
  if (position < 0) throwError(CIOError::badSeek, "Negative seek position");
  m_pos = position;
}

int64_t CZeroInStream::readLax(void* buffer, int64_t count) {
  checkOpen(!m_closed);
  if (count <= 0 || m_pos >= m_length) return 0;
  const int64_t n = std::min(count, m_length - m_pos);
  std::memset(buffer, 0, static_cast<size_t>(n));
  m_pos += n;
  return n;
}

bool CZeroInStream::isEndOfStream() {
  checkOpen(!m_closed);
  return m_pos >= m_length;
}

// ---- CInStreamToIOStreamWrapper

CInStreamToIOStreamWrapper::CInStreamToIOStreamWrapper(IInStream* source) : m_source(source) {
  if (!source) throw CInvalidArgError("CInStreamToIOStreamWrapper::CInStreamToIOStreamWrapper", "null source stream");
}

IInStream& CInStreamToIOStreamWrapper::source() {
  if (!m_source) CStreamHelper::throwError(CIOError::closed, CURI(), "Stream is closed");
  return *m_source;
}

void CInStreamToIOStreamWrapper::close() {
  if (!m_source) return;
  P<IInStream> s = std::move(m_source);
  s->close();
}

void CInStreamToIOStreamWrapper::refuseWrite() {
  CStreamHelper::throwError(CIOError::accessDenied, source().getURI(), "The stream is read-only");
}

void CInStreamToIOStreamWrapper::write(const void*, int64_t, IWriteBarrier*) { refuseWrite(); }
void CInStreamToIOStreamWrapper::writeKeepBuffer(const TConstBufferSlice<unsigned char>&, IWriteBarrier*) { refuseWrite(); }
P<IWriteBarrier> CInStreamToIOStreamWrapper::createWriteBarrier(IWriteBarrier*) { return new CDummyWriteBarrier; }
void CInStreamToIOStreamWrapper::setLength(int64_t) { refuseWrite(); }

}  // namespace basq
