#include "basq/Stream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace basq {

static_assert(std::endian::native == std::endian::little, "the stream encoding assumes a little-endian host");

void CStreamHelper::throwError(CIOError::Code code, const CURI& uri, const String& message, CProps props) {
  if (!uri.isEmpty()) props.set(CIOError::paramURI(), uri.toString(true));
  throw CIOError(code, message, props);
}

void IAlignedStreamBase::getAlignInfo(IStreamBase* stream, int64_t& positionAlign, int64_t& bufferAlign,
                                      int64_t& bestPositionAlign) {
  CAlignInfo info;
  if (auto* aligned = dynamic_cast<IAlignedStreamBase*>(stream)) info = aligned->getAlignInfo();
  positionAlign = std::max<int64_t>(1, info.positionAlign);
  bufferAlign = std::max<int64_t>(1, info.bufferAlign);
  bestPositionAlign = std::max<int64_t>(1, info.bestPositionAlign);
}

CBufferStream::CBufferStream(TBuffer<unsigned char>* buffer, double growFactor)
    : m_buffer(buffer ? buffer : &m_own), m_growFactor(growFactor < 1.0 ? 1.0 : growFactor) {
  if (buffer && buffer->getRefCount() > 0) m_keep = buffer;
}

void CBufferStream::checkOpen() {
  if (m_closed) CStreamHelper::throwError(CIOError::closed, m_uri, "Stream is closed");
}

int64_t CBufferStream::getLength() {
  checkOpen();
  return static_cast<int64_t>(m_buffer->getUsed());
}

int64_t CBufferStream::getPosition() {
  checkOpen();
  return m_pos;
}

void CBufferStream::seek(int64_t position) {
  checkOpen();
  if (position < 0) CStreamHelper::throwError(CIOError::badSeek, m_uri, "Negative seek position");
  m_pos = position;
}

P<IStreamLock> CBufferStream::lockRange(int64_t, int64_t, LockType) {
  CStreamHelper::throwError(CIOError::lockNotSupported, m_uri, "lockRange not supported");
}

int64_t CBufferStream::readLax(void* buffer, int64_t count) {
  checkOpen();
  const int64_t used = static_cast<int64_t>(m_buffer->getUsed());
  if (count <= 0 || m_pos >= used) return 0;
  int64_t n = std::min(count, used - m_pos);
  std::memcpy(buffer, m_buffer->getData() + m_pos, static_cast<size_t>(n));
  m_pos += n;
  return n;
}

void CBufferStream::read(void* buffer, int64_t count) {
  checkOpen();
  if (count <= 0) return;
  if (count > static_cast<int64_t>(m_buffer->getUsed()) - m_pos)
    CStreamHelper::throwError(CIOError::unexpectedEndOfData, m_uri, "Read past the end of the stream");
  std::memcpy(buffer, m_buffer->getData() + m_pos, static_cast<size_t>(count));
  m_pos += count;
}

bool CBufferStream::isEndOfStream() {
  checkOpen();
  return m_pos >= static_cast<int64_t>(m_buffer->getUsed());
}

void CBufferStream::write(const void* data, int64_t count, IWriteBarrier*) {
  checkOpen();
  if (count <= 0) return;
  const size_t end = static_cast<size_t>(m_pos + count);
  if (end > m_buffer->getAllocated()) {
    size_t grown = static_cast<size_t>(std::ceil(static_cast<double>(m_buffer->getAllocated()) * m_growFactor));
    m_buffer->reserve(std::max({end, grown, size_t(64)}));
  }
  if (static_cast<size_t>(m_pos) == m_buffer->getUsed()) {
    m_buffer->append(static_cast<const unsigned char*>(data), static_cast<size_t>(count));  // no zero-fill first
  } else {
    if (end > m_buffer->getUsed()) m_buffer->setUsed(end);
    std::memcpy(m_buffer->getData() + m_pos, data, static_cast<size_t>(count));
  }
  m_pos += count;
}

