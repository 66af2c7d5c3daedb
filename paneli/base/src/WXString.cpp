#include "paneli/WXString.h"

namespace paneli {

wxString toWX(const basq::String& s) {
  const std::u16string& u = s.u16();
  std::wstring out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    // A UTF-16 pair becomes one code point; a lone surrogate becomes U+FFFD, which every side can hold.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return wxString(out);
}

basq::String fromWX(const wxString& s) {
  const std::wstring& w = s.ToStdWstring();
  std::u16string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    auto c = static_cast<char32_t>(wc);
    // Beyond U+10FFFF or a surrogate: no UTF-16 text holds it, so U+FFFD stands for it.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return basq::String(std::move(out));
}

}  // namespace paneli
