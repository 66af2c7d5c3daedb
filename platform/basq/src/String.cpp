#include "basq/String.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "basq/Error.h"

namespace basq {
namespace {

struct Casepair {
  char16_t from, to;
};
#include "CaseTable.inc"

template <size_t N>
char16_t mapCase(const Casepair (&table)[N], char16_t c) {
  if (c < 0x80) return c;  // callers handle ASCII inline
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const Casepair& p, char16_t v) { return p.from < v; });
  return (it != std::end(table) && it->from == c) ? it->to : c;
}

void appendUTF16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

[[noreturn]] void throwParse(const char* what, const String& text) {
  CProps props;
  props.set("text", text);
  throw CParseError(String(what) + ": \"" + text + "\"", props);
}

}  // namespace

String String::fromUTF8(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  // Most text is ASCII: its leading run widens in one pass.
  size_t i = 0;
  while (i < n && p[i] < 0x80) ++i;
  std::u16string out(i, u'\0');
  for (size_t k = 0; k < i; ++k) out[k] = p[k];
  if (i == n) return String(std::move(out));
  out.reserve(n);
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += c;
      ++i;
      continue;
    }
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    bool ok = len > 0 && c < 0xF5 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += u'\uFFFD';
      // Skip the lead byte and any continuation bytes that belong to it.
      ++i;
      while (i < n && (p[i] & 0xC0) == 0x80 && len-- > 1) ++i;
      continue;
    }
    appendUTF16(out, cp);
    i += len;
  }
  return String(std::move(out));
}

String String::fromLatin1(std::string_view in) {
  std::u16string out(in.size(), 0);
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<unsigned char>(in[i]);
  return String(std::move(out));
}

String String::fromCP(std::string_view bytes, int codePage) {
  // The upper half of Windows-1252 where it differs from Latin-1.
  static const char16_t k1252[32] = {
      0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  switch (codePage) {
    case 28591:
      return fromLatin1(bytes);
    case 1252: {
      std::u16string out(bytes.size(), 0);
      for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out[i] = (c >= 0x80 && c < 0xA0) ? k1252[c - 0x80] : c;
      }
      return String(std::move(out));
    }
    default:
      return fromUTF8(bytes);
  }
}

String String::fromCodePoint(char32_t cp) {
  std::u16string out;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  appendUTF16(out, cp);
  return String(std::move(out));
}

int String::compare(const String& o) const {
  // Skip the equal prefix eight bytes at a time; the first differing unit
  // then decides, as an unsigned 16-bit value (byte order would not).
  const char16_t* a = m_s.data();
  const char16_t* b = o.m_s.data();
  const size_t n = std::min(m_s.size(), o.m_s.size());
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint64_t wa, wb;
    std::memcpy(&wa, a + i, 8);
    std::memcpy(&wb, b + i, 8);
    if (wa != wb) break;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return m_s.size() < o.m_s.size() ? -1 : m_s.size() > o.m_s.size() ? 1 : 0;
}

