#include "basq/EnforcingStream.h"

#include <algorithm>
#include <cstdint>

#include "basq/Error.h"

namespace basq {

namespace {

[[noreturn]] void refuse(IIOStream& stream, const String& message, int64_t value) {
  CStreamHelper::throwError(CIOError::invalidArgument, stream.getURI(), message, CProps{{"value", toString(value)}});
}

}  // namespace

CEnforcingIOStreamWrapper::CEnforcingIOStreamWrapper(IIOStream* stream, int64_t positionAlign, int64_t bufferAlign,
                                                     int64_t bestPositionAlign, int64_t maxTransferBytes)
    : m_stream(stream), m_maxTransfer(maxTransferBytes) {
  if (!stream) throw CInvalidArgError("CEnforcingIOStreamWrapper::CEnforcingIOStreamWrapper", "null stream");
  m_align.positionAlign = std::max<int64_t>(positionAlign, 1);
  m_align.bufferAlign = std::max<int64_t>(bufferAlign, 1);
  m_align.bestPositionAlign = std::max<int64_t>(bestPositionAlign, 1);
}

void CEnforcingIOStreamWrapper::checkTransfer(const void* buffer, int64_t count, const char* what) {
  if (count % m_align.positionAlign != 0) refuse(*m_stream, String(what) + " of a length that is not aligned", count);
  if (reinterpret_cast<uintptr_t>(buffer) % static_cast<uintptr_t>(m_align.bufferAlign) != 0)
    refuse(*m_stream, String(what) + " through a buffer that is not aligned",
           static_cast<int64_t>(reinterpret_cast<uintptr_t>(buffer) % static_cast<uintptr_t>(m_align.bufferAlign)));
  if (m_maxTransfer >= 0 && count > m_maxTransfer) refuse(*m_stream, String(what) + " larger than allowed", count);
  // The position can only have been reached by aligned steps, but the
  // wrapped stream may have been moved before it was wrapped.
  const int64_t position = m_stream->getPosition();
  if (position % m_align.positionAlign != 0) refuse(*m_stream, String(what) + " at a position that is not aligned", position);
}

void CEnforcingIOStreamWrapper::seek(int64_t position) {
  if (position % m_align.positionAlign != 0) refuse(*m_stream, "Seek to a position that is not aligned", position);
  m_stream->seek(position);
}

void CEnforcingIOStreamWrapper::read(void* buffer, int64_t count) {
  checkTransfer(buffer, count, "Read");
  m_stream->read(buffer, count);
}

int64_t CEnforcingIOStreamWrapper::readLax(void* buffer, int64_t count) {
  checkTransfer(buffer, count, "Read");
  return m_stream->readLax(buffer, count);
}

int64_t CEnforcingIOStreamWrapper::readAvailable(void* buffer, int64_t count) {
  checkTransfer(buffer, count, "Read");
  return m_stream->readAvailable(buffer, count);
}

void CEnforcingIOStreamWrapper::write(const void* data, int64_t count, IWriteBarrier* barrier) {
  checkTransfer(data, count, "Write");
  m_stream->write(data, count, barrier);
}

void CEnforcingIOStreamWrapper::writeKeepBuffer(const TConstBufferSlice<unsigned char>& slice, IWriteBarrier* barrier) {
  checkTransfer(slice.data(), static_cast<int64_t>(slice.getLength()), "Write");
  m_stream->writeKeepBuffer(slice, barrier);
}

void CEnforcingIOStreamWrapper::setLength(int64_t length) {
  if (length % m_align.positionAlign != 0) refuse(*m_stream, "Length that is not aligned", length);
  m_stream->setLength(length);
}

}  // namespace basq
