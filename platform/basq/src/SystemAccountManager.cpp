#include "basq/SystemAccountManager.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "MachineRoot.h"
#include "basq/AccessControl.h"
#include "basq/Error.h"
#include "basq/INIContent.h"
#include "basq/Log.h"

namespace basq {
namespace {

P<CINIContent> loadAccounts(const String& path) {
  if (!std::filesystem::exists(path.toUTF8())) return new CINIContent;
  return CINIContent::parseFile(path);
}

void saveAccounts(const String& path, const CINIContent& ini) {
  detail::makeFolders(path.beforeLast(u'/'), 0755);
  std::string tmp = path.toUTF8() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << ini.toString().toUTF8();
    out.flush();
    if (!out) throw CFileSystemError(CFileSystemError::unspecified, "Cannot write " + path);
  }
  std::filesystem::rename(tmp, path.toUTF8());
}

String section(const String& name) { return "account." + name.toLower(); }

}  // namespace

CSystemAccountManager& CSystemAccountManager::get() {
  static CSystemAccountManager m;
  return m;
}

String CSystemAccountManager::accountsFile() { return detail::getMachineRootFolder() + "/accounts.ini"; }

bool CSystemAccountManager::isProcessUserAdmin() {
  std::lock_guard lock(m_mutex);
  return ::geteuid() == 0 && !m_pretendNonAdmin;
}

void CSystemAccountManager::setPretendNonAdminForTests(bool pretend) {
  std::lock_guard lock(m_mutex);
  m_pretendNonAdmin = pretend;
}

String CSystemAccountManager::getProcessUserName() {
  if (passwd* pw = ::getpwuid(::geteuid())) return String(pw->pw_name);
  return toString(static_cast<int64_t>(::geteuid()));
}

String CSystemAccountManager::getProcessUserSID() { return CAccessControl::userSID(::geteuid()); }

String CSystemAccountManager::getLocalAdminGroupSID() { return CAccessControl::adminGroupSID(); }

bool CSystemAccountManager::accountExists(const String& name) {
  if (::getpwnam(name.toUTF8().c_str())) return true;
  std::lock_guard lock(m_mutex);
  return loadAccounts(accountsFile())->hasSection(section(name));
}

String CSystemAccountManager::getAccountSID(const String& name) {
  if (passwd* pw = ::getpwnam(name.toUTF8().c_str())) return CAccessControl::userSID(pw->pw_uid);
  std::lock_guard lock(m_mutex);
  P<CINIContent> ini = loadAccounts(accountsFile());
  if (!ini->hasSection(section(name))) throw CError("Unknown account: " + name, "account", 1, CProps{{"name", name}});
  return ini->getValue(section(name), "sid");
}

void CSystemAccountManager::createUserAccount(const String& name, const String& /*password*/, const String& comment,
                                              const String& group) {
  // The password is not kept anywhere: nothing on this platform logs in
  // with these accounts.
  if (name.isEmpty() || name.contains(u']') || name.contains(u'\n'))
    throw CInvalidArgError("createUserAccount", "invalid account name: " + name);
  std::lock_guard lock(m_mutex);
  String file = accountsFile();
  P<CINIContent> ini = loadAccounts(file);
  if (ini->hasSection(section(name))) throw CError("Account exists already: " + name, "account", 2);
  int64_t next = parseInt64(ini->getValue("accounts", "next", "1000"), true);
  ini->setValue("accounts", "next", toString(next + 1));
  ini->setValue(section(name), "sid", "S-1-5-21-0-0-0-" + toString(next));
  ini->setValue(section(name), "comment", comment);
  ini->setValue(section(name), "group", group);
  ini->setValue(section(name), "rights", "");
  saveAccounts(file, *ini);
  logInfo("Created product account " + name);
}

void CSystemAccountManager::deleteUserAccount(const String& name) {
  std::lock_guard lock(m_mutex);
  String file = accountsFile();
  P<CINIContent> ini = loadAccounts(file);
  if (!ini->hasSection(section(name))) return;
  P<CINIContent> kept(new CINIContent);
  for (const auto& s : ini->getSections())
    if (!s.name.equalsNoCase(section(name)))
      for (const auto& e : s.entries) kept->setValue(s.name, e.key, e.value);
  saveAccounts(file, *kept);
}

void CSystemAccountManager::grantRight(const String& name, const String& right) {
  if (hasRight(name, right)) return;
  std::lock_guard lock(m_mutex);
  String file = accountsFile();
  P<CINIContent> ini = loadAccounts(file);
  if (!ini->hasSection(section(name))) throw CError("Unknown account: " + name, "account", 1);
  String rights = ini->getValue(section(name), "rights");
  ini->setValue(section(name), "rights", rights.isEmpty() ? right : rights + "," + right);
  saveAccounts(file, *ini);
}

void CSystemAccountManager::removeRight(const String& name, const String& right) {
  std::lock_guard lock(m_mutex);
  String file = accountsFile();
  P<CINIContent> ini = loadAccounts(file);
  if (!ini->hasSection(section(name))) return;
  std::vector<String> kept;
  for (const String& r : ini->getValue(section(name), "rights").split(u',', true))
    if (r != right) kept.push_back(r);
  ini->setValue(section(name), "rights", String::join(kept, ","));
  saveAccounts(file, *ini);
}

bool CSystemAccountManager::hasRight(const String& name, const String& right) {
  std::lock_guard lock(m_mutex);
  P<CINIContent> ini = loadAccounts(accountsFile());
  for (const String& r : ini->getValue(section(name), "rights").split(u',', true))
    if (r == right) return true;
  return false;
}

bool changeProcessPrivilege(const String&, bool) { return true; }

}  // namespace basq
