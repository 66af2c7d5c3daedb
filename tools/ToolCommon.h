#pragma once
// What the small programs (strx_backup, strx_restore, strx_storage) share:
// their exit codes, the machine they make when none is given, and the
// checks of a storage folder before anything is opened in it. A storage is
// a local folder, a WebDAV folder given by its http or https URL, whose
// login comes from STRX_STORAGE_USER and STRX_STORAGE_PASSWORD, or a folder
// of a cloud account (dropbox:, googledrive: or onedrivegraph: URL) whose sign-in strx_oauth
// stored in a control folder.

#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "basq/FileSystemLogin.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/SystemPaths.h"
#include "basq/URI.h"
#include "strx/AppConfig.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/LocalStorage.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/SecretFiles.h"
#include "strx/StorageFileSystems.h"

namespace strxtools {

// The exit codes of every program; README.md lists them.
enum ExitCode : int {
  exitDone = 0,        // everything was done
  exitFailed = 1,      // refused or stopped: nothing or not all was done
  exitUsage = 2,       // the arguments were wrong
  exitItemErrors = 3,  // done, but some items failed (each named on stderr)
};

// A refusal with its message; main prints it and exits with the code.
class CToolError : public std::runtime_error {
 public:
  explicit CToolError(const std::string& message, int code = exitFailed) : std::runtime_error(message), m_code(code) {}
  int code() const { return m_code; }

 private:
  int m_code;
};

inline basq::CURI folderURI(const std::filesystem::path& host) {
  return basq::CURI(basq::fromHostPath(host.string()), false);
}

// "C:\..." for a host path when drive C: is the host's "/".
inline basq::String windowsPathOf(const std::filesystem::path& host) {
  std::string p = "C:" + std::filesystem::absolute(host).lexically_normal().string();
  for (char& c : p)
    if (c == '/') c = '\\';
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  return basq::String::fromUTF8(p);
}

// The host path of "C:\..." (drive C: is "/"); other text unchanged.
inline std::string hostPathOf(const basq::String& windowsPath) {
  std::string p = windowsPath.toUTF8();
  if (p.size() >= 2 && (p[0] == 'C' || p[0] == 'c') && p[1] == ':') {
    p = p.substr(2);
    for (char& c : p)
      if (c == '\\') c = '/';
    if (p.empty()) p = "/";
  }
  return p;
}

// Without a $WINSIM_ROOT, a machine of the program's own in folder, whose
// drive C: is the host's "/".
inline void ensureMachine(const std::filesystem::path& folder) {
  if (std::getenv("WINSIM_ROOT")) return;
  std::filesystem::create_directories(folder);
  // Written once: a run that is refused later leaves the folder as it was.
  if (!std::filesystem::exists(folder / "drives.ini")) std::ofstream(folder / "drives.ini") << "[drives]\nC=/\n";
  if (!std::filesystem::exists(folder / "folders.ini")) std::ofstream(folder / "folders.ini");
  ::setenv("WINSIM_ROOT", folder.c_str(), 1);
  if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", "/tmp", 1);
  basq::CCachedEnvVars::clear();
}

inline bool isInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::filesystem::path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// begun: a storage whose first run was cut off after its properties file
// and before its index; nothing was stored, and a backup makes it anew.
enum class StorageState { absent, empty, begun, storage };

// Whether the folder holds what a local storage writes: its index, its
// write cache, or the numbered folders of its stored files.
inline bool holdsStoredFiles(const std::filesystem::path& storage) {
  std::error_code ec;
  if (std::filesystem::exists(storage / "index", ec) || std::filesystem::exists(storage / "writeCache", ec))
    return true;
  for (const auto& entry : std::filesystem::directory_iterator(storage, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      return true;
  }
  return false;
}

// Only the storage's properties file (and what its writing leaves).
inline bool onlyPropertiesFile(const std::filesystem::path& storage) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(storage, ec))
    if (entry.path().filename().string().rfind(strx::CBackupStorageProperties::getDefaultFilename().toUTF8(), 0) != 0)
      return false;
  return !ec;
}

