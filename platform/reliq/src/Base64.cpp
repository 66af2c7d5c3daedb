/*
 * Turns bytes into base64 text and back. The encoder packs three bytes into a 24-bit number,
 * writes it as four 6-bit characters, then handles a rest of one or two bytes. The decoder shifts
 * characters into a bit accumulator and takes a byte out whenever eight bits are there, so white
 * space may fall anywhere. Both output buffer types share one template, which empties the output
 * before it throws.
 */
#include "reliq/Base64.h"

#include "basq/Error.h"

namespace reliq {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+_";

int valueOf(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '_') return 63;
  return -1;
}

template <class Buf>
void decodeInto(const basq::String& text, Buf& out) {
  out.setUsed(0);
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t chars = 0, pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    int v = valueOf(c);
    // Once padding has begun, only white space and more padding may follow.
    if (v < 0 || pad) {
      out.setUsed(0);
      throw basq::CParseError("Invalid base64 text: unexpected character at position " +
                                  basq::toString(static_cast<int64_t>(i)),
                              {{"position", basq::toString(static_cast<int64_t>(i))}});
    }
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits wait here, so one character completes at most one byte. "QUI=" has the values
    // 16, 20, 8: after two, acc is 1044 and 1044 >> 4 gives 65; the third gives 66. The cast drops
    // bits already written.
    if (bits >= 8) {
      bits -= 8;
      out.append(static_cast<unsigned char>(acc >> bits));
    }
  }
  // One character alone cannot encode a byte; padding can only fill a group.
  if (chars % 4 == 1 || pad > 2 || (pad && (chars + pad) % 4 != 0)) {
    out.setUsed(0);
    throw basq::CParseError("Invalid base64 text: wrong length");
  }
}

}  // namespace

basq::String base64Encode(const void* data, size_t n, bool insertLineBreaks, bool omitPadding) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::u16string s;
  s.reserve((n + 2) / 3 * 4 + (insertLineBreaks ? n / 57 + 1 : 0));
  size_t lineLen = 0;
  auto put = [&](char c) {
    // Breaking before the 77th character, not after the 76th, leaves no line feed at the end: 57
    // bytes make one line of 76.
    if (insertLineBreaks && lineLen == 76) {
      s += u'\n';
      lineLen = 0;
    }
    s += static_cast<char16_t>(c);
    ++lineLen;
  };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16 | p[i + 1] << 8 | p[i + 2];
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    if (!omitPadding) put('='), put('=');
  } else if (n - i == 2) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16 | p[i + 1] << 8;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    if (!omitPadding) put('=');
  }
  return basq::String(std::move(s));
}

void base64Decode(const basq::String& text, basq::TBuffer<unsigned char>& out) { decodeInto(text, out); }
void base64Decode(const basq::String& text, basq::TCryptBuffer<unsigned char>& out) { decodeInto(text, out); }

}  // namespace reliq
