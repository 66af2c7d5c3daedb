#include "win/RegistryHive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace win {

namespace {

// INI lines cannot carry these characters as they are; "%HH" stands for them.
std::string escape(const std::string& s, bool keepBackslash) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if ((c == '\\' && keepBackslash) || (c > ' ' && !std::strchr("%=;#[]", c) && c != 0x7f)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string normKey(std::string key) {
  while (!key.empty() && key.back() == '\\') key.pop_back();
  while (!key.empty() && key.front() == '\\') key.erase(0, 1);
  return key;
}

std::string hexOf(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A damaged hive is a runtime_error, which the registry's callers report.
std::string bytesOf(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("registry binary value of an odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int h = digit(hex[i]), l = digit(hex[i + 1]);
    if (h < 0 || l < 0) throw std::runtime_error("registry binary value with other than hex digits");
    out += static_cast<char>(h * 16 + l);
  }
  return out;
}

std::string encodeValue(const RegValue& v) {
  switch (v.type) {
    case RegType::sz: return "sz:" + escape(v.data, true);
    case RegType::multiSz: return "multi_sz:" + escape(v.data, true);
    case RegType::binary: return "binary:" + hexOf(v.data);
    case RegType::dword: return "dword:" + v.data;
    case RegType::qword: return "qword:" + v.data;
  }
  return "sz:";
}

RegValue decodeValue(const std::string& text) {
  RegValue v;
  size_t colon = text.find(':');
  std::string type = colon == std::string::npos ? "sz" : text.substr(0, colon);
  std::string data = colon == std::string::npos ? text : text.substr(colon + 1);
  if (type == "binary") {
    v.type = RegType::binary;
    v.data = bytesOf(data);
  } else if (type == "multi_sz") {
    v.type = RegType::multiSz;
    v.data = unescape(data);
  } else if (type == "dword") {
    v.type = RegType::dword;
    v.data = data;
  } else if (type == "qword") {
    v.type = RegType::qword;
    v.data = data;
  } else {
    v.data = unescape(data);
  }
  return v;
}

// Holds the hive's flock for one operation.
class CHiveLock {
 public:
  CHiveLock(const std::string& path, bool exclusive) {
    std::string folder = path.substr(0, path.rfind('/'));
    if (exclusive) {
      std::string root = folder.substr(0, folder.rfind('/'));
      ::mkdir(root.c_str(), 0755);
      ::mkdir(folder.c_str(), 0755);
    }
    std::string lock = path + ".lock";
    m_fd = ::open(lock.c_str(), (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644);
    if (m_fd < 0) {
      if (!exclusive && errno == ENOENT) return;  // nothing was ever written
      throw std::runtime_error("cannot open registry lock " + lock + ": " + std::strerror(errno));
    }
    while (::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) throw std::runtime_error("cannot lock registry " + lock + ": " + std::strerror(errno));
    }
  }
  ~CHiveLock() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CHiveLock(const CHiveLock&) = delete;
  CHiveLock& operator=(const CHiveLock&) = delete;

 private:
  int m_fd = -1;
};

bool isAtOrBelow(const std::string& section, const std::string& key) {
  if (equalsNoCaseASCII(section, key)) return true;
  return section.size() > key.size() && section[key.size()] == '\\' &&
         equalsNoCaseASCII(section.substr(0, key.size()), key);
}

}  // namespace

CRegistryHive::CRegistryHive(const std::string& hive) {
  std::string name = hive;
  if (equalsNoCaseASCII(hive, "HKCU") || equalsNoCaseASCII(hive, "HKEY_CURRENT_USER"))
    name = "HKCU-" + std::to_string(::geteuid());
  else if (equalsNoCaseASCII(hive, "HKLM") || equalsNoCaseASCII(hive, "HKEY_LOCAL_MACHINE"))
    name = "HKLM";
  else
    throw std::invalid_argument("unknown registry hive " + hive);
  m_path = machineRootFile("registry/" + name + ".ini");
}

bool CRegistryHive::keyExists(const std::string& key) const {
  CHiveLock lock(m_path, false);
  std::string k = escape(normKey(key), true);
  if (k.empty()) return true;
  CIniFile ini = CIniFile::load(m_path);
  for (const auto& s : ini.sections())
    if (isAtOrBelow(s.name, k)) return true;
  return false;
}

void CRegistryHive::createKey(const std::string& key) {
  std::string k = escape(normKey(key), true);
  if (k.empty()) return;
  CHiveLock lock(m_path, true);
  CIniFile ini = CIniFile::load(m_path);
  if (ini.findSection(k)) return;
  ini.section(k);
  ini.save(m_path);
}

bool CRegistryHive::deleteKey(const std::string& key) {
  std::string k = escape(normKey(key), true);
  if (k.empty()) throw std::invalid_argument("cannot delete a hive's root key");
  CHiveLock lock(m_path, true);
  CIniFile ini = CIniFile::load(m_path);
  std::vector<std::string> doomed;
  for (const auto& s : ini.sections())
    if (isAtOrBelow(s.name, k)) doomed.push_back(s.name);
  for (const auto& d : doomed) ini.removeSection(d);
  if (!doomed.empty()) ini.save(m_path);
  return !doomed.empty();
}

void CRegistryHive::copyKey(const std::string& from, const std::string& to) {
  std::string f = escape(normKey(from), true), t = escape(normKey(to), true);
  CHiveLock lock(m_path, true);
  CIniFile ini = CIniFile::load(m_path);
  std::vector<CIniFile::Section> copies;
  for (const auto& s : ini.sections())
    if (isAtOrBelow(s.name, f)) copies.push_back({t + s.name.substr(f.size()), s.entries});
  if (copies.empty()) throw std::runtime_error("registry key not found: " + from);
  for (const auto& c : copies) {
    auto& dst = ini.section(c.name);
    for (const auto& e : c.entries) ini.set(dst.name, e.key, e.value);
  }
  ini.save(m_path);
}

std::vector<std::string> CRegistryHive::subKeyNames(const std::string& key) const {
  std::string k = escape(normKey(key), true);
  CHiveLock lock(m_path, false);
  CIniFile ini = CIniFile::load(m_path);
  std::vector<std::string> out;
  for (const auto& s : ini.sections()) {
    std::string rest;
    if (k.empty()) rest = s.name;
    else if (s.name.size() > k.size() && isAtOrBelow(s.name, k)) rest = s.name.substr(k.size() + 1);
    else continue;
    std::string child = unescape(rest.substr(0, rest.find('\\')));
    if (child.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || equalsNoCaseASCII(o, child);
    if (!seen) out.push_back(child);
  }
  return out;
}

std::vector<std::string> CRegistryHive::valueNames(const std::string& key) const {
  CHiveLock lock(m_path, false);
  CIniFile ini = CIniFile::load(m_path);
  std::vector<std::string> out;
  if (const auto* s = ini.findSection(escape(normKey(key), true)))
    for (const auto& e : s->entries) out.push_back(e.key == "@" ? std::string() : unescape(e.key));
  return out;
}

std::optional<RegValue> CRegistryHive::getValue(const std::string& key, const std::string& name) const {
  CHiveLock lock(m_path, false);
  CIniFile ini = CIniFile::load(m_path);
  auto v = ini.get(escape(normKey(key), true), name.empty() ? "@" : escape(name, false));
  if (!v) return std::nullopt;
  return decodeValue(*v);
}

void CRegistryHive::setValue(const std::string& key, const std::string& name, const RegValue& value) {
  CHiveLock lock(m_path, true);
  CIniFile ini = CIniFile::load(m_path);
  ini.set(escape(normKey(key), true), name.empty() ? "@" : escape(name, false), encodeValue(value));
  ini.save(m_path);
}

bool CRegistryHive::deleteValue(const std::string& key, const std::string& name) {
  CHiveLock lock(m_path, true);
  CIniFile ini = CIniFile::load(m_path);
  bool removed = ini.remove(escape(normKey(key), true), name.empty() ? "@" : escape(name, false));
  if (removed) ini.save(m_path);
  return removed;
}

}  // namespace win
