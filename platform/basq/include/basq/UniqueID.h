#pragma once
// CUniqueID: a 128-bit GUID.
//
// Held as the Windows GUID record: a 32-bit, two 16-bit fields and eight
// bytes. The text form is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with
// upper-case digits; parsing takes either case, with or without braces.
// The default value is the nil GUID.

#include <array>
#include <compare>
#include <cstdint>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/String.h"

namespace basq {

class CUniqueID {
 public:
  enum HashType : int { hashMD5 = 3, hashSHA1 = 5 };  // the RFC 4122 version of each

  constexpr CUniqueID() = default;
  CUniqueID(uint32_t d1, uint16_t d2, uint16_t d3, const std::array<uint8_t, 8>& d4)
      : m_data1(d1), m_data2(d2), m_data3(d3), m_data4(d4) {}

  // A random (version 4) GUID from the system's secure generator.
  static CUniqueID newID();
  // Throws CParseError for text that is no GUID.
  static CUniqueID fromString(const String& text);
  static bool tryParse(const String& text, CUniqueID& out);
  // Sixteen bytes in the on-disk order of Windows and GPT: the first three
  // fields little-endian, the last eight bytes as they stand.
  static CUniqueID fromBytesLittleEndian(const void* bytes16);
  void initFromBytesLittleEndian(const void* bytes16) { *this = fromBytesLittleEndian(bytes16); }
  void getBytesLittleEndian(void* bytes16) const;
  std::array<uint8_t, 16> getBytesLittleEndian() const;
  // Sixteen bytes in the network order of RFC 4122 (every field big-endian).
  static CUniqueID fromBytesBigEndian(const void* bytes16);
  std::array<uint8_t, 16> getBytesBigEndian() const;

  // Name-based GUIDs (RFC 4122, versions 3 and 5): the namespace in network
  // order followed by the name's UTF-8 bytes is what the caller hashes;
  // the first 16 bytes of the digest become the GUID.
  static TBuffer<unsigned char> namespaceAndNameToHashableData(const CUniqueID& ns, const String& name);
  static CUniqueID fromNameBasedHash(const void* digest, size_t digestLen, HashType type);

  String toString() const;
  bool isNull() const { return *this == CUniqueID(); }

  uint32_t getData1() const { return m_data1; }
  uint16_t getData2() const { return m_data2; }
  uint16_t getData3() const { return m_data3; }
  const std::array<uint8_t, 8>& getData4() const { return m_data4; }

  bool operator==(const CUniqueID&) const = default;
  std::strong_ordering operator<=>(const CUniqueID&) const = default;

 private:
  uint32_t m_data1 = 0;
  uint16_t m_data2 = 0, m_data3 = 0;
  std::array<uint8_t, 8> m_data4{};
};

}  // namespace basq

template <>
struct std::hash<basq::CUniqueID> {
  size_t operator()(const basq::CUniqueID& id) const noexcept {
    auto b = id.getBytesBigEndian();
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
