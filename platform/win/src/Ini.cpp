/*
 * Parses INI text into ordered sections of ordered key and value entries, answers lookups and
 * edits on them, and writes them back. Names and keys match without regard to ASCII case. A key
 * may occur several times in a section: the single-value getters take the first, and set folds
 * them into one. Comment lines and lines without '=' are dropped on parsing, so a load, edit and
 * save loses them. Saving goes through a temporary file renamed over the target, so readers find
 * either the old content or the new.
 */
#include "win/Ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace win {

// Folds only A to Z, whatever the locale; bytes of multibyte characters must match exactly.
bool equalsNoCaseASCII(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string toLowerASCII(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

CIniFile CIniFile::parse(const std::string& text) {
  CIniFile ini;
  std::istringstream in(text);
  std::string line;
  Section* cur = nullptr;
  while (std::getline(in, line)) {
    std::string t = trimBlanks(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    // "[]" opens the section with the empty name. A repeated header reopens the earlier section,
    // so its entries are merged there.
    if (t.front() == '[' && t.back() == ']') {
      cur = &ini.section(trimBlanks(t.substr(1, t.size() - 2)));
      continue;
    }
    // The first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (!cur) cur = &ini.section("");
    cur->entries.push_back({trimBlanks(t.substr(0, eq)), trimBlanks(t.substr(eq + 1))});
  }
  return ini;
}

CIniFile CIniFile::load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // A missing file counts as an empty INI. Other open errors throw, so a caller that edits and
    // saves does not replace a file it could not read.
    if (errno == ENOENT || errno == ENOTDIR) return CIniFile();
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return parse(ss.str());
}

const CIniFile::Section* CIniFile::findSection(const std::string& name) const {
  for (const auto& s : m_sections)
    if (equalsNoCaseASCII(s.name, name)) return &s;
  return nullptr;
}

// Finds or creates. Adding a section may move the others, so don't hold the returned reference
// across a call that can add one.
CIniFile::Section& CIniFile::section(const std::string& name) {
  for (auto& s : m_sections)
    if (equalsNoCaseASCII(s.name, name)) return s;
  m_sections.push_back({name, {}});
  return m_sections.back();
}

std::optional<std::string> CIniFile::get(const std::string& section, const std::string& key) const {
  const Section* s = findSection(section);
  if (!s) return std::nullopt;
  for (const auto& e : s->entries)
    if (equalsNoCaseASCII(e.key, key)) return e.value;
  return std::nullopt;
}

std::string CIniFile::get(const std::string& section, const std::string& key, const std::string& fallback) const {
  auto v = get(section, key);
  return v ? *v : fallback;
}

std::vector<std::string> CIniFile::getAll(const std::string& section, const std::string& key) const {
  std::vector<std::string> out;
  if (const Section* s = findSection(section))
    for (const auto& e : s->entries)
      if (equalsNoCaseASCII(e.key, key)) out.push_back(e.value);
  return out;
}

bool CIniFile::getBool(const std::string& section, const std::string& key, bool fallback) const {
  auto v = get(section, key);
  if (!v) return fallback;
  std::string l = toLowerASCII(*v);
  if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
  if (l == "0" || l == "false" || l == "no" || l == "off") return false;
  return fallback;
}

long long CIniFile::getInt(const std::string& section, const std::string& key, long long fallback) const {
  auto v = get(section, key);
  if (!v || v->empty()) return fallback;
  try {
    size_t used = 0;
    // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8. Text such as "12ab" stops
    // after two characters and yields the fallback, as does a number out of range.
    long long r = std::stoll(*v, &used, 0);
    return used == v->size() ? r : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// The first match keeps its place and spelling; later duplicates go. Setting "a" to 9 in a=1, b=2,
// A=3 leaves a=9, b=2.
void CIniFile::set(const std::string& sec, const std::string& key, const std::string& value) {
  Section& s = section(sec);
  bool done = false;
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (equalsNoCaseASCII(it->key, key)) {
      if (!done) {
        it->value = value;
        done = true;
        ++it;
      } else {
        it = s.entries.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) s.entries.push_back({key, value});
}

bool CIniFile::remove(const std::string& sec, const std::string& key) {
  for (auto& s : m_sections) {
    if (!equalsNoCaseASCII(s.name, sec)) continue;
    size_t before = s.entries.size();
    std::erase_if(s.entries, [&](const Entry& e) { return equalsNoCaseASCII(e.key, key); });
    return s.entries.size() != before;
  }
  return false;
}

bool CIniFile::removeSection(const std::string& name) {
  size_t before = m_sections.size();
  std::erase_if(m_sections, [&](const Section& s) { return equalsNoCaseASCII(s.name, name); });
  return m_sections.size() != before;
}

std::string CIniFile::toText() const {
  std::string out;
  for (const auto& s : m_sections) {
    // Unnamed entries need no header at the top. Anywhere else "[]" is written, or they would be
    // read back into the section before them.
    if (!s.name.empty() || &s != &m_sections.front()) out += "[" + s.name + "]\n";
    for (const auto& e : s.entries) out += e.key + "=" + e.value + "\n";
    out += "\n";
  }
  return out;
}

void CIniFile::save(const std::string& path) const { writeFileAtomically(path, toText()); }

namespace {
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

void writeFileAtomically(const std::string& path, const std::string& data) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::random_device rd;
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = path + ".~" + std::to_string(rd()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", tmp);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The cleanup calls may overwrite errno, which fail reports.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      fail("cannot write", tmp);
    }
    done += static_cast<size_t>(n);
  }
  // Data must reach the disk before the rename, or a crash could leave the new name on incomplete
  // content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot sync", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fail("cannot replace", path);
  }
  // Syncing the folder makes the rename itself durable. Errors are ignored here: the file is
  // already replaced.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace win
