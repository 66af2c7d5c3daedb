#include "slicer/GUIDValue.h"

#include "basq/Error.h"

namespace slicer {

namespace {
// Position in the stored form of each byte of the text form.
constexpr int kStoredIndex[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

CGUIDValue CGUIDValue::fromBytesLittleEndian(const uint8_t* bytes) {
  CGUIDValue g;
  for (int i = 0; i < 16; ++i) g.m_bytes[i] = bytes[kStoredIndex[i]];
  return g;
}

void CGUIDValue::toBytesLittleEndian(uint8_t* out) const {
  for (int i = 0; i < 16; ++i) out[kStoredIndex[i]] = m_bytes[i];
}

CGUIDValue CGUIDValue::fromString(const basq::String& text) {
  CGUIDValue g;
  int n = 0;
  int high = -1;
  for (char16_t c : text.u16()) {
    if (c == u'-' || c == u'{' || c == u'}') continue;
    int v = basq::hexDecodeCharLax(c);
    if (v < 0 || n >= 16) throw basq::CParseError("Not a GUID: '" + text + "'");
    if (high < 0) {
      high = v;
    } else {
      g.m_bytes[n++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  if (n != 16 || high >= 0) throw basq::CParseError("Not a GUID: '" + text + "'");
  return g;
}

bool CGUIDValue::isNull() const {
  for (uint8_t b : m_bytes)
    if (b) return false;
  return true;
}

basq::String CGUIDValue::toString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  std::u16string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += u'-';
    s += static_cast<char16_t>(kDigits[m_bytes[i] >> 4]);
    s += static_cast<char16_t>(kDigits[m_bytes[i] & 15]);
  }
  return basq::String(std::move(s));
}

}  // namespace slicer
