#pragma once
// Logins of file systems: property sets ("user", "password", tokens) held
// under the selector of the URIs they apply to.

#include <vector>

#include "basq/Mutex.h"
#include "basq/Props.h"
#include "basq/Stream.h"
#include "basq/URISelector.h"

namespace basq {

class IFileSystemLoginManager : public virtual IBase {
 public:
  // The login that applies to uri: the properties of the most specific
  // matching selector, and that selector. False when none matches.
  virtual bool getLoginInfo(const CURI& uri, CProps& login, CURISelector* matched = nullptr) = 0;
  // Replaces what the selector held.
  virtual void setLoginInfo(const CURISelector& selector, const CProps& login) = 0;
  virtual bool removeLoginInfo(const CURISelector& selector) = 0;
  // A login that its service renewed during use (a refreshed token): a
  // manager that came from a store keeps it there too; by default it is
  // held in memory only.
  virtual void storeRenewedLoginInfo(const CURISelector& selector, const CProps& login) {
    setLoginInfo(selector, login);
  }
  // As getLoginInfo, but a manager that came from a store reads the login
  // there first, so that one renewed by another holder of the store counts.
  virtual bool getLatestLoginInfo(const CURI& uri, CProps& login, CURISelector* matched = nullptr) {
    return getLoginInfo(uri, login, matched);
  }
};

// The in-memory login store. Its serial form keeps every value of a key
// named like a secret ("password", "secret", "token" in any case) sealed
// for this machine and user (see sealSecret), never in plain text.
class CFileSystemLoginManager : public CBase, public virtual IFileSystemLoginManager {
 public:
  using Entry = std::pair<CURISelector, CProps>;

  bool getLoginInfo(const CURI& uri, CProps& login, CURISelector* matched = nullptr) override;
  void setLoginInfo(const CURISelector& selector, const CProps& login) override;
  bool removeLoginInfo(const CURISelector& selector) override;

  // Copies, in the order set.
  std::vector<Entry> getLoginList() const;
  void setLoginList(const std::vector<Entry>& list);
  bool isEmpty() const;
  void clear();

  // Writes and reads the serial form (versioned). Loading replaces the
  // held logins; a form of an unknown version throws CFileCorruptedError.
  void storeLoginInfo(CDataOutStream& out) const;
  void loadLoginInfo(CDataInStream& in);

  static bool isSecretKey(const String& key);

 private:
  mutable CMutex m_mutex;
  std::vector<Entry> m_entries;
};

// Seals a secret for this machine and user: AES-256-GCM under a key kept in
// the machine root (secrets/login-<uid>.key, 0600, made on first use from
// the system's generator). openSecret throws CFileCorruptedError when the
// data was changed or sealed elsewhere.
std::string sealSecret(const std::string& plain);
std::string openSecret(const std::string& sealed);

}  // namespace basq
