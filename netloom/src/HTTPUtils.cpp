#include "netloom/HTTPUtils.h"

#include <string>

#include "basq/Error.h"
#include "basq/URI.h"
#include "winhttp/WinHttp.h"

namespace netloom {

using basq::String;

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

String formEscape(const String& text, bool keepSlash) {
  String s = basq::CURI::escape(text, keepSlash, String());
  s.replace("%20", "+");
  return s;
}

}  // namespace

String urlEscape(const String& text, bool spaceAsPlus) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.toUTF8()) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return String(out);
}

String urlUnescape(const String& text, bool plusAsSpace) {
  std::string in = text.toUTF8(), out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int hi = basq::hexDecodeCharLax(static_cast<unsigned char>(in[i + 1]));
      int lo = basq::hexDecodeCharLax(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
      out += c;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return String::fromUTF8(out);
}

String encodeURLParams(const basq::TMap<String, String>& params) {
  String result;
  for (const auto& [key, value] : params) {
    if (!result.isEmpty()) result += "&";
    result += urlEscape(key, true) + "=" + urlEscape(value, true);
  }
  return result;
}

void decodeURLParams(const String& text, basq::TMap<String, String>& params) {
  if (text.isEmpty()) return;
  size_t pos = 0;
  while (true) {
    size_t amp = text.find(u'&', pos);
    String part = text.mid(pos, amp == String::npos ? String::npos : amp - pos);
    size_t eq = part.find(u'=');
    String key = eq == String::npos ? part : part.left(eq);
    String value = eq == String::npos ? String() : part.mid(eq + 1);
    params.set(urlUnescape(key, true), urlUnescape(value, true));
    if (amp == String::npos) break;
    pos = amp + 1;
    if (pos >= text.length()) break;
  }
}

String formURLEncode(const String& text, bool keepSlash) { return formEscape(text, keepSlash); }

String formURLEncode(const std::map<String, String>& params, bool keepSlash) {
  String result;
  for (const auto& [key, value] : params) {
    if (!result.isEmpty()) result += "&";
    result += formEscape(key, keepSlash) + "=" + formEscape(value, keepSlash);
  }
  return result;
}

String formURLEncode(const basq::CProps& params, bool keepSlash) {
  std::map<String, String> m;
  for (const auto& [key, value] : params) m[key] = value;
  return formURLEncode(m, keepSlash);
}

void parseHTTPStatusLine(const String& line, int32_t& code, String& info) {
  auto fail = [&line]() -> basq::CError { return basq::CError("Invalid HTTP status line: '" + line + "'"); };
  if (!line.startsWithNoCase("http/")) throw fail();
  size_t space = line.find(u' ');
  if (space == String::npos) throw fail();
  size_t second = line.find(u' ', space + 1);
  String codeText = line.mid(space + 1, second == String::npos ? String::npos : second - space - 1);
  int64_t value;
  try {
    value = basq::parseInt64(codeText, false);
  } catch (const basq::CError&) {
    throw fail();
  }
  code = static_cast<int32_t>(value);
  info = second == String::npos ? String() : line.mid(second + 1).trim();
}

int32_t getStatusCodeFromHTTPStatusLine(const String& line) {
  int32_t code = 0;
  String info;
  parseHTTPStatusLine(line, code, info);
  return code;
}

String getInfoFromHTTPStatusLine(const String& line) {
  int32_t code = 0;
  String info;
  parseHTTPStatusLine(line, code, info);
  return info;
}

void parseRawHeaderData(const String& raw, std::list<std::pair<String, String>>& headers) {
  if (raw.isEmpty()) return;
  // Each line with the position just after its CR LF (or the end).
  size_t pos = 0;
  const size_t n = raw.length();
  auto lineEnd = [&](size_t from) {
    size_t e = raw.find(u"\r\n", from);
    return e == String::npos ? n : e;
  };
  while (pos < n) {
    size_t end = lineEnd(pos);
    size_t after = end == n ? n : end + 2;
    String line = raw.mid(pos, end - pos).trim();
    pos = after;
    size_t colon = line.find(u':');
    if (line.isEmpty() || colon == String::npos) continue;
    String name = line.left(colon).trim();
    String value = line.mid(colon + 1).trim();
    while (pos + 2 <= n && (raw[pos] == u' ' || raw[pos] == u'\t')) {
      size_t contEnd = lineEnd(pos);
      value += u' ';
      value += raw.mid(pos + 1, contEnd - pos - 1).trim();
      pos = contEnd == n ? n : contEnd + 2;
    }
    if (!name.isEmpty()) headers.emplace_back(name, value);
  }
}

bool tryParseHttpDateTime(const String& text, basq::CTimeFields& fields) {
  winhttp::SYSTEMTIME st{};
  if (text.isEmpty() || !winhttp::WinHttpTimeToSystemTime(text.c_str(), &st)) {
    fields = basq::CTimeFields();
    return false;
  }
  basq::CTimeFields f;
  f.setDate(st.wYear, st.wMonth, st.wDay);
  f.setTime(st.wHour, st.wMinute, st.wSecond);
  f.setFractSecond(st.wMilliseconds / 1000.0);
  f.kind = basq::CTimeFields::kindUTC;
  fields = f;
  return true;
}

String parseContentDispositionHeader(const String& value, basq::TMap<String, String>& params) {
  size_t semi = value.find(u';');
  if (semi == String::npos) return value.trim().Lower();
  String type = value.left(semi);
  String rest = value.mid(semi + 1);
  while (rest.contains(u'=')) {
    size_t eq = rest.find(u'=');
    String name = rest.left(eq).trim().Lower();
    rest = rest.mid(eq + 1).trim();
    if (!rest.startsWith("\"")) break;
    size_t close = rest.find(u'"', 1);
    if (close == String::npos) break;
    String v = rest.mid(1, close - 1);
    rest = rest.mid(close + 1).trim();
    params.set(name, v);
    if (!rest.startsWith(";")) break;
    rest = rest.mid(1);
  }
  return type.trim().Lower();
}

bool isValidEmailAddress(const String& text) {
  if (text.isEmpty()) return false;
  size_t at = String::npos;
  for (size_t i = 0; i < text.length(); ++i) {
    char16_t c = text[i];
    if (c <= 32 || c == u'"' || c == u'<' || c == u'>') return false;
    if (c == u'@') {
      if (at != String::npos) return false;
      at = i;
    }
  }
  if (at == String::npos || at == 0) return false;
  return text.find(u'.', at + 1) != String::npos;
}

}  // namespace netloom
