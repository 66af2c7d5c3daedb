#pragma once
// A 128-bit GUID as the disk formats store it, with the conversions the
// GPT code needs. In memory the bytes are kept in text order (the order in
// which the GUID is written out); GPT stores the first three fields
// little-endian.

#include <array>
#include <cstdint>

#include "basq/String.h"

namespace slicer {

class CGUIDValue {
 public:
  CGUIDValue() { m_bytes.fill(0); }

  // From 16 bytes in the GPT (mixed-endian) byte order.
  static CGUIDValue fromBytesLittleEndian(const uint8_t* bytes);
  void initFromBytesLittleEndian(const uint8_t* bytes) { *this = fromBytesLittleEndian(bytes); }
  // Writes the 16 bytes in the GPT byte order.
  void toBytesLittleEndian(uint8_t* out) const;
  // From text such as "0FC63DAF-8483-4772-8E79-3D69D8477DE4", with or without braces, any case.
  static CGUIDValue fromString(const basq::String& text);

  bool isNull() const;
  // Upper-case hex in the usual 8-4-4-4-12 groups.
  basq::String toString() const;
  const std::array<uint8_t, 16>& getBytes() const { return m_bytes; }

  bool operator==(const CGUIDValue& o) const { return m_bytes == o.m_bytes; }

 private:
  std::array<uint8_t, 16> m_bytes;
};

}  // namespace slicer
