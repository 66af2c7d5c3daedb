#include "basq/SystemAccountManager.h"

#include <pwd.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "MachineRoot.h"
#include "basq/AccessControl.h"
#include "basq/Error.h"
#include "basq/INIContent.h"
#include "basq/Log.h"
#include "win/Ini.h"

namespace basq {
namespace {

P<CINIContent> loadAccounts(const String& path) {
  if (!std::filesystem::exists(path.toUTF8())) return new CINIContent;
  return CINIContent::parseFile(path);
}

// The accounts file is replaced as the machine root's other files are:
// through a temp file that is synced, renamed over it, and the folder synced.
void saveAccounts(const String& path, const CINIContent& ini) {
  detail::makeFolders(path.beforeLast(u'/'), 0755);
  try {
    win::writeFileAtomically(path.toUTF8(), ini.toString().toUTF8());
  } catch (const std::runtime_error& e) {
    throw CFileSystemError(CFileSystemError::unspecified, String(e.what()), CProps{{"path", path}});
  }
}

String section(const String& name) { return "account." + name.toLower(); }

constexpr int kHashIterations = 20000;

std::string randomSalt() {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw CError("Cannot make a password salt");
  return std::string(reinterpret_cast<char*>(salt), sizeof salt);
}

std::string passwordHash(const String& password, const std::string& salt) {
  std::string utf8 = password.toUTF8();
  unsigned char out[32];
  const int ok = PKCS5_PBKDF2_HMAC(utf8.data(), static_cast<int>(utf8.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   kHashIterations, EVP_sha256(), sizeof out, out);
  OPENSSL_cleanse(utf8.data(), utf8.size());
  if (ok != 1) throw CError("Cannot hash a password");
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string fromHex(const std::string& hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return bytes;
}

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace

CSystemAccountManager& CSystemAccountManager::get() {
  static CSystemAccountManager m;
  return m;
}

String CSystemAccountManager::accountsFile() { return detail::getMachineRootFolder() + "/accounts.ini"; }

bool CSystemAccountManager::isProcessUserAdmin() {
  {
    std::lock_guard lock(m_mutex);
    if (::geteuid() != 0 || m_pretendNonAdmin) return false;
  }
  const String standardUser = elevationSetting("standardUser");
  if (standardUser != "1" && standardUser != "true" && standardUser != "yes") return true;
  const char* marker = std::getenv(elevatedMarker());
  return marker && std::string(marker) == "1";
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

String CSystemAccountManager::generateSecurePassword(int length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%+-.:=?@_~";
  constexpr unsigned kSize = sizeof kAlphabet - 1;
  String out;
  while (int(out.length()) < length) {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) throw CError("The system's random generator failed");
    // Bytes past the last whole multiple of the alphabet would favour its
    // first characters.
    for (unsigned char c : b)
      if (c < 256 / kSize * kSize && int(out.length()) < length) out += char16_t(kAlphabet[c % kSize]);
  }
  return out;
}

void CSystemAccountManager::createUserAccount(const String& name, const String& password, const String& comment,
                                              const String& group) {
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
  const std::string salt = randomSalt();
  ini->setValue(section(name), "salt", String(toHex(salt)));
  ini->setValue(section(name), "passwordHash", String(toHex(passwordHash(password, salt))));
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

String CSystemAccountManager::elevationSetting(const String& key) {
  const String file = detail::getMachineRootFolder() + "/elevation.ini";
  if (!std::filesystem::exists(file.toUTF8())) return String();
  return CINIContent::parseFile(file)->getValue("elevation", key).trim().toLower();
}

bool CSystemAccountManager::isElevationDeclined() { return elevationSetting("answer") == "decline"; }

CSystemAccountManager::ElevationMode CSystemAccountManager::getElevationMode() {
  const String mode = elevationSetting("mode");
  if (mode == "runas") return elevationUAC;
  if (mode == "prompt") return elevationCredentials;
  return elevationRefused;
}

int CSystemAccountManager::checkAccountLogon(const String& name, const String& password) {
  constexpr int kLogonFailure = 1326, kAccountRestriction = 1327;
  String salt, stored;
  {
    std::lock_guard lock(m_mutex);
    P<CINIContent> ini = loadAccounts(accountsFile());
    if (name.isEmpty() || !ini->hasSection(section(name))) return kLogonFailure;
    salt = ini->getValue(section(name), "salt");
    stored = ini->getValue(section(name), "passwordHash");
  }
  if (salt.isEmpty() || stored.isEmpty()) return kLogonFailure;
  const std::string given = toHex(passwordHash(password, fromHex(salt.toUTF8())));
  const std::string expected = stored.toUTF8();
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
    return kLogonFailure;
  return password.isEmpty() ? kAccountRestriction : 0;
}

bool CSystemAccountManager::isAccountAdmin(const String& name) {
  std::lock_guard lock(m_mutex);
  P<CINIContent> ini = loadAccounts(accountsFile());
  return ini->hasSection(section(name)) && ini->getValue(section(name), "group").equalsNoCase(getLocalAdminGroupName());
}

bool changeProcessPrivilege(const String&, bool) { return true; }

}  // namespace basq
