#pragma once
// The INI text of the machine root's files: "[section]" lines, "key=value"
// lines, ";" or "#" comment lines. Section and key names compare without
// regard to ASCII case; values keep their text with surrounding blanks
// removed. A key may repeat; getAll gives every value in file order.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace win {

class CIniFile {
 public:
  struct Entry {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  CIniFile() = default;
  static CIniFile parse(const std::string& text);
  // A missing file reads as empty; an unreadable one throws std::runtime_error.
  static CIniFile load(const std::string& path);

  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  std::string get(const std::string& section, const std::string& key, const std::string& fallback) const;
  std::vector<std::string> getAll(const std::string& section, const std::string& key) const;
  bool getBool(const std::string& section, const std::string& key, bool fallback) const;
  long long getInt(const std::string& section, const std::string& key, long long fallback) const;

  const std::vector<Section>& sections() const { return m_sections; }
  const Section* findSection(const std::string& name) const;
  Section& section(const std::string& name);
  // Replaces every value of the key by one.
  void set(const std::string& section, const std::string& key, const std::string& value);
  bool remove(const std::string& section, const std::string& key);
  bool removeSection(const std::string& name);

  std::string toText() const;
  // Atomic replace: temp file in the same folder, fsync, rename, fsync folder.
  void save(const std::string& path) const;

 private:
  std::vector<Section> m_sections;
};

bool equalsNoCaseASCII(const std::string& a, const std::string& b);
std::string toLowerASCII(std::string s);
std::string trimBlanks(const std::string& s);
// Writes data to path through a temp file and rename, syncing file and folder.
void writeFileAtomically(const std::string& path, const std::string& data);

}  // namespace win
