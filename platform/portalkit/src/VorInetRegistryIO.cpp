/*
 * Reads and writes typed settings as values of one registry key. Every value access goes through
 * key(), which opens the key on first use through the virtual openRegistryKey and keeps it. Reads
 * ask valueExists first and fall back to the caller's default, while writes go straight to key().
 * Counting values or subkeys takes a snapshot of names that the matching name getter then indexes,
 * so the count has to come first.
 */
#include "vnxr/VorInetRegistryIO.h"

#include <cstdio>
#include <cstdlib>

#include "basq/Error.h"

namespace vnxr {

using basq::P;
using basq::String;

CVorInetRegistryIO::CVorInetRegistryIO(HKEY root, const String& keyPath, int mode)
    : m_root(root), m_keyPath(keyPath), m_mode(mode) {}

CVorInetRegistryIO::~CVorInetRegistryIO() = default;

// All bits of kWriteBits must be set, since 0x20000 is in both access masks: 0x2001F & 0x20006
// gives 0x20006, so write; 0x20019 & 0x20006 gives 0x20000, so read only. An override must still
// call this version, because m_key is private and key() dereferences it afterwards.
void CVorInetRegistryIO::openRegistryKey(HKEY root, const String& path, uint32_t access) {
  const bool write = (access & kWriteBits) == kWriteBits;
  m_key = std::make_unique<basq::CRegistryKey>(root, path, write ? basq::CRegistryKey::kRead | basq::CRegistryKey::kWrite
                                                                 : basq::CRegistryKey::kRead,
                                               write);
}

basq::CRegistryKey& CVorInetRegistryIO::key() {
  if (!m_key) {
    try {
      openRegistryKey(m_root, m_keyPath, m_mode == modeReadWrite ? kReadWriteAccess : kReadAccess);
    } catch (const basq::CError& e) {
      // Only "not found" is remembered as missing; other errors may pass. After any failure m_key
      // stays empty, so the next key() tries to open again.
      if (basq::isFileOrFolderNotFoundError(e) && m_cachingDepth > 0) m_keyState = 0;
      throw;
    }
    if (m_cachingDepth > 0) m_keyState = 1;
  }
  return *m_key;
}

void CVorInetRegistryIO::beginKeyStateCaching() { ++m_cachingDepth; }

void CVorInetRegistryIO::endKeyStateCaching() {
  // Calls nest, and only the outermost end forgets the state. A surplus end is ignored, so the
  // depth never goes negative.
  if (m_cachingDepth > 0 && --m_cachingDepth == 0) m_keyState = -1;
}

void CVorInetRegistryIO::writeString(const String& name, const String& text) { key().setStringValue(name, text); }
void CVorInetRegistryIO::writeBool(const String& name, bool flag) { writeInt(name, flag ? 1 : 0); }
// Negative numbers keep their bit pattern: -1 is stored as 0xFFFFFFFF, and the cast in readInt
// turns it back into -1.
void CVorInetRegistryIO::writeInt(const String& name, int32_t value) { key().setDWORDValue(name, uint32_t(value)); }
void CVorInetRegistryIO::writeInt64(const String& name, int64_t value) { key().setQWORDValue(name, uint64_t(value)); }

void CVorInetRegistryIO::writeDouble(const String& name, double number) {
  char text[64];
  // "%f" keeps six decimals, so 0.1234567 is stored as 0.123457.
  std::snprintf(text, sizeof text, "%f", number);
  writeString(name, String(text));
}

bool CVorInetRegistryIO::valueExists(const String& name) {
  // A key known to be missing is answered without another open attempt. A later write still goes
  // through key(), and a successful open there sets the state to 1.
  if (m_keyState == 0) return false;
  try {
    return key().hasValue(name);
  } catch (const basq::CError& e) {
    if (basq::isFileOrFolderNotFoundError(e)) return false;
    throw;
  }
}

String CVorInetRegistryIO::readString(const String& name, const String& defaultText) {
  return valueExists(name) ? key().getStringValue(name) : defaultText;
}

bool CVorInetRegistryIO::readBool(const String& name, bool defaultFlag) {
  return readInt(name, defaultFlag ? 1 : 0) != 0;
}

int32_t CVorInetRegistryIO::readInt(const String& name, int32_t defaultValue) {
  return valueExists(name) ? int32_t(key().getDWORDValue(name)) : defaultValue;
}

int64_t CVorInetRegistryIO::readInt64(const String& name, int64_t defaultValue) {
  return valueExists(name) ? int64_t(key().getQWORDValue(name)) : defaultValue;
}

// Text counts as a number when it starts with one: "1.5x" gives 1.5. For "abc" strtod consumes
// nothing and the default is returned.
double CVorInetRegistryIO::readDouble(const String& name, double defaultValue) {
  if (!valueExists(name)) return defaultValue;
  char text[64];
  std::snprintf(text, sizeof text, "%f", defaultValue);
  const std::string read = readString(name, String(text)).toUTF8();
  char* end = nullptr;
  const double number = std::strtod(read.c_str(), &end);
  return end && end != read.c_str() ? number : defaultValue;
}

// A missing key counts as having no values; other errors are passed on.
int32_t CVorInetRegistryIO::getValueCount() {
  m_valueNames.clear();
  try {
    m_valueNames = key().getValueNames();
  } catch (const basq::CError& e) {
    if (!basq::isFileOrFolderNotFoundError(e)) throw;
  }
  return int32_t(m_valueNames.size());
}

String CVorInetRegistryIO::getValueName(int32_t index) {
  // The index refers to the names taken by the last getValueCount, so before that call every index
  // throws.
  if (index < 0 || size_t(index) >= m_valueNames.size()) throw basq::CError("Invalid registry value index");
  return m_valueNames[size_t(index)];
}

void CVorInetRegistryIO::deleteValue(const String& name) { key().deleteValue(name); }

bool CVorInetRegistryIO::subKeyExists(const String& name) {
  // Asks the registry directly, without opening this store's key or using the cached state.
  return basq::CRegistryKey::keyExists(m_root, m_keyPath + u"\\" + name);
}

int32_t CVorInetRegistryIO::getSubKeyCount() {
  m_subKeyNames.clear();
  // Unlike getValueCount, this throws when the key is missing.
  m_subKeyNames = key().getSubKeyNames();
  return int32_t(m_subKeyNames.size());
}

String CVorInetRegistryIO::getSubKeyName(int32_t index) {
  if (index < 0 || size_t(index) >= m_subKeyNames.size()) throw basq::CError("Invalid registry subkey index");
  return m_subKeyNames[size_t(index)];
}

P<CVorInetRegistryIO> CVorInetRegistryIO::openSubKeyStore(const String& name, int mode) {
  P<CVorInetRegistryIO> store(new CVorInetRegistryIO(m_root, m_keyPath + u"\\" + name, mode));
  // Opening at once makes a failure show up here instead of at the first read. The new store
  // starts with no caching of its own.
  store->key();
  return store;
}

void CVorInetRegistryIO::deleteSubKey(const String& name) { key().deleteSubKey(name); }

// Tries the value as a string, then as 32 bits, then as 64 bits, moving on whenever a getter
// throws. A value written with writeInt(-1) comes back as "4294967295", not "-1".
String CVorInetRegistryIO::registryText(const String& name) {
  try {
    if (!valueExists(name)) return String();
  } catch (const std::exception&) {
    return String();
  }
  try {
    return key().getStringValue(name);
  } catch (const std::exception&) {
  }
  try {
    return basq::toString(int64_t(key().getDWORDValue(name)));
  } catch (const std::exception&) {
  }
  try {
    return String(std::to_string(key().getQWORDValue(name)));
  } catch (const std::exception&) {
  }
  return String();
}

}  // namespace vnxr
