#include "basq/Base64.h"

#include <string>

#include "basq/Error.h"

namespace basq {

namespace {
const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

String standardBase64Encode(const void* data, size_t n) { return CBase64Codec().encode(data, n); }

CBase64Codec::CBase64Codec(char16_t char62, char16_t char63, char16_t padding, int, bool, bool)
    : m_char62(char62), m_char63(char63), m_padding(padding) {}

String CBase64Codec::encode(const void* data, size_t n) const {
  const auto* bytes = static_cast<const unsigned char*>(data);
  auto digit = [&](unsigned v) -> char16_t {
    v &= 63;
    return v == 62 ? m_char62 : v == 63 ? m_char63 : static_cast<char16_t>(kStandard[v]);
  };
  std::u16string out;
  out.reserve((n + 2) / 3 * 4);
  const bool pad = m_padding != u' ';
  for (size_t i = 0; i < n; i += 3) {
    const unsigned v = bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) | (i + 2 < n ? bytes[i + 2] : 0);
    out += digit(v >> 18);
    out += digit(v >> 12);
    if (i + 1 < n)
      out += digit(v >> 6);
    else if (pad)
      out += m_padding;
    if (i + 2 < n)
      out += digit(v);
    else if (pad)
      out += m_padding;
  }
  return String(std::move(out));
}

std::string CBase64Codec::decode(const String& text) const {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == u'=' || text[end - 1] == m_padding) && text.size() - end < 2) --end;
  if (end % 4 == 1) throw CParseError("Invalid Base64 text: its length fits no encoding");
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < end; ++i) {
    const char16_t c = text[i];
    unsigned v;
    if (c >= u'A' && c <= u'Z')
      v = c - u'A';
    else if (c >= u'a' && c <= u'z')
      v = c - u'a' + 26;
    else if (c >= u'0' && c <= u'9')
      v = c - u'0' + 52;
    else if (c == m_char62)
      v = 62;
    else if (c == m_char63)
      v = 63;
    else
      throw CParseError("Invalid Base64 text: unexpected character at " + toString(static_cast<int64_t>(i)));
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace basq