void CBufferStream::writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier) {
  write(slice.getData(), static_cast<int64_t>(slice.getLength()), barrier);
}

P<IWriteBarrier> CBufferStream::createWriteBarrier(IWriteBarrier*) { return new CDummyWriteBarrier; }

void CBufferStream::setLength(int64_t length) {
  checkOpen();
  if (length < 0) CStreamHelper::throwError(CIOError::invalidArgument, m_uri, "Negative stream length");
  m_buffer->setUsed(static_cast<size_t>(length));
}

CDataOutStream::CDataOutStream(IOutStream* stream) : m_stream(stream) {
  if (!stream) throw CInvalidArgError("CDataOutStream::CDataOutStream", "null stream");
}

CDataOutStream& CDataOutStream::write(const void* data, int64_t count) {
  m_stream->write(data, count);
  return *this;
}

CDataOutStream& CDataOutStream::writeUInt16(uint16_t v) { return write(&v, 2); }
CDataOutStream& CDataOutStream::writeUInt32(uint32_t v) { return write(&v, 4); }
CDataOutStream& CDataOutStream::writeUInt64(uint64_t v) { return write(&v, 8); }
CDataOutStream& CDataOutStream::writeDouble(double v) { return writeUInt64(std::bit_cast<uint64_t>(v)); }

CDataOutStream& CDataOutStream::writeString(const String& s) {
  if (s.size() > UINT32_MAX) throw CInvalidArgError("CDataOutStream::writeString", "string too long");
  writeUInt32(static_cast<uint32_t>(s.size()));
  return write(s.data(), static_cast<int64_t>(s.size() * 2));
}

CDataInStream::CDataInStream(IInStream* stream) : m_stream(stream) {
  if (!stream) throw CInvalidArgError("CDataInStream::CDataInStream", "null stream");
}

void CDataInStream::read(void* buffer, int64_t count) { m_stream->read(buffer, count); }

uint8_t CDataInStream::readUInt8() {
  uint8_t v;
  read(&v, 1);
  return v;
}
uint16_t CDataInStream::readUInt16() {
  uint16_t v;
  read(&v, 2);
  return v;
}
uint32_t CDataInStream::readUInt32() {
  uint32_t v;
  read(&v, 4);
  return v;
}
uint64_t CDataInStream::readUInt64() {
  uint64_t v;
  read(&v, 8);
  return v;
}

bool CDataInStream::readBool() {
  uint8_t v = readUInt8();
  if (v > 1) CStreamHelper::throwError(CIOError::badData, m_stream->getURI(), "Invalid boolean value in stream");
  return v != 0;
}

double CDataInStream::readDouble() { return std::bit_cast<double>(readUInt64()); }

int64_t CDataInStream::getRemaining() {
  int64_t len = m_stream->getLength();
  if (len < 0) return -1;
  return std::max<int64_t>(0, len - m_stream->getPosition());
}

void CDataInStream::requireRemaining(int64_t bytes) {
  int64_t left = getRemaining();
  if (left >= 0 && bytes > left)
    CStreamHelper::throwError(CIOError::unexpectedEndOfData, m_stream->getURI(),
                              "Stored length exceeds the data left in the stream");
}

String CDataInStream::readString() {
  const uint32_t n = readUInt32();
  const int64_t bytes = int64_t(n) * 2;
  requireRemaining(bytes);
  std::u16string s;
  // On a stream of unknown length, grow as data arrives so a bad count
  // cannot make us allocate gigabytes up front.
  const int64_t kChunk = 1 << 20;
  int64_t done = 0;
  while (done < bytes) {
    int64_t step = getRemaining() >= 0 ? bytes - done : std::min(kChunk, bytes - done);
    s.resize(static_cast<size_t>((done + step) / 2));
    read(reinterpret_cast<char*>(s.data()) + done, step);
    done += step;
  }
  return String(std::move(s));
}

}  // namespace basq
