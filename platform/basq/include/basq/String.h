#pragma once
// basq::String: text as UTF-16 code units.
//
// Equality and ordering compare code units ordinally (so a character beyond
// U+FFFF sorts before U+E000..U+FFFF). UTF-8 is converted only at the edges;
// invalid UTF-8 decodes to U+FFFD. Case mapping is one-to-one over the BMP
// from our own table and never depends on the process locale.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace basq {

class String {
 public:
  using value_type = char16_t;
  using size_type = std::size_t;
  static constexpr size_type npos = std::u16string::npos;

  String() = default;
  String(const char* utf8) : String(fromUTF8(utf8 ? std::string_view(utf8) : std::string_view())) {}
  explicit String(std::string_view utf8) : String(fromUTF8(utf8)) {}
  explicit String(const std::string& utf8) : String(fromUTF8(utf8)) {}
  String(const char16_t* s) : m_s(s ? s : u"") {}
  String(const char16_t* s, size_type n) : m_s(s, n) {}
  String(std::u16string s) : m_s(std::move(s)) {}
  String(std::u16string_view s) : m_s(s) {}
  String(size_type n, char16_t c) : m_s(n, c) {}

  static String fromUTF8(std::string_view utf8);
  static String fromLatin1(std::string_view latin1);
  // Narrow text in a code page: 65001 UTF-8, 28591 Latin-1, 1252 Windows
  // Western; 0 is the system's default narrow encoding, UTF-8 here.
  // Bytes without a meaning decode to U+FFFD.
  static String fromCP(std::string_view bytes, int codePage = 0);
  // UTF-32 code points; values beyond U+10FFFF or surrogates become U+FFFD.
  static String fromCodePoint(char32_t cp);
  std::string toUTF8() const;
  // Units above 0xFF become '?'.
  std::string toLatin1() const;

  const std::u16string& u16() const { return m_s; }
  std::u16string& u16() { return m_s; }
  const char16_t* c_str() const { return m_s.c_str(); }
  const char16_t* data() const { return m_s.data(); }
  size_type length() const { return m_s.size(); }
  size_type size() const { return m_s.size(); }
  bool isEmpty() const { return m_s.empty(); }
  bool empty() const { return m_s.empty(); }
  void clear() { m_s.clear(); }
  void reserve(size_type n) { m_s.reserve(n); }
  void resize(size_type n, char16_t c = 0) { m_s.resize(n, c); }

  char16_t operator[](size_type i) const { return m_s[i]; }
  char16_t& operator[](size_type i) { return m_s[i]; }
  char16_t at(size_type i) const { return m_s.at(i); }
  char16_t last() const { return m_s.empty() ? 0 : m_s.back(); }
  auto begin() const { return m_s.begin(); }
  auto end() const { return m_s.end(); }
  auto begin() { return m_s.begin(); }
  auto end() { return m_s.end(); }

  String& operator+=(const String& o) { m_s += o.m_s; return *this; }
  String& operator+=(char16_t c) { m_s += c; return *this; }
  String& operator+=(const char* utf8) { return *this += String(utf8); }
  String& append(const String& o) { return *this += o; }

  bool operator==(const String& o) const { return m_s == o.m_s; }
  bool operator==(const char* utf8) const {
    // Mostly an ASCII literal: compared in place, without decoding a copy.
    if (!utf8) return *this == String(utf8);
    size_type i = 0;
    for (; utf8[i] != 0; ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c >= 0x80) return *this == String(utf8);
      if (i >= m_s.size() || m_s[i] != c) return false;
    }
    return i == m_s.size();
  }
  std::strong_ordering operator<=>(const String& o) const { return compare(o) <=> 0; }
  // Ordinal comparison of code units: <0, 0, >0.
  int compare(const String& o) const;
  int compareNoCase(const String& o) const;
  bool equalsNoCase(const String& o) const { return compareNoCase(o) == 0; }

  size_type find(const String& what, size_type from = 0) const { return m_s.find(what.m_s, from); }
  size_type find(char16_t c, size_type from = 0) const { return m_s.find(c, from); }
  size_type rfind(const String& what, size_type from = npos) const { return m_s.rfind(what.m_s, from); }
  size_type rfind(char16_t c, size_type from = npos) const { return m_s.rfind(c, from); }
  size_type findFirstOf(const String& set, size_type from = 0) const { return m_s.find_first_of(set.m_s, from); }
  size_type findLastOf(const String& set, size_type from = npos) const { return m_s.find_last_of(set.m_s, from); }
  size_type findNoCase(const String& what, size_type from = 0) const;
  bool contains(const String& what) const { return find(what) != npos; }
  bool contains(char16_t c) const { return find(c) != npos; }
  bool startsWith(const String& p) const { return m_s.starts_with(p.m_s); }
  bool endsWith(const String& s) const { return m_s.ends_with(s.m_s); }
  bool startsWithNoCase(const String& p) const;
  bool endsWithNoCase(const String& s) const;

  // Out-of-range positions and counts are clamped, never thrown.
  String substr(size_type pos, size_type n = npos) const;
  String mid(size_type pos, size_type n = npos) const { return substr(pos, n); }
  String left(size_type n) const { return substr(0, n); }
  String right(size_type n) const { return n >= size() ? *this : substr(size() - n); }
  String beforeFirst(char16_t c) const;
  String afterFirst(char16_t c) const;
  String beforeLast(char16_t c) const;
  String afterLast(char16_t c) const;

  String toLower() const;
  String toUpper() const;
  String& makeLower();
  String& makeUpper();
  static char16_t toLower(char16_t c);
  static char16_t toUpper(char16_t c);

  // Trimming removes Unicode white space (space, tab, CR, LF, VT, FF, NBSP and
  // the Z* separators of the BMP).
  String trim() const;
  String trimLeft() const;
  String trimRight() const;
  static bool isSpace(char16_t c);

  // Replaces every occurrence (or only the first); returns the count.
  size_type replace(const String& from, const String& to, bool all = true);
  String replaced(const String& from, const String& to) const;

  // Empty pieces are kept unless skipEmpty.
  std::vector<String> split(char16_t sep, bool skipEmpty = false) const;
  std::vector<String> split(const String& sep, bool skipEmpty = false) const;
  static String join(const std::vector<String>& parts, const String& sep);

  // Names in the style some callers use.
  String Lower() const { return toLower(); }
  String Upper() const { return toUpper(); }
  String& MakeLower() { return makeLower(); }
  String& MakeUpper() { return makeUpper(); }
  bool StartsWith(const String& p) const { return startsWith(p); }
  bool EndsWith(const String& s) const { return endsWith(s); }
  size_type Replace(const String& from, const String& to, bool all = true) { return replace(from, to, all); }
  static String FromUTF8(std::string_view s) { return fromUTF8(s); }

 private:
  std::u16string m_s;
};