inline bool holdsStandardFormat(const std::filesystem::path& storage) {
  basq::P<basq::IFileSystem> files(new basq::CFileSystem());
  strx::BackupFormat format = static_cast<strx::BackupFormat>(-1);
  int32_t dataVersion = -1;
  strx::CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(files.get(), folderURI(storage), format,
                                                                   dataVersion);
  return format == strx::backupFormatStandard;
}

// What the folder holds, without writing to it: nothing, an empty folder, or
// a local data-based storage. Anything else is refused, as is a storage
// whose index is gone (the rebuild command makes it again).
inline StorageState inspectStorageFolder(const std::filesystem::path& storage) {
  std::error_code ec;
  const auto status = std::filesystem::status(storage, ec);
  if (!std::filesystem::exists(status)) return StorageState::absent;
  if (!std::filesystem::is_directory(status))
    throw CToolError("not a backup storage: '" + storage.string() + "' is not a folder");
  if (std::filesystem::is_empty(storage, ec) && !ec) return StorageState::empty;
  if (!std::filesystem::exists(storage / "index")) {
    if (holdsStoredFiles(storage))
      throw CToolError("the storage '" + storage.string() +
                       "' has lost its index: make it again from the stored files with 'strx_storage rebuild-index " +
                       storage.string() + "'");
    if (!onlyPropertiesFile(storage) || !holdsStandardFormat(storage))
      throw CToolError("not a backup storage: '" + storage.string() + "' holds no storage index");
    return StorageState::begun;
  }
  if (!holdsStandardFormat(storage))
    throw CToolError("not a backup storage: '" + storage.string() + "' holds a storage of another format");
  return StorageState::storage;
}

// What the folder holds, without writing to it: nothing, an empty folder, or
// a file-copy storage (its parameters file "params", or its copy in
// "fallback"). Anything else is refused.
inline StorageState inspectFileCopyStorageFolder(const std::filesystem::path& storage) {
  std::error_code ec;
  const auto status = std::filesystem::status(storage, ec);
  if (!std::filesystem::exists(status)) return StorageState::absent;
  if (!std::filesystem::is_directory(status))
    throw CToolError("not a backup storage: '" + storage.string() + "' is not a folder");
  if (std::filesystem::is_empty(storage, ec) && !ec) return StorageState::empty;
  if (std::filesystem::exists(storage / "params") || std::filesystem::exists(storage / "fallback" / "params"))
    return StorageState::storage;
  throw CToolError("not a file-copy storage: '" + storage.string() + "' holds no parameters file");
}

// Refuses a password that the storage's password check file does not
// accept; true when the storage has such a file.
inline bool checkStoragePassword(const std::filesystem::path& storage, const std::string& password) {
  basq::P<basq::IFileSystem> files(new basq::CFileSystem());
  basq::P<strx::CPasswordCheckInfo> check = strx::CPasswordCheckInfo::tryLoadPasswordCheckFile(
      files.get(), strx::CLocalStorage::getEncryptPasswordCheckFileURI(folderURI(storage)));
  if (check && !check->isPasswordCorrect(basq::String::fromUTF8(password)))
    throw CToolError("the password does not open the storage '" + storage.string() +
                     "': set STRX_PASSWORD (or \"password=\" in strx-tools.ini) to the password it was made with");
  return check != nullptr;
}

// ------------------------------------------------------------ remote storages

// The schemes of the cloud accounts whose login is a sign-in (strx_oauth).
inline bool isSignInScheme(const basq::String& scheme) {
  return scheme == "dropbox" || scheme == "googledrive" || scheme == "onedrivegraph";
}

