#pragma once
// Standard Base64 (A-Z a-z 0-9 "+" "/", "=" padding, no line breaks), for
// wire protocols: HTTP Basic logins and Content-MD5. Stored identifiers use
// reliq's alphabet instead.
//
// CBase64Codec: Base64 with the two last characters and the padding of the
// caller's choice (RFC 4648's URL-safe form is "-", "_"); a blank as padding
// character writes no padding. Decoding takes the text with or without its
// padding and throws CParseError for any other character or a length no
// encoding has.

#include <cstddef>
#include <string>

#include "basq/String.h"

namespace basq {

String standardBase64Encode(const void* data, size_t n);

class CBase64Codec {
 public:
  // lineLength -1: no line breaks (the only form this codec writes); the
  // two flags are kept for callers and change nothing.
  CBase64Codec(char16_t char62 = u'+', char16_t char63 = u'/', char16_t padding = u'=', int lineLength = -1,
               bool flag1 = false, bool flag2 = false);

  String encode(const void* data, size_t n) const;
  String encode(const std::string& bytes) const { return encode(bytes.data(), bytes.size()); }
  std::string decode(const String& text) const;

 private:
  char16_t m_char62, m_char63, m_padding;
};

}  // namespace basq
