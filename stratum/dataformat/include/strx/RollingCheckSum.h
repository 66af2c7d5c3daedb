#pragma once
// The weak checksum of a sliding window ("rsync"): A is the sum of the
// window's bytes, B the sum of (L - i) * x(i); the value is
// (B << 16) | (A & 0xFFFF). All sums wrap at 2^32, bytes are unsigned.
// Rolling the window by one byte costs constant time and gives the value
// that begin over the moved window gives.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CRollingCheckSum {
 public:
  void begin(const unsigned char* data, int32_t length) {
    m_windowLength = length;
    m_a = 0;
    m_b = 0;
    m_firstByte = length > 0 ? data[0] : 0;
    add(data, length);
  }

  void enlargeWindow(const unsigned char* data, int32_t length) {
    if (length <= 0) return;
    if (m_windowLength == 0) m_firstByte = data[0];
    m_windowLength += length;
    add(data, length);
  }

  // p points at the new first byte of the window; the entering byte is
  // p[L - 1].
  void roll(const unsigned char* p) {
    const uint32_t entering = p[m_windowLength - 1];
    m_a = m_a - m_firstByte + entering;
    m_b = m_b + m_a - m_firstByte * static_cast<uint32_t>(m_windowLength);
    m_firstByte = p[0];
  }

  void roll(uint32_t newFirstByte, uint32_t enteringByte) {
    m_a = m_a + enteringByte - m_firstByte;
    m_b = m_b + m_a - m_firstByte * static_cast<uint32_t>(m_windowLength);
    m_firstByte = newFirstByte;
  }

  uint32_t getCheckSum() const { return (m_b << 16) | (m_a & 0xFFFF); }
  int32_t getWindowLength() const { return m_windowLength; }
  static basq::String getTypeID() { return u"rsync"; }

  // Window length (int32), first byte, A and B (each uint32); no version.
  void storeState(basq::CDataOutStream& out) const;
  void loadState(basq::CDataInStream& in);

  bool operator==(const CRollingCheckSum& o) const {
    return m_windowLength == o.m_windowLength && m_firstByte == o.m_firstByte && m_a == o.m_a && m_b == o.m_b;
  }

 private:
  void add(const unsigned char* data, int32_t length) {
    uint32_t a = m_a;
    uint32_t b = m_b;
    for (int32_t i = 0; i < length; ++i) {
      a += data[i];
      b += a;
    }
    m_a = a;
    m_b = b;
  }

  int32_t m_windowLength = 0;
  uint32_t m_firstByte = 0;
  uint32_t m_a = 0;
  uint32_t m_b = 0;
};

}  // namespace strx
