#pragma once
// A registry hive kept as a file of the machine root: registry/HKLM.ini and
// registry/HKCU-<uid>.ini. Each key is a section named by its path below the
// hive ("Software\Maker\App", case kept, matched without regard to case);
// each value is "name=type:data" where type is sz, multi_sz (the texts
// separated by NUL, as Windows keeps them), dword, qword or binary (hex). The default value is named "@".
//
// Every change is written back at once, atomically, under an exclusive
// flock on the hive's lock file, so several processes may share a hive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win {

enum class RegType { sz = 1, binary = 3, dword = 4, multiSz = 7, qword = 11 };

struct RegValue {
  RegType type = RegType::sz;
  std::string data;  // sz: UTF-8 text; multiSz: texts joined by NUL; binary: raw bytes; dword/qword: decimal
};

class CRegistryHive {
 public:
  // hive: "HKLM" or "HKCU".
  explicit CRegistryHive(const std::string& hive);
  const std::string& filePath() const { return m_path; }

  bool keyExists(const std::string& key) const;
  void createKey(const std::string& key);
  // Removes the key with everything below it; false when it was absent.
  bool deleteKey(const std::string& key);
  // Copies the key and everything below it to a new path.
  void copyKey(const std::string& from, const std::string& to);
  std::vector<std::string> subKeyNames(const std::string& key) const;
  std::vector<std::string> valueNames(const std::string& key) const;
  std::optional<RegValue> getValue(const std::string& key, const std::string& name) const;
  void setValue(const std::string& key, const std::string& name, const RegValue& value);
  bool deleteValue(const std::string& key, const std::string& name);

 private:
  std::string m_path;
};

}  // namespace win
