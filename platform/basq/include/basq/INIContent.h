#pragma once
// CINIContent: an INI document. Sections and keys match without regard to
// case and keep their order; ';' and '#' start comment lines. Keys before
// any section belong to the section "".

#include <vector>

#include "basq/Base.h"
#include "basq/String.h"

namespace basq {

class CINIContent : public CBase {
 public:
  struct Entry {
    String key, value;
  };
  struct Section {
    String name;
    std::vector<Entry> entries;
  };

  CINIContent() = default;
  // Throws CParseError naming the line for a line that is neither a
  // section, a key=value pair, a comment nor blank. lenient reads files
  // of the Windows INF kind instead: a line without "=" (a list entry) or a
  // broken section line is skipped, and ";" outside double quotes starts a
  // comment anywhere on a line.
  static P<CINIContent> parse(const String& text, bool lenient = false);
  // The file's encoding from its byte-order mark: UTF-16LE, UTF-16BE or
  // UTF-8 (also without one).
  static P<CINIContent> parseFile(const String& path, bool lenient = false);

  bool hasSection(const String& section) const;
  bool hasKey(const String& section, const String& key) const;
  String getValue(const String& section, const String& key, const String& fallback = String()) const;
  void setValue(const String& section, const String& key, const String& value);
  bool removeKey(const String& section, const String& key);
  std::vector<String> getSectionNames() const;
  const std::vector<Section>& getSections() const { return m_sections; }
  const Section* findSection(const String& section) const;
  String toString() const;

 private:
  Section& ensureSection(const String& name);
  std::vector<Section> m_sections;
};

// One line to standard output or standard error, UTF-8, flushed.
void printLine(const String& line);
void printErrLine(const String& line);

}  // namespace basq