inline bool isStorageURL(const std::string& arg) {
  for (const char* prefix : {"http://", "https://", "dropbox://", "googledrive://", "onedrivegraph://"})
    if (arg.rfind(prefix, 0) == 0) return true;
  return false;
}

// A storage URL; one that carries a login is refused (a password on the
// command line is visible to every user). A cloud account's URL may name
// the account (dropbox://ACCOUNT@/app/FOLDER), never a password.
inline basq::CURI storageURL(const std::string& arg) {
  basq::CURI url(basq::String::fromUTF8(arg));
  if (isSignInScheme(url.getScheme())) {
    if (url.hasUserAuthInfo())
      throw CToolError("the storage URL must not carry a password: sign in with strx_oauth " +
                       url.getScheme().toUTF8() + " CONTROL");
    const basq::String path = url.getPath();
    if (!path.startsWith("/") || path.find(u'/', 1) == basq::String::npos || path.endsWith("/"))
      throw CToolError("the storage URL '" + arg + "' must name a folder below the account's root folder, as " +
                       (url.getScheme() == "dropbox"       ? "dropbox://ACCOUNT@/app/FOLDER"
                        : url.getScheme() == "googledrive" ? "googledrive://ACCOUNT@drive/app/FOLDER"
                                                           : "onedrivegraph://ACCOUNT@graph/FOLDER/FOLDER"));
    return url;
  }
  if (!url.getUserName().isEmpty() || url.hasUserAuthInfo())
    throw CToolError("the storage URL must not carry a login: set STRX_STORAGE_USER and STRX_STORAGE_PASSWORD");
  if (url.getHost().isEmpty()) throw CToolError("the storage URL '" + arg + "' names no server");
  url.setPath(url.getPath().length() > 1 && url.getPath().endsWith("/")
                  ? url.getPath().substr(0, url.getPath().length() - 1)
                  : url.getPath());
  return url;
}

// The login of a WebDAV storage; empty without STRX_STORAGE_USER.
inline basq::CProps storageLogin() {
  const char* user = std::getenv("STRX_STORAGE_USER");
  const char* password = std::getenv("STRX_STORAGE_PASSWORD");
  basq::CProps login;
  if (user && *user) {
    login.set("user", basq::String::fromUTF8(user));
    login.set("password", basq::String::fromUTF8(password ? password : ""));
  }
  return login;
}

// The login holds for the whole server: the plan reaches the storage's
// parent folder too.
inline basq::CURISelector storageLoginSelector(const basq::CURI& url) {
  basq::CURISelector selector;
  selector.addScheme(url.getScheme()).addHost(url.getHost());
  if (url.getPort() != -1) selector.addPort(url.getPort());
  return selector;
}

// The logins of a control folder, holding the sign-in that url needs.
inline basq::P<basq::CFileSystemLoginManager> signInLogins(const basq::CURI& url,
                                                           const std::filesystem::path& control) {
  const std::string scheme = url.getScheme().toUTF8();
  if (!strx::CAppConfig::get()->getBackupLocationURISchemeSupported(url.getScheme()))
    throw CToolError("the configuration does not enable " + scheme + " storages (backupLocationURIScheme." + scheme +
                     ")");
  if (control.empty())
    throw CToolError("a " + scheme + " storage needs the control folder that holds its sign-in (--logins CONTROL)");
  basq::P<basq::CFileSystemLoginManager> logins =
      strx::loadBackupLogins(strx::SecretsFolder(basq::fromHostPath(std::filesystem::absolute(control).string())));
  basq::CProps login;
  logins->getLoginInfo(url, login);
  if (login.isEmpty())
    throw CToolError("no sign-in for " + scheme + " in '" + control.string() + "': sign in with 'strx_oauth " + scheme +
                     " " + control.string() + "'");
  return logins;
}

// The option that sends a WebDAV login over plain http all the same.
inline const char* httpLoginOption() { return "--allow-http-login"; }