std::string String::toUTF8() const {
  const size_t n = m_s.size();
  std::string out(n * 3, '\0');  // no unit takes more than three bytes alone
  char* q = out.data();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = m_s[i];
    if (c < 0x80) {
      *q++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && m_s[i + 1] >= 0xDC00 && m_s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (m_s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x800) {
      *q++ = static_cast<char>(0xC0 | (c >> 6));
      *q++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *q++ = static_cast<char>(0xE0 | (c >> 12));
      *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {  // from two units: four bytes fit in their six
      *q++ = static_cast<char>(0xF0 | (c >> 18));
      *q++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *q++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *q++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(q - out.data()));
  return out;
}

std::string String::toLatin1() const {
  std::string out(m_s.size(), 0);
  for (size_t i = 0; i < m_s.size(); ++i) out[i] = m_s[i] < 0x100 ? static_cast<char>(m_s[i]) : '?';
  return out;
}

char16_t String::toLower(char16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return mapCase(kToLower, c);
}

char16_t String::toUpper(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return mapCase(kToUpper, c);
}

String String::toLower() const { return String(*this).makeLower(); }
String String::toUpper() const { return String(*this).makeUpper(); }

String& String::makeLower() {
  for (auto& c : m_s) c = toLower(c);
  return *this;
}

String& String::makeUpper() {
  for (auto& c : m_s) c = toUpper(c);
  return *this;
}

int String::compareNoCase(const String& o) const {
  const size_t n = std::min(size(), o.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t a = toLower(m_s[i]), b = toLower(o.m_s[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return size() < o.size() ? -1 : size() > o.size() ? 1 : 0;
}

String::size_type String::findNoCase(const String& what, size_type from) const {
  return toLower().find(what.toLower(), from);
}

bool String::startsWithNoCase(const String& p) const {
  return p.size() <= size() && substr(0, p.size()).compareNoCase(p) == 0;
}

bool String::endsWithNoCase(const String& s) const {
  return s.size() <= size() && substr(size() - s.size()).compareNoCase(s) == 0;
}

String String::substr(size_type pos, size_type n) const {
  if (pos >= m_s.size()) return String();
  return String(m_s.substr(pos, n));
}

String String::beforeFirst(char16_t c) const {
  size_type i = find(c);
  return i == npos ? *this : substr(0, i);
}
String String::afterFirst(char16_t c) const {
  size_type i = find(c);
  return i == npos ? String() : substr(i + 1);
}
String String::beforeLast(char16_t c) const {
  size_type i = rfind(c);
  return i == npos ? String() : substr(0, i);
}
String String::afterLast(char16_t c) const {
  size_type i = rfind(c);
  return i == npos ? *this : substr(i + 1);
}

bool String::isSpace(char16_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

String String::trimLeft() const {
  size_type i = 0;
  while (i < size() && isSpace(m_s[i])) ++i;
  return substr(i);
}

String String::trimRight() const {
  size_type n = size();
  while (n > 0 && isSpace(m_s[n - 1])) --n;
  return substr(0, n);
}

String String::trim() const { return trimLeft().trimRight(); }

String::size_type String::replace(const String& from, const String& to, bool all) {
  if (from.isEmpty()) return 0;
  size_type pos = m_s.find(from.m_s);
  if (pos == npos) return 0;
  // Built anew: replacing in place moves the rest of the text at every
  // occurrence, which is quadratic in a long text.
  std::u16string out;
  out.reserve(m_s.size());
  size_type count = 0, done = 0;
  for (; pos != npos; pos = all ? m_s.find(from.m_s, done) : npos) {
    out.append(m_s, done, pos - done).append(to.m_s);
    done = pos + from.size();
    ++count;
  }
  out.append(m_s, done, npos);
  m_s = std::move(out);
  return count;
}

String String::replaced(const String& from, const String& to) const {
  String s(*this);
  s.replace(from, to);
  return s;
}

std::vector<String> String::split(char16_t sep, bool skipEmpty) const {
  return split(String(std::u16string(1, sep)), skipEmpty);
}

std::vector<String> String::split(const String& sep, bool skipEmpty) const {
  std::vector<String> out;
  if (sep.isEmpty()) {
    if (!(skipEmpty && isEmpty())) out.push_back(*this);
    return out;
  }
  size_type start = 0;
  for (;;) {
    size_type i = m_s.find(sep.m_s, start);
    String piece = substr(start, i == npos ? npos : i - start);
    if (!(skipEmpty && piece.isEmpty())) out.push_back(std::move(piece));
    if (i == npos) break;
    start = i + sep.size();
  }
  return out;
}

String String::join(const std::vector<String>& parts, const String& sep) {
  String out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

const String& getEmptyString() {
  static const String empty;
  return empty;
}

String toString(int64_t v) { return String(std::to_string(v).c_str()); }
String toString(uint64_t v) { return String(std::to_string(v).c_str()); }

String toString(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return String(buf);
}

String toStringWithPrecision(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 20), v);
  return String(buf);
}

String toHexString(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return String(buf);
}
String toHexString(int64_t v) {
  if (v < 0) return "-" + toHexString(static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
  return toHexString(static_cast<uint64_t>(v));
}
String toHexString(int32_t v) { return toHexString(static_cast<int64_t>(v)); }
String toHexString(uint32_t v) { return toHexString(static_cast<uint64_t>(v)); }

int64_t parseInt64(const String& s, bool lax) {
  const size_t n = s.size();
  size_t i = 0;
  bool neg = false;
  if (i < n && s[i] == u'-') {
    neg = true;
    ++i;
  }
  if (i == n) {
    if (lax) return 0;
    throwParse("Not an integer", s);
  }
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < n; ++i) {
    char16_t c = s[i];
    if (c < u'0' || c > u'9' || v > (limit - (c - u'0')) / 10) {
      if (lax) return 0;
      throwParse(c < u'0' || c > u'9' ? "Not an integer" : "Integer out of range", s);
    }
    v = v * 10 + (c - u'0');
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

int parseInt(const String& s, bool lax) {
  int64_t v = parseInt64(s, lax);
  if (v < INT32_MIN || v > INT32_MAX) {
    if (lax) return 0;
    throwParse("Integer out of range", s);
  }
  return static_cast<int>(v);
}

int hexDecodeCharLax(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

int64_t parseHexInt64(const String& s, bool lax) {
  size_t i = (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) ? 2 : 0;
  if (i == s.size() || s.size() - i > 16) {
    if (lax) return 0;
    throwParse(i == s.size() ? "Not a hex number" : "Hex number out of range", s);
  }
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int d = hexDecodeCharLax(s[i]);
    if (d < 0) {
      if (lax) return 0;
      throwParse("Not a hex number", s);
    }
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return static_cast<int64_t>(v);
}

int parseHexInt(const String& s, bool lax) {
  uint64_t v = static_cast<uint64_t>(parseHexInt64(s, lax));
  if (v > UINT32_MAX) {
    if (lax) return 0;
    throwParse("Hex number out of range", s);
  }
  return static_cast<int>(static_cast<uint32_t>(v));
}

bool parseBool(const String& s) {
  String l = s.toLower();
  if (l == "true" || l == "1" || l == "yes") return true;
  if (l == "false" || l == "0" || l == "no") return false;
  throwParse("Not a boolean", s);
}

double parseSimpleDouble(const String& s) {
  // Validate by hand so the C library's locale and its acceptance of "inf",
  // hex floats and blanks never leak in.
  std::string a = s.toLatin1();
  size_t i = 0, n = a.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && a[i] >= '0' && a[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (a[i] == '-' || a[i] == '+')) ++i;
  size_t intDigits = digits(), fracDigits = 0;
  if (i < n && a[i] == '.') {
    ++i;
    fracDigits = digits();
  }
  bool ok = intDigits + fracDigits > 0;
  if (ok && i < n && (a[i] == 'e' || a[i] == 'E')) {
    ++i;
    if (i < n && (a[i] == '-' || a[i] == '+')) ++i;
    ok = digits() > 0;
  }
  if (!ok || i != n || s.size() != n) throwParse("Not a number", s);
  // strtod in the "C" form: we have checked the text has no locale-dependent part
  // except the point, which we replace with the locale's own.
  const char* point = std::localeconv()->decimal_point;
  if (point && point[0] != '.') std::replace(a.begin(), a.end(), '.', point[0]);
  return std::strtod(a.c_str(), nullptr);
}

String hexEncode(const void* data, size_t len, bool upperCase) {
  static const char16_t lower[] = u"0123456789abcdef";
  static const char16_t upper[] = u"0123456789ABCDEF";
  const char16_t* digits = upperCase ? upper : lower;
  std::u16string out(len * 2, 0);
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return String(std::move(out));
}

std::vector<uint8_t> hexDecode(const String& hex) {
  if (hex.size() % 2) throwParse("Hex text of odd length", hex);
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDecodeCharLax(hex[2 * i]), lo = hexDecodeCharLax(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throwParse("Not hex text", hex);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {
// XML and HTML differ only in how they spell the apostrophe.
String escapeMarkup(const String& s, const char* apostrophe) {
  String out;
  out.reserve(s.size());
  for (char16_t c : s) {
    switch (c) {
      case u'&': out += "&amp;"; break;
      case u'<': out += "&lt;"; break;
      case u'>': out += "&gt;"; break;
      case u'"': out += "&quot;"; break;
      case u'\'': out += apostrophe; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

String xmlEscape(const String& s) { return escapeMarkup(s, "&apos;"); }
String htmlEscape(const String& s) { return escapeMarkup(s, "&#39;"); }

String uriEscape(const String& s, const String& keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s.toUTF8()) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c < 0x80 && keep.contains(static_cast<char16_t>(c)))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return String(out);
}

String uriUnescape(const String& s) {
  std::string in = s.toUTF8(), out;
  for (size_t i = 0; i < in.size(); ++i) {
    int hi, lo;
    if (in[i] == '%' && i + 2 < in.size() &&
        (hi = hexDecodeCharLax(in[i + 1])) >= 0 && (lo = hexDecodeCharLax(in[i + 2])) >= 0) {
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return String(out);
}

String substitute(const String& format, const std::vector<String>& args) {
  String out;
  for (size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c == u'%' && i + 1 < format.size()) {
      char16_t d = format[i + 1];
      if (d == u'%') {
        out += u'%';
        ++i;
        continue;
      }
      if (d >= u'1' && d <= u'9') {
        size_t k = d - u'1';
        if (k < args.size()) out += args[k];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

String getHumanReadableFileSize(int64_t size, int decimals, int unitIndex, int base) {
  static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  if (base != 1000) base = 1024;
  double v = static_cast<double>(size);
  int unit = 0;
  if (unitIndex < 0) {
    while (unit < 5 && std::fabs(v) >= base) {
      v /= base;
      ++unit;
    }
  } else {
    unit = std::min(unitIndex, 5);
    for (int k = 0; k < unit; ++k) v /= base;
  }
  if (unit == 0) return toString(size) + " " + units[0];
  return toStringWithPrecision(v, decimals) + " " + units[unit];
}

int64_t calcLCM(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  return std::lcm(a, b);
}

}  // namespace basq
