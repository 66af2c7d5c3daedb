#pragma once
// What the small programs share: their one shape of main (runToolMain) and
// exit codes, the machine they make when none is given, and the checks of a
// storage folder before anything is opened in it (through the engine's
// inspectStorage). A storage is
// a local folder or the URL of a remote one (the table of storage
// providers, strx/StorageProviders.h, knows the schemes): a WebDAV folder,
// whose login comes from STRX_STORAGE_USER and STRX_STORAGE_PASSWORD, or a
// folder of a cloud account, whose sign-in strx_oauth stored in a control
// folder.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ToolOptions.h"
#include "ToolPassword.h"
#include "ToolProgress.h"
#include "basq/FileSystemLogin.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "basq/URI.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlanController.h"
#include "strx/BackupStorageProperties.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/IDGenerator.h"
#include "strx/LocalStorage.h"
#include "strx/PasswordCheckInfo.h"
#include "strx/SecretFiles.h"
#include "strx/StorageContents.h"
#include "strx/StorageFileSystems.h"
#include "strx/StorageProviders.h"
#include "win/Ini.h"

namespace strx {
class CRemoteClientSettings;
class IActionWatchDog;
class IPaceController;
class IPowerManager;
}  // namespace strx

namespace strxtools {

// A tool runs a plan without the service around it: no remote client
// settings, no watch dog, no pace controller and no power manager.
inline constexpr const strx::CRemoteClientSettings* kNoRemoteSettings = nullptr;
inline constexpr strx::IActionWatchDog* kNoWatchDog = nullptr;
inline constexpr strx::IPaceController* kNoPaceController = nullptr;
inline constexpr strx::IPowerManager* kNoPowerManager = nullptr;

// The exit codes of every program; README.md lists them.
enum ExitCode : int {
  exitDone = 0,        // everything was done
  exitFailed = 1,      // refused or stopped: nothing or not all was done
  exitUsage = 2,       // the arguments were wrong
  exitItemErrors = 3,  // done, but some items failed (each named on stderr)
};

// A refusal with its message in the user's words; main prints it and exits
// with the code. detail: what went wrong inside, shown with --verbose.
class CToolError : public std::runtime_error {
 public:
  explicit CToolError(const std::string& message, int code = exitFailed, std::string detail = std::string())
      : std::runtime_error(message), m_code(code), m_detail(std::move(detail)) {}
  int code() const { return m_code; }
  const std::string& detail() const { return m_detail; }