// A login over http is readable on the way: refused unless the user asked
// for it, and then said once.
inline void checkLoginTransport(const basq::CURI& url, const basq::CProps& login, bool allowHttpLogin) {
  if (login.isEmpty() || url.getScheme().toLower() != "http") return;
  const std::string host = url.getHost().toUTF8();
  if (!allowHttpLogin)
    throw CToolError("the storage login would travel in clear over http to " + host +
                     ": use the https URL, or give " + httpLoginOption() + " to send it all the same");
  std::fprintf(stderr, "%s: warning: the storage login travels in clear over http to %s\n",
               program_invocation_short_name, host.c_str());
}

// The storage file systems with the storage's login: a WebDAV login from
// the environment, a cloud account's sign-in from control.
inline basq::P<basq::IFileSystem> storageFileSystem(const basq::CURI& url,
                                                    const std::filesystem::path& control = std::filesystem::path(),
                                                    bool allowHttpLogin = false) {
  basq::P<basq::IFileSystem> files = strx::createFileSystemForBackup();
  if (isSignInScheme(url.getScheme())) {
    files->setLoginManager(signInLogins(url, control).get());
    return files;
  }
  basq::P<basq::CFileSystemLoginManager> logins(new basq::CFileSystemLoginManager());
  const basq::CProps login = storageLogin();
  checkLoginTransport(url, login, allowHttpLogin);
  if (!login.isEmpty()) logins->setLoginInfo(storageLoginSelector(url), login);
  files->setLoginManager(logins.get());
  return files;
}

// As inspectStorageFolder, over a remote folder.
inline StorageState inspectRemoteStorage(basq::IFileSystem& files, const basq::CURI& url) {
  const std::string text = url.toString(true).toUTF8();
  try {
    if (!files.pathExists(url)) return StorageState::absent;
    if (!files.folderExists(url)) throw CToolError("not a backup storage: '" + text + "' is not a folder");
    bool index = false, stored = false, others = false, any = false;
    basq::P<basq::IFolderContentsIterator> it = files.getFolderContents(url);
    while (it->nextItem()) {
      any = true;
      const std::string name = it->getItemName().toUTF8();
      if (name == "index") index = true;
      else if (name == "writeCache" ||
               (it->getItemInfo()->isFolder() && name.find_first_not_of("0123456789") == std::string::npos))
        stored = true;
      else if (name.rfind(strx::CBackupStorageProperties::getDefaultFilename().toUTF8(), 0) != 0)
        others = true;
    }
    if (!any) return StorageState::empty;
    strx::BackupFormat format = static_cast<strx::BackupFormat>(-1);
    int32_t dataVersion = -1;
    strx::CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(&files, url, format, dataVersion);
    const bool standard = format == strx::backupFormatStandard;
    if (!index) {
      if (stored) throw CToolError("the storage '" + text + "' has lost its index");
      if (others || !standard) throw CToolError("not a backup storage: '" + text + "' holds no storage index");
      return StorageState::begun;
    }
    if (!standard) throw CToolError("not a backup storage: '" + text + "' holds a storage of another format");
    return StorageState::storage;
  } catch (const basq::CError& e) {
    throw CToolError("cannot reach the storage '" + text + "': " + e.getMessage().toUTF8(), exitFailed);
  }
}

inline bool checkRemoteStoragePassword(basq::IFileSystem& files, const basq::CURI& url, const std::string& password) {
  basq::P<strx::CPasswordCheckInfo> check =
      strx::CPasswordCheckInfo::tryLoadPasswordCheckFile(&files, strx::CLocalStorage::getEncryptPasswordCheckFileURI(url));
  if (check && !check->isPasswordCorrect(basq::String::fromUTF8(password)))
    throw CToolError("the password does not open the storage '" + url.toString(true).toUTF8() +
                     "': set STRX_PASSWORD (or \"password=\" in strx-tools.ini) to the password it was made with");
  return check != nullptr;
}

}  // namespace strxtools
