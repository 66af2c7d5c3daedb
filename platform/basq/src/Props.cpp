/*
 * Keeps text pairs in insertion order and converts them to and from one line of "key=value" parts
 * joined by "&". Both merging and parsing add pairs through set, so a repeated key replaces the
 * earlier value in place. Lookups scan the list from the front.
 */
#include "basq/Props.h"

#include "basq/Error.h"

namespace basq {

CProps& CProps::set(const String& key, const String& value) {
  for (auto& e : m_entries) {
    if (e.first == key) {
      e.second = value;
      return *this;
    }
  }
  m_entries.emplace_back(key, value);
  return *this;
}

// The pointer leads into m_entries, so use it before the next set or remove.
const String* CProps::find(const String& key) const {
  for (const auto& e : m_entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

// A missing key and a stored empty value look the same here; find tells them apart.
String CProps::get(const String& key) const {
  const String* v = find(key);
  return v ? *v : String();
}

String CProps::get(const String& key, const String& fallback) const {
  const String* v = find(key);
  return v ? *v : fallback;
}

bool CProps::remove(const String& key) {
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->first == key) {
      m_entries.erase(it);
      return true;
    }
  }
  return false;
}

CProps& CProps::merge(const CProps& other) {
  for (const auto& e : other.m_entries) set(e.first, e.second);
  return *this;
}

namespace {

// The percent sign is escaped too, or a literal "%26" would read back as "&". The value "50%&"
// becomes "50%25%26".
String escapeText(const String& s) {
  String out;
  out.reserve(s.size());
  for (char16_t c : s) {
    switch (c) {
      case u'%': out += "%25"; break;
      case u'&': out += "%26"; break;
      case u'=': out += "%3D"; break;
      default: out += c;
    }
  }
  return out;
}

String unescapeText(const String& s, const String& whole) {
  String out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != u'%') {
      out += s[i];
      continue;
    }
    // Upper-casing lets "%3d" pass as "%3D"; any code besides these three is an error.
    const String code = s.substr(i + 1, 2).toUpper();
    if (code == "25") out += u'%';
    else if (code == "26") out += u'&';
    else if (code == "3D") out += u'=';
    else throw CParseError("Bad escape in property text: \"" + whole + "\"", CProps{{"text", whole}});
    i += 2;
  }
  return out;
}

}  // namespace

String CProps::toString() const {
  String out;
  for (const auto& e : m_entries) {
    if (!out.isEmpty()) out += u'&';
    out += escapeText(e.first) + "=" + escapeText(e.second);
  }
  return out;
}

CProps CProps::fromString(const String& text) {
  CProps props;
  if (text.isEmpty()) return props;
  for (const String& entry : text.split(u'&')) {
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    const size_t eq = entry.find(u'=');
    if (eq == String::npos)
      throw CParseError("Property without \"=\" in text: \"" + text + "\"", CProps{{"text", text}});
    props.set(unescapeText(entry.substr(0, eq), text), unescapeText(entry.substr(eq + 1), text));
  }
  return props;
}

}  // namespace basq