// Each returns its own string, moved out: returning what `+=` returns
// would copy it.
inline String operator+(String a, const String& b) {
  a += b;
  return a;
}
inline String operator+(String a, const char* b) {
  a += b;
  return a;
}
inline String operator+(const char* a, const String& b) {
  String r(a);
  r += b;
  return r;
}
inline String operator+(String a, char16_t c) {
  a += c;
  return a;
}

const String& getEmptyString();

// Numbers as text. Hex digits are lower case, without leading zeros.
String toString(int64_t v);
String toString(uint64_t v);
inline String toString(int v) { return toString(static_cast<int64_t>(v)); }
inline String toString(unsigned v) { return toString(static_cast<uint64_t>(v)); }
String toString(double v);
String toStringWithPrecision(double v, int decimals);
String toHexString(int32_t v);
String toHexString(uint32_t v);
String toHexString(int64_t v);
String toHexString(uint64_t v);

// Parsers: an optional minus sign then digits, nothing else (no blanks, no
// plus, no overflow). When lax is false a refused text throws CParseError;
// when true it yields 0.
int parseInt(const String& s, bool lax = false);
int64_t parseInt64(const String& s, bool lax = false);
// Hex digits of either case; an optional "0x" prefix is accepted. The value
// is read as unsigned 64 bits and returned as its bit pattern.
int parseHexInt(const String& s, bool lax = false);
int64_t parseHexInt64(const String& s, bool lax = false);
// "true"/"false", "1"/"0", "yes"/"no", any case; other text throws.
bool parseBool(const String& s);
// Plain decimal with an optional fraction and exponent, independent of the
// locale; other text throws CParseError.
double parseSimpleDouble(const String& s);

// Hex text of bytes; decoding accepts both cases and throws CParseError on an
// odd length or a non-hex digit.
String hexEncode(const void* data, size_t len, bool upperCase = false);
std::vector<uint8_t> hexDecode(const String& hex);
// -1 for a character that is not a hex digit.
int hexDecodeCharLax(char16_t c);

String xmlEscape(const String& s);
String htmlEscape(const String& s);
// Percent-encodes everything but RFC 3986 unreserved characters and those in
// keep, over the UTF-8 bytes.
String uriEscape(const String& s, const String& keep = String());
String uriUnescape(const String& s);

// Replaces "%1".."%9" with the given arguments; "%%" is a percent sign.
String substitute(const String& format, const std::vector<String>& args);
inline String substitute(const String& format, const String& a1) { return substitute(format, std::vector<String>{a1}); }
inline String substitute(const String& format, const String& a1, const String& a2) {
  return substitute(format, std::vector<String>{a1, a2});
}
inline String substitute(const String& format, const String& a1, const String& a2, const String& a3) {
  return substitute(format, std::vector<String>{a1, a2, a3});
}

// "512 bytes", "1.5 KB", "20.0 MB" ... with the given number of decimals and
// unit base (1000 or 1024). unitIndex -1 picks the largest unit under which
// the value is at least 1; 0..5 forces bytes..PB.
String getHumanReadableFileSize(int64_t size, int decimals = 1, int unitIndex = -1, int base = 1024);

int64_t calcLCM(int64_t a, int64_t b);

}  // namespace basq

template <>
struct std::hash<basq::String> {
  size_t operator()(const basq::String& s) const noexcept { return std::hash<std::u16string>()(s.u16()); }
};
