/*
 * Converts text between numbered Windows code pages and UTF-16 by way of iconv. Each call opens
 * its own converter, and a code page iconv cannot open yields an empty string. Decoding works on
 * the whole input and can report how many bytes it used, so a caller may feed a stream in pieces.
 * Encoding goes character by character, so that a failure costs one character.
 */
#include "win/CodePages.h"

#include <errno.h>
#include <iconv.h>

#include <string>

namespace win {

namespace {

// Other numbers become "CP" plus the number, so 1252 gives "CP1252"; iconv_open then decides
// whether such a charset exists.
std::string charsetOf(unsigned codePage) {
  switch (codePage) {
    case 65001: return "UTF-8";
    case 1200: return "UTF-16LE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    default: return "CP" + std::to_string(codePage);
  }
}

// One conversion; closes itself.
class CConverter {
 public:
  explicit CConverter(unsigned codePage, bool encode = false)
      : m_cd(codePage == 0 ? iconv_t(-1)
             : encode      ? iconv_open(charsetOf(codePage).c_str(), "UTF-16LE")
                           : iconv_open("UTF-16LE", charsetOf(codePage).c_str())) {}
  ~CConverter() {
    if (valid()) iconv_close(m_cd);
  }
  // A copy would hold the same descriptor and close it a second time.
  CConverter(const CConverter&) = delete;
  CConverter& operator=(const CConverter&) = delete;
  bool valid() const { return m_cd != iconv_t(-1); }
  iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

}  // namespace

bool IsValidCodePage(unsigned codePage) { return CConverter(codePage).valid(); }

std::u16string MultiByteToWideChar(unsigned codePage, std::string_view bytes, size_t* consumed) {
  std::u16string out;
  if (consumed) *consumed = 0;
  CConverter converter(codePage);
  if (!converter.valid()) return out;
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  std::string buffer(4 * bytes.size() + 16, '\0');
  while (inLeft > 0) {
    char* dst = buffer.data();
    size_t dstLeft = buffer.size();
    const size_t r = iconv(converter.get(), &in, &inLeft, &dst, &dstLeft);
    const size_t produced = buffer.size() - dstLeft;
    for (size_t i = 0; i + 1 < produced; i += 2)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buffer[i]) |
                                          (static_cast<unsigned char>(buffer[i + 1]) << 8)));
    if (r != static_cast<size_t>(-1)) break;
    // iconv has already moved in and inLeft past what it converted, so the next pass goes on from
    // there with an emptied buffer.
    if (errno == E2BIG) continue;
    if (errno == EINVAL && consumed) break;  // cut off at the end: left for the caller's next bytes
    // An invalid (or, without consumed, cut-off) sequence: one replacement
    // for its first byte, then on.
    out.push_back(u'\xFFFD');
    ++in;
    --inLeft;
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // The UTF-8 bytes 41 E2 82 give "A" and a count of 1, leaving two bytes to be passed again. With
  // no consumed pointer they give "A" and two U+FFFD.
  if (consumed) *consumed = bytes.size() - inLeft;
  return out;
}

std::string WideCharToMultiByte(unsigned codePage, std::u16string_view text) {
  std::string out;
  CConverter converter(codePage, true);
  if (!converter.valid()) return out;
  // One character (or surrogate pair) at a time, so that one the code page
  // lacks becomes "?" without losing the rest.
  for (size_t i = 0; i < text.size();) {
    // iconv cannot convert half a pair, so a high surrogate takes the next unit along; one at the
    // very end goes alone and becomes "?".
    size_t n = (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size()) ? 2 : 1;
    std::string in;
    for (size_t k = 0; k < n; ++k) {
      in.push_back(static_cast<char>(text[i + k] & 0xFF));
      in.push_back(static_cast<char>(text[i + k] >> 8));
    }
    char* src = in.data();
    size_t srcLeft = in.size();
    char buffer[16];
    char* dst = buffer;
    size_t dstLeft = sizeof buffer;
    if (iconv(converter.get(), &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
      out.push_back('?');
      iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(buffer, sizeof buffer - dstLeft);
    }
    i += n;
  }
  return out;
}

}  // namespace win
