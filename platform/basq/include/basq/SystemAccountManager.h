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

  // Effective uid 0, unless this process pretends otherwise, or the
  // machine root's elevation.ini says its programs run as a standard user
  // ([elevation] standardUser=1) and this one was not started elevated
  // (windowsShellExecute "runas" marks the programs it starts).
  bool isProcessUserAdmin();
  // This process only; the machine's setting reaches every program.
  void setPretendNonAdminForTests(bool pretend);

  // How a program that is no administrator gets administrator rights: the
  // machine root's elevation.ini, [elevation] mode= "runas" (user account
  // control on), "prompt" (off: an administrator's name and password are
  // asked for) or "refuse" (the default: not at all). answer= "decline"
  // makes the user turn every prompt down.
  enum ElevationMode { elevationRefused, elevationUAC, elevationCredentials };
  ElevationMode getElevationMode();
  bool isElevationDeclined();
  bool isWindowsUACEnabled() { return getElevationMode() == elevationUAC; }

  // Logs an account of the machine (accounts.ini) on: 0, or the Windows
  // code 1326 (no such account, wrong password) or 1327 (an account
  // without password, which may not log on).
  int checkAccountLogon(const String& name, const String& password);
  // Whether the account is in the Administrators group.
  bool isAccountAdmin(const String& name);
  String getProcessUserName();
  // "S-1-22-1-<uid>" (see CAccessControl).
  String getProcessUserSID();
  String getLocalAdminGroupName() { return "Administrators"; }
  String getLocalAdminGroupSID();

  // Host users and the product's own accounts; the product's keep a salted
  // hash of their password.
  bool accountExists(const String& name);
  // A CError for an unknown account.
  String getAccountSID(const String& name);
  void createUserAccount(const String& name, const String& password, const String& comment, const String& group);
  void deleteUserAccount(const String& name);
  void grantRight(const String& name, const String& right);
  void removeRight(const String& name, const String& right);
  bool hasRight(const String& name, const String& right);
  // A password of length characters (letters, digits and punctuation) from
  // the system's secure generator.
  String generateSecurePassword(int length);

 // The environment variable with which an elevated start marks its
  // program on a standard-user machine.
  static const char* elevatedMarker() { return "WINSIM_ELEVATED"; }

 private:
  String accountsFile();
  String elevationSetting(const String& key);
  std::mutex m_mutex;
  bool m_pretendNonAdmin = false;
};

// Privileges are not separate on this platform: enabling one changes
// nothing and reports success.
bool changeProcessPrivilege(const String& privilege, bool enable);

}  // namespace basq
