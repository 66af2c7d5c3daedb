/*
 * Reads INI text into an ordered list of sections with their entries, lets callers query and
 * change it, and writes it back as text. parseFile decodes the bytes and passes the text to parse,
 * which fills the sections through ensureSection, as setValue does. Names and keys match without
 * regard to case, and order is kept. Comments and blank lines are not stored, so toString does not
 * bring them back. Two helpers at the end print a line to the standard streams.
 */
#include "basq/INIContent.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "HostPath.h"
#include "basq/Error.h"

namespace basq {

namespace {

// parse takes one layer of quotes off a value and trims blanks; a value
// that would lose either gets a layer of quotes, so it reads back as it was.
String storedValue(const String& value) {
  // A value "a" with its quotes is stored as ""a"", and parse takes one layer off again.
  const bool quoted = value.size() >= 2 && value[0] == '"' && value.last() == '"';
  if (quoted || value.trim().size() != value.size()) return "\"" + value + "\"";
  return value;
}

bool hasLineBreak(const String& s) { return s.contains(u'\n') || s.contains(u'\r'); }

// The line up to a ";" that stands outside double quotes.
String withoutComment(const String& line) {
  // In lenient mode, key="a;b" ; note becomes key="a;b", because the first semicolon stands inside
  // quotes.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ';' && !quoted) return line.left(i).trim();
  }
  return line;
}

}  // namespace

P<CINIContent> CINIContent::parse(const String& text, bool lenient) {
  P<CINIContent> ini(new CINIContent);
  String current;
  int lineNo = 0;
  for (const String& raw : text.split(u'\n')) {
    ++lineNo;
    String line = raw.trim();
    // A UTF-8 file may begin with a byte order mark, which would otherwise become part of the
    // first key or hide a section bracket.
    if (lineNo == 1 && !line.isEmpty() && line[0] == 0xFEFF) line = line.substr(1).trim();
    if (lenient) line = withoutComment(line);
    if (line.isEmpty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.last() != ']' && lenient) continue;
      if (line.last() != ']')
        throw CParseError("INI section line without ']' at line " + basq::toString(lineNo) + ": " + line);
      // A section named twice is merged into its first appearance. Entries before the first header
      // go to the section with the empty name.
      current = line.substr(1, line.size() - 2).trim();
      ini->ensureSection(current);
      continue;
    }
    // The first equals sign separates, so a=b=c gives key a and value b=c.
    size_t eq = line.find(u'=');
    if (eq == String::npos && lenient) continue;
    if (eq == String::npos) throw CParseError("INI line is not key=value at line " + basq::toString(lineNo) + ": " + line);
    String key = line.left(eq).trim();
    String value = line.substr(eq + 1).trim();
    if (value.size() >= 2 && value[0] == '"' && value.last() == '"') value = value.substr(1, value.size() - 2);
    // Duplicate keys are kept as separate entries; getValue then answers with the first.
    ini->ensureSection(current).entries.push_back({key, value});
  }
  return ini;
}

P<CINIContent> CINIContent::parseFile(const String& path, bool lenient) {
  std::ifstream in(detail::hostPathOf(path), std::ios::binary);
  if (!in)
    throw CFileSystemError(CFileSystemError::problemFromErrno(errno), "Cannot open INI file " + path,
                           CProps{{"uri", path}});
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  String text;
  if (bytes.size() >= 2 && (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)) {
    // The mark takes two bytes, so reading starts at 2. The low byte comes first: 0x41 0x00 gives
    // 0x0041, the letter A. An odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  } else if (bytes.size() >= 2 &&
             (static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)) {
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
  } else {
    text = String::fromUTF8(bytes);
  }
  try {
    return parse(text, lenient);
  } catch (CParseError& e) {
    // parse does not know the file, so the path is added here and the same exception goes on.
    e.setProp("path", path);
    throw;
  }
}

const CINIContent::Section* CINIContent::findSection(const String& section) const {
  for (const auto& s : m_sections)
    if (s.name.equalsNoCase(section)) return &s;
  return nullptr;
}

CINIContent::Section& CINIContent::ensureSection(const String& name) {
  for (auto& s : m_sections)
    if (s.name.equalsNoCase(name)) return s;
  m_sections.push_back({name, {}});
  return m_sections.back();
}

bool CINIContent::hasSection(const String& section) const { return findSection(section) != nullptr; }

bool CINIContent::hasKey(const String& section, const String& key) const {
  if (const Section* s = findSection(section))
    for (const auto& e : s->entries)
      if (e.key.equalsNoCase(key)) return true;
  return false;
}

// The fallback serves a missing section or key only; a key with an empty value returns that empty
// value.
String CINIContent::getValue(const String& section, const String& key, const String& fallback) const {
  if (const Section* s = findSection(section))
    for (const auto& e : s->entries)
      if (e.key.equalsNoCase(key)) return e.value;
  return fallback;
}

void CINIContent::setValue(const String& section, const String& key, const String& value) {
  // Such a text would end its line and start another key or section.
  if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value) || key.contains(u'=') ||
      key.trim().isEmpty() || section.contains(u']'))
    throw CInvalidArgError("CINIContent::setValue", "a section, key or value the INI text cannot hold",
                           CProps{{"section", section}, {"key", key}});
  // Reached only after the check, so a refused call does not leave an empty section behind.
  Section& s = ensureSection(section);
  for (auto& e : s.entries)
    if (e.key.equalsNoCase(key)) {
      e.value = value;
      return;
    }
  s.entries.push_back({key, value});
}

bool CINIContent::removeKey(const String& section, const String& key) {
  for (auto& s : m_sections)
    if (s.name.equalsNoCase(section))
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it)
        if (it->key.equalsNoCase(key)) {
          // Only the first match goes; the iterator is invalid after erase, hence the immediate
          // return.
          s.entries.erase(it);
          return true;
        }
  return false;
}

std::vector<String> CINIContent::getSectionNames() const {
  std::vector<String> names;
  for (const auto& s : m_sections) names.push_back(s.name);
  return names;
}

String CINIContent::toString() const {
  String out;
  for (const auto& s : m_sections) {
    // Only a leading unnamed section can go without a header. Anywhere else its entries would fall
    // to the section before it, so it is written as [], which parse reads back as the empty name.
    if (!s.name.isEmpty() || &s != &m_sections.front()) out += "[" + s.name + "]\n";
    for (const auto& e : s.entries) out += e.key + "=" + storedValue(e.value) + "\n";
  }
  return out;
}

void printLine(const String& line) {
  std::string u = line.toUTF8();
  std::fprintf(stdout, "%s\n", u.c_str());
  // Flushed for each line, as output to a pipe or file would otherwise wait in the buffer.
  std::fflush(stdout);
}

void printErrLine(const String& line) {
  std::string u = line.toUTF8();
  std::fprintf(stderr, "%s\n", u.c_str());
  std::fflush(stderr);
}

}  // namespace basq
