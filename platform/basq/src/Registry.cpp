/*
 * Gives typed access to one registry key, named by hive and path, on top of a hive object that
 * stores each value as a type and a string of bytes. Calls on the hive run inside a wrapper that
 * turns runtime errors into the library's own error with the path attached. The setters and
 * deletions first check the write flag, which the constructor fixes from the requested access.
 * Numbers are kept as decimal text and string lists as NUL-separated text, so each getter must
 * match the form its setter writes.
 */
#include "basq/Registry.h"

#include <cstdlib>
#include <stdexcept>

#include "basq/Error.h"
#include "win/RegistryHive.h"

namespace basq {

namespace {

[[noreturn]] void throwMissing(const String& what, const String& path) {
  throw CError(what + " '" + path + "' does not exist", sysErrorDomain(), 2,
               CProps{{"path", path}, {CFileSystemError::paramProblem(), u"1"}});
}

// Only std::runtime_error and types derived from it are translated; any other exception passes
// through unchanged.
template <class F>
auto guarded(const String& path, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::runtime_error& e) {
    throw CError("Registry failure: " + String(e.what()), String(), -1, CProps{{"path", path}});
  }
}

// Replaces each %NAME% with the environment variable's value, which is not scanned again. An
// unknown name stays as written, percent signs included, and so does a "%" without a partner.
// Signs pair up from the left: in "50% of %HOME%" the first pair encloses " of ", so HOME is left
// unexpanded.
String expand(const String& s) {
  String out;
  for (size_t i = 0; i < s.length(); ++i) {
    size_t end = s[i] == u'%' ? s.find(u'%', i + 1) : String::npos;
    if (end == String::npos) {
      out += s[i];
      continue;
    }
    String name = s.substr(i + 1, end - i - 1);
    const char* v = name.isEmpty() ? nullptr : std::getenv(name.toUTF8().c_str());
    out += v ? String(v) : s.substr(i, end - i + 1);
    // Continues after the closing "%", so it cannot open another name.
    i = end;
  }
  return out;
}

}  // namespace

// Any one bit of the mask grants writing: access 0x2 does, 0x1 does not. A missing key is an error
// unless create is set, and creating it also needs write access. A hive other than hiveCurrentUser
// is opened as HKLM.
CRegistryKey::CRegistryKey(Hive hive, const String& path, uint32_t access, bool create)
    : m_hive(std::make_unique<win::CRegistryHive>(hive == hiveCurrentUser ? "HKCU" : "HKLM")),
      m_path(path),
      m_write((access & 0x10006u) != 0) {
  guarded(m_path, [&] {
    if (m_hive->keyExists(m_path.toUTF8())) return 0;
    if (!create) throwMissing("The registry key", m_path);
    requireWrite();
    m_hive->createKey(m_path.toUTF8());
    return 0;
  });
}

CRegistryKey::~CRegistryKey() = default;

bool CRegistryKey::keyExists(Hive hive, const String& path) {
  return guarded(path, [&] { return win::CRegistryHive(hive == hiveCurrentUser ? "HKCU" : "HKLM").keyExists(path.toUTF8()); });
}

void CRegistryKey::requireWrite() const {
  if (!m_write)
    throw CFileSystemError(CFileSystemError::accessDenied, "The registry key was opened for reading",
                           CProps{{"path", m_path}});
}

// Returns false and leaves value untouched when the name is missing. The stored type is not
// checked, so a number written by setDWORDValue as 5 reads as the text "5".
bool CRegistryKey::tryGetStringValue(const String& name, String& value, bool expandEnvVars) const {
  return guarded(m_path, [&] {
    auto v = m_hive->getValue(m_path.toUTF8(), name.toUTF8());
    if (!v) return false;
    value = String::fromUTF8(v->data);
    if (expandEnvVars) value = expand(value);
    return true;
  });
}

String CRegistryKey::getStringValue(const String& name, bool expandEnvVars) const {
  String v;
  if (!tryGetStringValue(name, v, expandEnvVars)) throwMissing("The registry value", m_path + u"\\" + name);
  return v;
}

void CRegistryKey::setStringValue(const String& name, const String& value) {
  requireWrite();
  guarded(m_path, [&] {
    m_hive->setValue(m_path.toUTF8(), name.toUTF8(), {win::RegType::sz, value.toUTF8()});
    return 0;
  });
}

// Accepts both number types and keeps the low 32 bits: a stored 4294967297 comes back as 1.
uint32_t CRegistryKey::getDWORDValue(const String& name) const {
  return static_cast<uint32_t>(getQWORDValue(name));
}

void CRegistryKey::setDWORDValue(const String& name, uint32_t value) {
  requireWrite();
  guarded(m_path, [&] {
    m_hive->setValue(m_path.toUTF8(), name.toUTF8(), {win::RegType::dword, std::to_string(value)});
    return 0;
  });
}

