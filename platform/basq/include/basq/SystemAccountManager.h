#pragma once
// Accounts of the machine as the product sees them. Administrator means
// effective uid 0; tests can make the process count as an ordinary user.
// Accounts the product creates for its service are kept in the machine
// root's accounts.ini, never in the host's user database.

#include <cstdint>
#include <mutex>

#include "basq/String.h"

namespace basq {

class CSystemAccountManager {
 public:
  static CSystemAccountManager& get();

  bool isProcessUserAdmin();
  void setPretendNonAdminForTests(bool pretend);
  bool isWindowsUACEnabled() { return false; }
  String getProcessUserName();
  // "S-1-22-1-<uid>" (see CAccessControl).
  String getProcessUserSID();
  String getLocalAdminGroupName() { return "Administrators"; }
  String getLocalAdminGroupSID();

  // Host users and the product's own accounts.
  bool accountExists(const String& name);
  // A CError for an unknown account.
  String getAccountSID(const String& name);
  void createUserAccount(const String& name, const String& password, const String& comment, const String& group);
  void deleteUserAccount(const String& name);
  void grantRight(const String& name, const String& right);
  void removeRight(const String& name, const String& right);
  bool hasRight(const String& name, const String& right);

 private:
  String accountsFile();
  std::mutex m_mutex;
  bool m_pretendNonAdmin = false;
};

// Privileges are not separate on this platform: enabling one changes
// nothing and reports success.
bool changeProcessPrivilege(const String& privilege, bool enable);

}  // namespace basq
