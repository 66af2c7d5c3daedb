#pragma once
// CRegistryKey: a key of the registry of the machine root (HKLM and HKCU
// hives as files; see win/RegistryHive.h). A key opened without write
// access refuses changes; a missing key or value is a CError of domain
// "sys" with code 2 and file-system problem 1.

#include <cstdint>
#include <memory>
#include <vector>

#include "basq/String.h"

namespace win {
class CRegistryHive;
}

namespace basq {

class CRegistryKey {
 public:
  enum Hive : int { hiveLocalMachine = 1, hiveCurrentUser = 2 };
  // Access masks as Windows has them; 1 and 2 read and write in short.
  static constexpr uint32_t kRead = 1, kWrite = 2;
  static constexpr uint32_t KEY_READ = 0x20019, KEY_WRITE = 0x20006, KEY_ALL_ACCESS = 0xF003F;
  // Value types as Windows numbers them.
  static constexpr uint32_t REG_NONE = 0, REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4, REG_MULTI_SZ = 7,
                            REG_QWORD = 11;

  // create: make the key (and its parents) when missing; needs write access.
  CRegistryKey(Hive hive, const String& path, uint32_t access = kRead, bool create = false);
  ~CRegistryKey();
  CRegistryKey(const CRegistryKey&) = delete;
  CRegistryKey& operator=(const CRegistryKey&) = delete;

  static bool keyExists(Hive hive, const String& path);
  const String& getPath() const { return m_path; }

  // expandEnvVars: "%NAME%" parts become the variable's value (unknown
  // ones stay as written).
  String getStringValue(const String& name, bool expandEnvVars = false) const;
  bool tryGetStringValue(const String& name, String& value, bool expandEnvVars = false) const;
  void setStringValue(const String& name, const String& value);
  uint32_t getDWORDValue(const String& name) const;
  void setDWORDValue(const String& name, uint32_t value);
  uint64_t getQWORDValue(const String& name) const;
  void setQWORDValue(const String& name, uint64_t value);
  // A multi-string value: its texts in order (none of them empty, as
  // Windows keeps them). Missing, or of another type: a CError as above.
  std::vector<String> getMultiStringValue(const String& name) const;
  void setMultiStringValue(const String& name, const std::vector<String>& values);
  // REG_NONE when there is no such value.
  uint32_t getValueType(const String& name) const;
  std::string getBinaryValue(const String& name) const;
  void setBinaryValue(const String& name, const std::string& bytes);
  bool hasValue(const String& name) const;
  // False when there was no such value.
  bool deleteValue(const String& name);

  std::vector<String> getSubKeyNames() const;
  std::vector<String> getValueNames() const;
  // Removes a sub-key with everything below it; false when it was absent.
  bool deleteSubKey(const String& name);
  // Copies this key with everything below it to destPath of the same hive.
  void copyKey(const String& destPath) const;

 private:
  void requireWrite() const;
  std::unique_ptr<win::CRegistryHive> m_hive;
  String m_path;
  bool m_write;
};

}  // namespace basq