uint64_t CRegistryKey::getQWORDValue(const String& name) const {
  return guarded(m_path, [&] {
    auto v = m_hive->getValue(m_path.toUTF8(), name.toUTF8());
    // A value of another type is reported just like a missing one, so text that happens to hold
    // digits is not read as a number.
    if (!v || (v->type != win::RegType::dword && v->type != win::RegType::qword))
      throwMissing("The registry number", m_path + u"\\" + name);
    // Base 10 matches the std::to_string text that both number setters write.
    return static_cast<uint64_t>(std::strtoull(v->data.c_str(), nullptr, 10));
  });
}

void CRegistryKey::setQWORDValue(const String& name, uint64_t value) {
  requireWrite();
  guarded(m_path, [&] {
    m_hive->setValue(m_path.toUTF8(), name.toUTF8(), {win::RegType::qword, std::to_string(value)});
    return 0;
  });
}

std::vector<String> CRegistryKey::getMultiStringValue(const String& name) const {
  return guarded(m_path, [&] {
    auto v = m_hive->getValue(m_path.toUTF8(), name.toUTF8());
    if (!v || v->type != win::RegType::multiSz) throwMissing("The registry multi-string", m_path + u"\\" + name);
    std::vector<String> out;
    size_t start = 0;
    while (start < v->data.size()) {
      size_t end = v->data.find('\0', start);
      if (end == std::string::npos) end = v->data.size();
      // Empty pieces are skipped, so doubled or trailing NULs add no entries. The data "a\0b\0\0"
      // yields "a" and "b".
      if (end > start) out.push_back(String::fromUTF8(std::string_view(v->data).substr(start, end - start)));
      start = end + 1;
    }
    return out;
  });
}

void CRegistryKey::setMultiStringValue(const String& name, const std::vector<String>& values) {
  requireWrite();
  std::string data;
  for (const String& value : values) {
    // The reader drops empty pieces and splits at NUL, so such texts would not come back as they
    // were given. The check runs before anything is stored, leaving the old value intact on
    // failure.
    if (value.isEmpty() || value.contains(u'\0'))
      throw CInvalidArgError("CRegistryKey::setMultiStringValue", "A multi-string holds no empty text and no NUL",
                             CProps{{"name", name}});
    // Separators go between entries only, with none at the end: "a" and "b" are stored as three
    // bytes. This test works because no entry is empty. An empty list stores empty data and reads
    // back as an empty list.
    if (!data.empty()) data += '\0';
    data += value.toUTF8();
  }
  guarded(m_path, [&] {
    m_hive->setValue(m_path.toUTF8(), name.toUTF8(), {win::RegType::multiSz, data});
    return 0;
  });
}

uint32_t CRegistryKey::getValueType(const String& name) const {
  return guarded(m_path, [&] {
    auto v = m_hive->getValue(m_path.toUTF8(), name.toUTF8());
    // A missing value gives REG_NONE instead of an error.
    return v ? static_cast<uint32_t>(v->type) : REG_NONE;
  });
}

// Returns the stored bytes whatever the type, so a number comes back as its decimal digits.
std::string CRegistryKey::getBinaryValue(const String& name) const {
  return guarded(m_path, [&] {
    auto v = m_hive->getValue(m_path.toUTF8(), name.toUTF8());
    if (!v) throwMissing("The registry value", m_path + u"\\" + name);
    return v->data;
  });
}

void CRegistryKey::setBinaryValue(const String& name, const std::string& bytes) {
  requireWrite();
  guarded(m_path, [&] {
    m_hive->setValue(m_path.toUTF8(), name.toUTF8(), {win::RegType::binary, bytes});
    return 0;
  });
}

bool CRegistryKey::hasValue(const String& name) const {
  return guarded(m_path, [&] { return m_hive->getValue(m_path.toUTF8(), name.toUTF8()).has_value(); });
}

bool CRegistryKey::deleteValue(const String& name) {
  requireWrite();
  return guarded(m_path, [&] { return m_hive->deleteValue(m_path.toUTF8(), name.toUTF8()); });
}

std::vector<String> CRegistryKey::getSubKeyNames() const {
  return guarded(m_path, [&] {
    std::vector<String> out;
    for (const auto& n : m_hive->subKeyNames(m_path.toUTF8())) out.push_back(String::fromUTF8(n));
    return out;
  });
}

std::vector<String> CRegistryKey::getValueNames() const {
  return guarded(m_path, [&] {
    std::vector<String> out;
    for (const auto& n : m_hive->valueNames(m_path.toUTF8())) out.push_back(String::fromUTF8(n));
    return out;
  });
}

bool CRegistryKey::deleteSubKey(const String& name) {
  requireWrite();
  // Refusing a backslash keeps the deletion to a direct child of this key; "a\b" would otherwise
  // name a key two levels down.
  if (name.isEmpty() || name.contains(u'\\'))
    throw CInvalidArgError("CRegistryKey::deleteSubKey", "Not a sub-key name", CProps{{"name", name}});
  return guarded(m_path, [&] { return m_hive->deleteKey((m_path + u"\\" + name).toUTF8()); });
}

void CRegistryKey::copyKey(const String& destPath) const {
  guarded(m_path, [&] {
    m_hive->copyKey(m_path.toUTF8(), destPath.toUTF8());
    return 0;
  });
}

}  // namespace basq