 private:
  int m_code;
  std::string m_detail;
};

// Each control folder is a plan of its own. Its ID names the plan's
// endpoints on the machine, so that plans of other control folders run
// beside it, and its storage's plan file names it; made at the first run and
// kept. earlierID: the one ID that earlier versions gave every plan of the
// program, kept by a control folder that ran with them (it has a log).
inline basq::String planIDOf(const std::filesystem::path& control, const basq::String& earlierID = basq::String()) {
  const std::filesystem::path file = control / "planID";
  if (!std::filesystem::exists(file)) {
    const bool ranBefore = !earlierID.isEmpty() && std::filesystem::exists(control / "structlog.txt");
    const basq::String id = ranBefore ? earlierID : strx::CIDGenerator::newID();
    win::writeFileAtomically(file.string(), id.toUTF8() + "\n");
    return id;
  }
  std::ifstream in(file, std::ios::binary);
  std::string text;
  std::getline(in, text);
  const bool usable = !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
  if (!usable)
    throw CToolError("the plan ID file '" + file.string() + "' is damaged; remove it and the plan takes a new ID");
  return basq::String::fromUTF8(text);
}

// An engine error's internal detail (domain, code, properties, causes).
inline std::string errorDetail(const basq::CError& e) { return e.toString().toUTF8(); }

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

// What the program makes is its user's alone, whatever the umask: a
// control folder holds every backed-up name and the logins.
inline void keepWhatIsMadePrivate() { ::umask(077); }

// The control folder, made when missing, closed to other users (also one
// an earlier run made open).
inline void makePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

inline bool isInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const std::filesystem::path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// A storage as a program names it: a local folder or a remote folder's URL,
// with the file system that reaches it.
struct StoragePlace {
  basq::P<basq::IFileSystem> files;
  basq::CURI folder;
  std::string shown;  // as the user gave it
  bool local = true;
};

inline StoragePlace localStorage(const std::filesystem::path& folder) {
  return StoragePlace{new basq::CFileSystem(), folderURI(folder), folder.string(), true};
}

// The sign-in the program loaded (signInLogins): its scheme and control
// folder, for what a user does when the service takes it no more.
struct LoadedSignIn {
  std::string scheme, control;
};
inline LoadedSignIn& loadedSignIn() {
  static LoadedSignIn loaded;
  return loaded;
}

// What a user reads when a cloud account's sign-in is taken no more (its
// refresh refused: a run stopped while it traded the refresh token for a
// new one, or a sign-in withdrawn at the service): that the plan is signed
// out and how to sign in again; empty for any other error.
inline std::string signedOutMessage(const std::exception& e) {
  const LoadedSignIn& signIn = loadedSignIn();
  if (signIn.scheme.empty()) return std::string();
  for (const basq::CError* c = dynamic_cast<const basq::CError*>(&e); c; c = c->getCause().get()) {
    const auto* refused = dynamic_cast<const basq::CFileSystemError*>(c);
    if (!refused || refused->getProblem() != basq::CFileSystemError::loginExpired) continue;
    const basq::CError* why = c->getCause().get();
    return "the sign-in to " + signIn.scheme + " in '" + signIn.control + "' is no longer valid" +
           (why ? " (" + why->getMessage().toUTF8() + ")" : std::string()) + ": sign in again with 'strx_oauth " +
           signIn.scheme + " " + signIn.control + "', or in the user interface, then run this again";
  }
  return std::string();
}

// What the storage's folder holds (the engine's inspectStorage), without
// writing to it: nothing, an empty folder, a data-based storage whose first
// run stored nothing, or a storage of the format. Anything else is refused
// with what to do about it.
inline strx::StorageFolderState inspectStorage(const StoragePlace& place,
                                               strx::BackupFormat format = strx::backupFormatStandard) {
  const std::string& text = place.shown;
  strx::StorageFolderState state;
  try {
    state = strx::inspectStorage(*place.files, place.folder, format);
  } catch (const basq::CError& e) {
    if (const std::string signedOut = signedOutMessage(e); !signedOut.empty()) throw CToolError(signedOut);
    throw CToolError("cannot reach the storage '" + text + "': " + e.getMessage().toUTF8());
  }
  switch (state) {
    case strx::StorageFolderState::notAFolder: throw CToolError("not a backup storage: '" + text + "' is not a folder");
    case strx::StorageFolderState::lostIndex: {
      const strx::StorageProvider* provider = place.local ? nullptr : strx::findStorageProvider(place.folder.getScheme());
      const bool signIn = provider && provider->login == strx::StorageLogin::signIn;
      throw CToolError("the storage '" + text + "' has lost its index: make it again from the stored files with " +
                       "'strx_storage rebuild-index " + text + (signIn ? " --logins CONTROL" : "") + "'");
    }
    case strx::StorageFolderState::notAStorage:
      throw CToolError(format == strx::backupFormatStandard
                           ? "not a backup storage: '" + text + "' holds no storage index"
                           : "not a file-copy storage: '" + text + "' holds no parameters file");
    case strx::StorageFolderState::otherFormat:
      throw CToolError("not a backup storage: '" + text + "' holds a storage of another format");
    default: return state;
  }
}

inline CToolError wrongPassword(const std::string& storage, const std::string& detail = std::string()) {
  return CToolError("the password does not open the storage '" + storage +
                        "': set STRX_PASSWORD (or \"password=\" in strx-tools.ini) to the password it was made with",
                    exitFailed, detail);
}

// What a user reads for an error that says a storage's index is damaged
// (SQLite finds the "index" of a local storage folder corrupt): what
// happened and the command that makes it again; empty for any other error,
// a damaged state database of a control folder or a remote storage's
// working copy among them.
inline std::string indexDamageMessage(const std::exception& e) {
  for (const basq::CError* c = dynamic_cast<const basq::CError*>(&e); c; c = c->getCause().get()) {
    if (c->getDomain() != "sqlite" || (c->getCode() != 11 && c->getCode() != 24 && c->getCode() != 26)) continue;
    const std::filesystem::path db = c->getProp("db").toUTF8();
    std::error_code ec;
    const std::filesystem::path folder = db.parent_path();
    if (db.filename() != "index" ||
        !(std::filesystem::exists(folder / strx::CBackupStorageProperties::getDefaultFilename().toUTF8(), ec) ||
          std::filesystem::exists(folder / "writeCache", ec)))
      continue;
    const std::string storage = folder.string();
    return "the index of the storage '" + storage + "' is damaged (" + c->getMessage().toUTF8() +
           "): make it again from the stored files with 'strx_storage rebuild-index " + storage + "'";
  }
  return std::string();
}

// What is wrong with a stored file that does not read, in words, from the
// engine's error (whose own text is the detail with --verbose).
inline std::string storedFileDamage(const basq::CError& e) {
  static const std::pair<const char*, const char*> signs[] = {
      {"does not sort after", "its entries do not rise in name order (it was rewritten)"},
      {"Decryption failed", "it does not decrypt with the storage password"},
      {"ecompress", "its compressed data is damaged"},
      {"Invalid folder index entry type.", "it holds an entry of no known kind"},
      {"Inconsistent names in local storage", "the name it holds differs from the name its index row gives"},
      {"Invalid base64", "a name in it does not decode"},
  };
  for (const basq::CError* c = &e; c; c = c->getCause().get())
    for (const auto& [text, words] : signs)
      if (c->getMessage().toUTF8().find(text) != std::string::npos) return words;
  for (const basq::CError* c = &e; c; c = c->getCause().get())
    if (dynamic_cast<const basq::CIOError*>(c) || dynamic_cast<const basq::CFileCorruptedError*>(c))
      return "its data is cut short or damaged";
  return "it cannot be read";
}

// A storage's place as its user names it: a share's folder as a Windows
// path, a local one as a path here, a server's as its URL.
inline std::string shownStoragePlace(const basq::CURI& uri) {
  if (uri.isNetworkFileURI()) return uri.toFilePath().toString().toUTF8();
  if (uri.isFileURI()) return hostPathOf(uri.toFilePath().toString());
  return strx::shownStorageURL(uri).toUTF8();
}

// What a user reads when another process writes the storage (its write
// cache's lock is held, on this machine or another): empty for any other
// error.
inline std::string storageInUseMessage(const std::exception& e) {
  for (const basq::CError* c = dynamic_cast<const basq::CError*>(&e); c; c = c->getCause().get()) {
    if (!dynamic_cast<const basq::CLockFileError*>(c)) continue;
    const basq::CURI uri(c->getProp("uri"));
    std::string storage;
    if (!uri.isEmpty()) {
      if (uri.getName() != u"writeCache.lock") continue;
      storage = shownStoragePlace(uri.getParent());
    } else {
      const std::filesystem::path lock = hostPathOf(c->getProp("path"));
      if (lock.filename() != "writeCache.lock") continue;
      storage = lock.parent_path().string();
    }
    const std::string owner = c->getProp("owner").toUTF8();
    return "the storage '" + storage + "' is in use: another backup (or another program" +
           (owner.empty() ? std::string() : " on '" + owner + "'") +
           ") writes it at this moment, and one storage takes one writer at a time: run this again when that one "
           "has ended";
  }
  return std::string();
}

// What a user reads when another writer took over the storage's lock that
// this run held (it slept or lost the server past the lock's lease): the
// run wrote no more after it noticed; empty for any other error.
inline std::string storageLockLostMessage(const std::exception& e) {
  for (const basq::CError* c = dynamic_cast<const basq::CError*>(&e); c; c = c->getCause().get()) {
    if (!dynamic_cast<const basq::CLockLostError*>(c)) continue;
    const basq::CURI uri(c->getProp("uri"));
    const std::string owner = c->getProp("owner").toUTF8();
    return "the storage '" + (uri.isEmpty() ? std::string("?") : shownStoragePlace(uri.getParent())) +
           "' was taken over by another backup" + (owner.empty() ? std::string() : " on '" + owner + "'") +
           " while this one wrote it: this run stopped before writing more, and what the other stored stays";
  }
  return std::string();
}

// What a user reads when the storage went out of reach in the middle of
// the work (a share whose server stopped, a drive pulled out): which
// storage, and what failed there, or that the plan is signed out; empty
// for any other error.
inline std::string storageLostMessage(const std::exception& e) {
  if (const std::string signedOut = signedOutMessage(e); !signedOut.empty()) return signedOut;
  for (const basq::CError* c = dynamic_cast<const basq::CError*>(&e); c; c = c->getCause().get()) {
    if (c->getDomain() != strx::CStorageLostError::errorCodeDomain()) continue;
    const basq::CURI uri(c->getProp("uri"));
    const std::string shown = uri.isEmpty() ? c->getProp("path").toUTF8() : shownStoragePlace(uri);
    const basq::CError* cause = c->getCause().get();
    return "the storage '" + shown + "' cannot be reached" +
           (cause ? ": " + cause->getMessage().toUTF8() : std::string(": ") + strx::CStorageLostError::message());
  }
  return std::string();
}

// Refuses a password that the storage's password check file does not
// accept; true when the storage has such a file.
inline bool checkStoragePassword(const StoragePlace& place, const std::string& password) {
  basq::P<strx::CPasswordCheckInfo> check = strx::CPasswordCheckInfo::tryLoadPasswordCheckFile(
      place.files.get(), strx::CLocalStorage::getEncryptPasswordCheckFileURI(place.folder));
  if (check && !check->isPasswordCorrect(basq::String::fromUTF8(password))) throw wrongPassword(place.shown);
  return check != nullptr;
}

// A plan whose ready check did not pass: the reason in the user's words,
// the check's error as its detail.
inline CToolError notReady(const strx::IBackupPlanController::CCheckReadyResult& ready) {
  using C = strx::IBackupPlanController;
  std::string why;
  switch (ready.getReadyState()) {
    case C::readyDisabled: why = "the plan is disabled"; break;
    case C::readyStorageUnavailable: why = "the storage cannot be reached"; break;
    case C::readyNotEnoughFreeSpace: why = "not enough free space on the storage's disk"; break;
    case C::readyAllSourceVolumesInaccessible: why = "no source volume can be reached"; break;
    case C::readyBlocked: why = "the plan is blocked"; break;
    case C::readyStorageSpeedLimitExceeded:
      why = "the storage's service blocks access for now, as too much was stored too quickly";
      break;
    default: why = "unexpected error (state " + std::to_string(ready.getReadyState()) + ")";
  }
  const basq::CError* error = ready.getError().get();
  if (const std::string signedOut = error ? signedOutMessage(*error) : std::string(); !signedOut.empty())
    return CToolError("the backup cannot start: " + signedOut, exitFailed, errorDetail(*error));
  const std::string lost = error && ready.getReadyState() == C::readyStorageUnavailable ? storageLostMessage(*error)
                                                                                         : std::string();
  if (!lost.empty()) return CToolError("the backup cannot start: " + lost, exitFailed, errorDetail(*error));
  return CToolError("the backup cannot start: " + why + (error ? ": " + error->getMessage().toUTF8() : std::string()),
                    exitFailed, error ? errorDetail(*error) : std::string());
}

// Runs the plan's ready check, the progress line saying "preparing"
// meanwhile, and activates the plan; notReady when the check does not pass.
inline void activateWhenReady(strx::IBackupPlanController& controller) {
  CProgressLine& progress = progressLine();
  const auto preparing = [] {
    ProgressFigures f;
    f.action = "preparing";
    return f;
  };
  progress.update(preparing);
  // The check hands its chest to the activation, so it lives until then.
  const basq::P<strx::IOperation> check = controller.beginCheckReadyWithLogging(true);
  while (!check->waitFinished(250)) progress.update(preparing);
  const basq::P<strx::IBackupPlanController::CCheckReadyResult> ready =
      dynamic_cast<strx::IBackupPlanController::CCheckReadyResult*>(check->getResult().get());
  if (ready->getReadyState() != strx::IBackupPlanController::readyReady) throw notReady(*ready);
  controller.activate();
}

// ------------------------------------------------------------ remote storages

// Whether the storage's login is a cloud account's sign-in (strx_oauth).
inline bool isSignInScheme(const basq::String& scheme) {
  const strx::StorageProvider* provider = strx::findStorageProvider(scheme);
  return provider && provider->login == strx::StorageLogin::signIn;
}

// The scheme of "scheme://..."; empty for anything else.
inline std::string urlScheme(const std::string& arg) {
  const size_t end = arg.find("://");
  if (end == std::string::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(arg[0]))) return std::string();
  for (size_t i = 1; i < end; ++i)
    if (!std::isalnum(static_cast<unsigned char>(arg[i])) && arg[i] != '+' && arg[i] != '-' && arg[i] != '.')
      return std::string();
  std::string scheme = arg.substr(0, end);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// A folder of a network share as a user names it: "\\HOST\SHARE\PATH",
// "//HOST/SHARE/PATH", "smb://HOST[:PORT]/SHARE/PATH" or the engine's own
// "file://HOST/SHARE/PATH". The URI is the engine's (file://HOST/SHARE/PATH)
// with the port, which goes with the login; empty for any other name. A
// share name without a folder in the share is refused.
inline basq::CURI shareURL(const std::string& arg) {
  std::string rest;
  const std::string scheme = urlScheme(arg);
  if (scheme == "smb" || scheme == "file")
    rest = arg.substr(arg.find("://") + 3);
  else if (scheme.empty() && (arg.rfind("\\\\", 0) == 0 || arg.rfind("//", 0) == 0))
    rest = arg.substr(2);
  else
    return basq::CURI();
  // file:///PATH is a local folder's URL, which the programs do not take.
  if (scheme == "file" && (rest.empty() || rest[0] == '/'))
    throw CToolError("unknown storage scheme 'file' for a local folder: name the folder itself", exitUsage);
  for (char& c : rest)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  for (size_t start = 0; start <= rest.size();) {
    const size_t slash = std::min(rest.find('/', start), rest.size());
    if (slash > start) parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  const std::string example = "\\\\HOST\\SHARE\\FOLDER, //HOST/SHARE/FOLDER or smb://HOST[:PORT]/SHARE/FOLDER";
  if (parts.size() < 3 || parts[0].find('@') != std::string::npos)
    throw CToolError("the share storage '" + arg + "' must name a folder in a share, as " + example, exitUsage);
  for (size_t i = 1; i < parts.size(); ++i)
    if (parts[i] == "." || parts[i] == ".." || parts[i].find_first_of(":*?\"<>|") != std::string::npos)
      throw CToolError("the share storage '" + arg + "' names the folder '" + parts[i] + "', which a share cannot hold",
                       exitUsage);
  std::string host = parts[0];
  int port = -1;
  if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    char* end = nullptr;
    const long value = digits.empty() ? 0 : std::strtol(digits.c_str(), &end, 10);
    if (scheme != "smb" || !end || *end || value < 1 || value > 65535)
      throw CToolError("the share storage '" + arg + "' names no valid port", exitUsage);
    port = static_cast<int>(value);
    host = host.substr(0, colon);
  }
  std::string path;
  for (size_t i = 1; i < parts.size(); ++i) path += "/" + parts[i];
  basq::CURI url;
  url.setScheme("file").setHost(basq::String::fromUTF8(host)).setPath(basq::String::fromUTF8(path));
  if (port != -1) url.setPort(port);
  return url;
}

// A URL of a remote storage ("scheme://" of a provider that is no local
// folder) or a share folder; anything else names a local folder. A name
// that looks like a URL of a scheme no storage takes is refused, before
// anything is made.
inline bool isStorageURL(const std::string& arg) {
  if (!shareURL(arg).isEmpty()) return true;
  const std::string scheme = urlScheme(arg);
  if (scheme.empty()) return false;
  const strx::StorageProvider* provider = strx::findStorageProvider(basq::String::fromUTF8(scheme));
  if (!provider || provider->local) throw CToolError("unknown storage scheme '" + scheme + "'", exitUsage);
  return true;
}

// A storage URL; one that carries a login is refused (a password on the
// command line is visible to every user). A cloud account's URL may name
// the account (dropbox://ACCOUNT@/app/FOLDER), never a password.
inline basq::CURI storageURL(const std::string& arg) {
  if (basq::CURI share = shareURL(arg); !share.isEmpty()) return share;
  basq::CURI url(basq::String::fromUTF8(arg));
  const strx::StorageProvider* provider = strx::findStorageProvider(url.getScheme());
  if (!provider || provider->local) throw CToolError("'" + arg + "' is no storage URL");
  if (provider->login == strx::StorageLogin::signIn) {
    if (url.hasUserAuthInfo())
      throw CToolError("the storage URL must not carry a password: sign in with strx_oauth " +
                       url.getScheme().toUTF8() + " CONTROL");
  } else if (!url.getUserName().isEmpty() || url.hasUserAuthInfo()) {
    throw CToolError("the storage URL must not carry a login: set STRX_STORAGE_USER and STRX_STORAGE_PASSWORD");
  }
  const basq::String problem = provider->checkFolderURL(*provider, url);
  if (!problem.isEmpty()) throw CToolError("the storage URL '" + arg + "' " + problem.toUTF8());
  return url;
}

// The login of a WebDAV storage or a share: STRX_STORAGE_USER and
// STRX_STORAGE_PASSWORD, else "storageUser=" and "storagePassword=" in
// strx-tools.ini; empty without a user. A share's port goes with it.
inline basq::CProps storageLogin(const basq::CURI& url) {
  const char* user = std::getenv("STRX_STORAGE_USER");
  const char* password = std::getenv("STRX_STORAGE_PASSWORD");
  basq::CProps login;
  if (user && *user) {
    login.set("user", basq::String::fromUTF8(user));
    login.set("password", basq::String::fromUTF8(password ? password : ""));
  } else if (const std::optional<std::string> fileUser = settingsValue("storageUser"); fileUser && !fileUser->empty()) {
    login.set("user", basq::String::fromUTF8(*fileUser));
    login.set("password", basq::String::fromUTF8(settingsValue("storagePassword").value_or(std::string())));
  }
  if (url.isNetworkFileURI() && url.getPort() != -1) login.set("port", basq::toString(url.getPort()));
  return login;
}

// The login holds for the whole server: the plan reaches the storage's
// parent folder too. A share's login is looked up under the share's root,
// which names no port.
inline basq::CURISelector storageLoginSelector(const basq::CURI& url) {
  basq::CURISelector selector;
  selector.addScheme(url.getScheme()).addHost(url.getHost());
  if (url.getPort() != -1 && !url.isNetworkFileURI()) selector.addPort(url.getPort());
  return selector;
}

// The logins of a control folder, holding the sign-in that url needs.
inline basq::P<basq::CFileSystemLoginManager> signInLogins(const basq::CURI& url,
                                                           const std::filesystem::path& control) {
  const std::string scheme = url.getScheme().toUTF8();
  if (!strx::isStorageSchemeEnabled(*strx::CAppConfig::get(), url.getScheme()))
    throw CToolError("the configuration does not enable " + scheme + " storages (" +
                     strx::storageSchemeEnableKey(url.getScheme()).toUTF8() + ")");
  if (control.empty())
    throw CToolError("a " + scheme + " storage needs the control folder that holds its sign-in (--logins CONTROL)");
  basq::P<basq::CFileSystemLoginManager> logins =
      strx::loadBackupLogins(strx::SecretsFolder(basq::fromHostPath(std::filesystem::absolute(control).string())));
  basq::CProps login;
  logins->getLoginInfo(url, login);
  if (login.isEmpty())
    throw CToolError("no sign-in for " + scheme + " in '" + control.string() + "': sign in with 'strx_oauth " + scheme +
                     " " + control.string() + "'");
  loadedSignIn() = {scheme, control.string()};
  return logins;
}

// The option that sends a WebDAV login over plain http all the same.
inline const char* httpLoginOption() { return "--allow-http-login"; }

// A login over http is readable on the way: refused unless the user asked
// for it, and then said once.
inline void checkLoginTransport(const basq::CURI& url, const basq::CProps& login, bool allowHttpLogin) {
  if (login.isEmpty() || !strx::loginTravelsInClear(url)) return;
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
  const basq::CProps login = storageLogin(url);
  checkLoginTransport(url, login, allowHttpLogin);
  if (!login.isEmpty()) logins->setLoginInfo(storageLoginSelector(url), login);
  files->setLoginManager(logins.get());
  return files;
}

// A remote storage through the storage file systems (its login as
// storageFileSystem finds it).
inline StoragePlace remoteStorage(const basq::CURI& url, const std::filesystem::path& control = std::filesystem::path(),
                                  bool allowHttpLogin = false) {
  const std::string shown =
      url.isNetworkFileURI() ? url.toFilePath().toString().toUTF8() : strx::shownStorageURL(url).toUTF8();
  return StoragePlace{storageFileSystem(url, control, allowHttpLogin), url, shown, false};
}

// ------------------------------------------------------------ main

// The environment variables of the programs that reach a storage; without
// WINSIM_ROOT they make a machine of their own in machineFolder (unless
// it is empty).
inline void storageEnvironment(CToolOptions& o, const std::string& machineFolder) {
  o.environment("STRX_PASSWORD", "The storage password (else \"password=\" in strx-tools.ini beside the program).")
      .environment("STRX_STORAGE_USER, STRX_STORAGE_PASSWORD",
                   "The login of a WebDAV storage or a network share (else \"storageUser=\" and "
                   "\"storagePassword=\" in strx-tools.ini); without it a share is tried as a guest.")
      .environment("WINSIM_ROOT", "The machine the program runs on" +
                                      (machineFolder.empty() ? std::string(".")
                                                             : "; without it the program makes one of its own in " +
                                                                   machineFolder + " whose drive C: is the host's \"/\"."));
}

// An error as the user reads it: "NAME: message" on stderr, and with
// --verbose the internal detail on the lines after it.
// " (the answer to METHOD URL)" for an error whose message leaves out the
// request a server failed, which its cause chain names; the URL without
// login or query. Empty when the message names it already.
inline std::string requestNamedIn(const basq::CError& e) {
  for (const basq::CError* c = &e; c; c = c->getCause().get()) {
    const basq::String method = c->getProps().get("httpMethod"), url = c->getProps().get("url");
    if (method.isEmpty() || url.isEmpty()) continue;
    basq::CURI uri(url);
    uri.setUserName(basq::String()).clearUserAuthInfo().setQuery(basq::String()).setFragment(basq::String());
    const std::string shown = uri.toString(true).toUTF8();
    if (e.getMessage().toUTF8().find(shown) != std::string::npos) return std::string();
    return " (the answer to " + method.toUTF8() + " " + shown + ")";
  }
  return std::string();
}

// Text as a terminal may be shown it: a control character (C0, DEL and the
// C1 ones in UTF-8), which a name may hold and which would steer the
// terminal, as "\xNN" ("\u00NN" for C1); everything else as it is.
inline std::string escapeControls(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const unsigned char c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += hex[c1 >> 4];
      out += hex[c1 & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline void printError(const char* name, const std::string& message, const std::string& detail) {
  progressLine().interrupt();
  std::fprintf(stderr, "%s: %s\n", name, escapeControls(message).c_str());
  if (verboseErrors() && !detail.empty() && detail != message)
    std::fprintf(stderr, "%s: detail: %s\n", name, escapeControls(detail).c_str());
}

// The one shape of every program's main: body reads the arguments and does
// the work, and its result is the exit code. A CToolError ends the program
// with its message and code, an engine error with its message and
// exitFailed, each as "NAME: text" on stderr (the detail with --verbose);
// a CToolExit with its code alone. holdsSecrets: the program holds a
// password or a login, so no core file or debugger may read it.
inline int runToolMain(const char* name, bool holdsSecrets, const std::function<int()>& body) {
  if (holdsSecrets) basq::CProcess::disableCoreDumps();
  try {
    const int code = body();
    progressLine().finish();
    return code;
  } catch (const CToolExit& e) {
    return e.code;
  } catch (const CToolError& e) {
    // The line keeps the figures the run stopped at.
    progressLine().finish();
    printError(name, e.what(), e.detail());
    return e.code();
  } catch (const basq::CError& e) {
    progressLine().finish();
    std::string said = storageLockLostMessage(e);
    if (said.empty()) said = indexDamageMessage(e);
    if (said.empty()) said = storageInUseMessage(e);
    if (said.empty()) said = storageLostMessage(e);
    if (said.empty()) said = e.getMessage().toUTF8() + requestNamedIn(e);
    printError(name, said.empty() ? errorDetail(e) : said, errorDetail(e));
    return exitFailed;
  } catch (const std::exception& e) {
    progressLine().finish();
    std::string said = storageLockLostMessage(e);
    if (said.empty()) said = indexDamageMessage(e);
    if (said.empty()) said = storageInUseMessage(e);
    printError(name, said.empty() ? e.what() : said, std::string());
    return exitFailed;
  }
}

}  // namespace strxtools
