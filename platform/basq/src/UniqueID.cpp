#include "basq/UniqueID.h"

#include <sys/random.h>

#include <cstring>

#include "basq/Error.h"

namespace basq {

CUniqueID CUniqueID::newID() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSysError("CUniqueID::newID");
    }
    got += static_cast<size_t>(n);
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fromBytesBigEndian(b);
}

bool CUniqueID::tryParse(const String& text, CUniqueID& out) {
  String t = text.trim();
  if (t.size() == 38 && t[0] == u'{' && t[37] == u'}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  uint8_t b[16];
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != u'-') return false;
      ++i;
      continue;
    }
    int hi = hexDecodeCharLax(t[i]), lo = hexDecodeCharLax(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  out = fromBytesBigEndian(b);
  return true;
}

CUniqueID CUniqueID::fromString(const String& text) {
  CUniqueID id;
  if (!tryParse(text, id)) throw CParseError("Not a GUID: \"" + text + "\"", CProps{{"text", text}});
  return id;
}

CUniqueID CUniqueID::fromBytesLittleEndian(const void* bytes16) {
  const auto* b = static_cast<const uint8_t*>(bytes16);
  CUniqueID id;
  id.m_data1 = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  id.m_data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  id.m_data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  std::memcpy(id.m_data4.data(), b + 8, 8);
  return id;
}

void CUniqueID::getBytesLittleEndian(void* bytes16) const {
  auto* b = static_cast<uint8_t*>(bytes16);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(m_data1 >> (8 * i));
  b[4] = static_cast<uint8_t>(m_data2);
  b[5] = static_cast<uint8_t>(m_data2 >> 8);
  b[6] = static_cast<uint8_t>(m_data3);
  b[7] = static_cast<uint8_t>(m_data3 >> 8);
  std::memcpy(b + 8, m_data4.data(), 8);
}

std::array<uint8_t, 16> CUniqueID::getBytesLittleEndian() const {
  std::array<uint8_t, 16> b;
  getBytesLittleEndian(b.data());
  return b;
}

CUniqueID CUniqueID::fromBytesBigEndian(const void* bytes16) {
  const auto* b = static_cast<const uint8_t*>(bytes16);
  CUniqueID id;
  id.m_data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  id.m_data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  id.m_data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(id.m_data4.data(), b + 8, 8);
  return id;
}

std::array<uint8_t, 16> CUniqueID::getBytesBigEndian() const {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(m_data1 >> (24 - 8 * i));
  b[4] = static_cast<uint8_t>(m_data2 >> 8);
  b[5] = static_cast<uint8_t>(m_data2);
  b[6] = static_cast<uint8_t>(m_data3 >> 8);
  b[7] = static_cast<uint8_t>(m_data3);
  std::memcpy(b.data() + 8, m_data4.data(), 8);
  return b;
}

TBuffer<unsigned char> CUniqueID::namespaceAndNameToHashableData(const CUniqueID& ns, const String& name) {
  auto nsBytes = ns.getBytesBigEndian();
  std::string utf8 = name.toUTF8();
  TBuffer<unsigned char> data(nsBytes.data(), nsBytes.size());
  data.append(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
  return data;
}

CUniqueID CUniqueID::fromNameBasedHash(const void* digest, size_t digestLen, HashType type) {
  if (digestLen < 16) throw CInvalidArgError("CUniqueID::fromNameBasedHash", "digest shorter than 16 bytes");
  uint8_t b[16];
  std::memcpy(b, digest, 16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (static_cast<int>(type) << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return fromBytesBigEndian(b);
}

String CUniqueID::toString() const {
  auto b = getBytesBigEndian();
  static const char kHex[] = "0123456789ABCDEF";
  std::u16string s = u"{";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += u'-';
    s += static_cast<char16_t>(kHex[b[i] >> 4]);
    s += static_cast<char16_t>(kHex[b[i] & 15]);
  }
  s += u'}';
  return String(std::move(s));
}

}  // namespace basq
