#pragma once
// CLegacyNetLogins: the older store of logins for network shares, one user
// name and password per normalised root path, kept encrypted in a file of a
// control folder. Binary form: uint8 version 1, int32 count, then root path,
// user name and password per login in ascending order of root path.

#include <map>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CLegacyNetLogins : public basq::CBase, public virtual basq::IBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
  struct Login {
    basq::String userName;
    basq::String password;
  };

  CLegacyNetLogins() = default;
  CLegacyNetLogins(const CLegacyNetLogins& o) : basq::IBase(), basq::CBase(), m_logins(o.m_logins) {}
  CLegacyNetLogins(CLegacyNetLogins&& o) noexcept : basq::IBase(), basq::CBase(), m_logins(o.m_logins) {}
  CLegacyNetLogins& operator=(const CLegacyNetLogins& o) {
    m_logins = o.m_logins;
    return *this;
  }
  CLegacyNetLogins& operator=(CLegacyNetLogins&& o) noexcept {
    m_logins = o.m_logins;
    return *this;
  }

  // Root paths are made absolute (against the current folder) and
  // normalised; ".." above the root throws basq::CBadPathError.
  bool getLogin(const basq::String& rootPath, basq::String& userName, basq::String& password) const;
  int getLoginCount() const { return static_cast<int>(m_logins.size()); }
  // Appends in ascending order; the list is not cleared.
  void getRootPaths(basq::TArray<basq::String>& rootPaths) const;
  void setLogin(const basq::String& rootPath, const basq::String& userName, const basq::String& password);
  void removeLogin(const basq::String& rootPath);
  // Adds the other store's logins for roots not stored here.
  void setLogins(const CLegacyNetLogins& other);

  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;
  void loadFromFile(const WindowsPath& path);
  void storeInFile(const WindowsPath& path) const;

 private:
  static basq::String normalizeRoot(const basq::String& rootPath);

  std::map<basq::String, Login> m_logins;
};

}  // namespace strx
