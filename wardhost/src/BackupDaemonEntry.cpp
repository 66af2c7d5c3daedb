/*
 * Turns the command line into a running backup daemon, or into the installation and removal of
 * one. Log records first go to a pre-init file in the machine's log folder, and move to a file
 * chosen by control folder and command once the command line is parsed. The crash and variant
 * options are members that travel twice: an install writes them into the daemon's parameters, and
 * the daemon started with these reads them back and hands the crash settings to the daemon object.
 * The log path is shared between the entry and the log factory under a mutex.
 */
#include "wdhl/BackupDaemonEntry.h"

#include <sys/stat.h>

#include <mutex>

#include "basq/Crash.h"
#include "basq/Files.h"
#include "basq/FileSystem.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemAccountManager.h"
#include "basq/XMLLog.h"
#include "paneli/WXString.h"
#include "strx/AppConfig.h"
#include "strx/DaemonInfo.h"
#include "strx/DefaultFolders.h"
#include "strx/WindowsFileSystemAccessManager.h"
#include "wdhl/BackupDaemon.h"
#include "win/MachineRoot.h"

namespace wdhl {

namespace {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// The file the next global log writes to.
std::mutex g_logPathMutex;
WindowsPath g_logFilePath;

basq::P<basq::CXMLLog> createDaemonLog();

void setLogFilePath(const WindowsPath& path) {
  {
    // The lock ends with this block. createDaemonLog takes the same mutex, which one thread must
    // not lock twice, so a log made during the calls below would hang if it were still held.
    std::lock_guard<std::mutex> lock(g_logPathMutex);
    g_logFilePath = path;
  }
  // The next record makes the log anew, in the new place (closing the
  // global log drops its factory too).
  basq::CXMLLog::closeGlobal();
  basq::CXMLLog::setGlobalCreateFunc(&createDaemonLog);
}

// The machine's own log folder: a process started in someone else's
// folder must not write there.
WindowsPath machineLogFolder() { return basq::fromHostPath(win::machineRootFile("logs")); }

basq::P<basq::CXMLLog> createDaemonLog() {
  WindowsPath path;
  {
    // Only the copy is made under the lock; the folder and file work below runs without it.
    std::lock_guard<std::mutex> lock(g_logPathMutex);
    path = g_logFilePath;
  }
  // The logs may name plans, folders and accounts: the service's alone.
  if (!path.getParent().isEmpty()) basq::ensureFolderExists(path.getParent(), 0700);
  basq::P<strx::CAppConfig> config = strx::CAppConfig::get();
  basq::P<basq::CXMLLog::CDefaultSessionHeaderFactory> header(new basq::CXMLLog::CDefaultSessionHeaderFactory(
      config->getProductID() + "-backupDaemon", config->getVersion(), basq::String()));
  // The service's log is kept to 2 MiB, as the service plug-in makes it.
  return new basq::CXMLLog(path.toString(), header.get(), basq::CXMLLog::kLockFile, 2 * 1024 * 1024,
                           basq::CXMLLog::kAppend, basq::CXMLLog::kKeepPrevious);
}

// An option that was not given leaves value untouched, so the result is then an empty string.
basq::String optionText(wxCmdLineParser& parser, const char* name) {
  wxString value;
  parser.Found(name, &value);
  return paneli::fromWX(value);
}

}  // namespace

// The control folder is not known until the command line is parsed, so records up to then, such as
// those about a bad command line, go to this file.
void CBackupDaemonEntry::init() {
  snlx::CDaemonEntry::init();
  setLogFilePath(machineLogFolder() << "daemonPreInitLog.xml");
}

void CBackupDaemonEntry::addCommandLineOptions(wxCmdLineParser& parser) {
  snlx::CDaemonEntry::addCommandLineOptions(parser);
  parser.AddOption("x", "crashAfterMillis",
                   helpText({"Number of milliseconds after which the daemon should crash.", "Commands: install"}, 32),
                   wxCMD_LINE_VAL_NUMBER);
  parser.AddOption("m", "crashInMainThread",
                   helpText({"0 or 1. Specifies if the crash (see crashAfterMillis) should occur in the main thread.",
                             "Commands: install"},
                            32),
                   wxCMD_LINE_VAL_NUMBER);
  parser.AddOption("n", "configVariant", helpText({"Configuration variant.", "Commands: install"}, 32));
}

// Found leaves value alone when the option is absent, so the members keep their defaults: -1 for
// no crash, the extra thread, and no variant.
void CBackupDaemonEntry::handleCommandParams(wxCmdLineParser& parser) {
  snlx::CDaemonEntry::handleCommandParams(parser);
  long value = 0;
  if (parser.Found("crashAfterMillis", &value)) m_crashAfterMillis = int(value);
  // Every number but 0 selects the main thread.
  if (parser.Found("crashInMainThread", &value)) m_crashInMainThread = value != 0;
  if (parser.Found("configVariant")) {
    m_configVariant = optionText(parser, "configVariant");
    strx::CAppConfig::setDefaultConfigVariant(m_configVariant);
  }
}

void CBackupDaemonEntry::onCommandLineParsed() {
  snlx::CDaemonEntry::onCommandLineParsed();
  const WindowsPath controlFolder = getControlFolder();
  // Without a control folder (a control command) the machine's log folder.
  setLogFilePath(strx::getBackupDaemonLogFilePath(controlFolder.isEmpty() ? machineLogFolder() : controlFolder,
                                                  getCommand()));
  basq::logInfo("Installing global crash handler (writing crash files to '" + controlFolder.toString() + "').");
  // An absolute path still names the same folder if the working folder changes before a crash.
  const WindowsPath crashFolder =
      (controlFolder.isEmpty() ? machineLogFolder() : controlFolder << ".").toAbsolute();
  WindowsPath logFile;
  {
    // Read back from the shared path, so that the crash handler is given the same file the log was
    // just pointed at.
    std::lock_guard<std::mutex> lock(g_logPathMutex);
    logFile = g_logFilePath;
  }
  basq::P<basq::CCrashHandler> handler(new basq::CCrashHandler(basq::String(basq::toHostPath(crashFolder)),
                                                               "backupDaemon", logFile.toString(), false));
  basq::CCrashManager::get().setGlobalHandler(handler.get());
  basq::logInfo("Global crash handler installed.");
}

// Adds only what differs from the defaults, so a plain install gets no extra options. A delay of 0
// is not the default: it is passed on as --crashAfterMillis=0 and makes the crash due as soon as
// the daemon runs.
basq::P<snlx::CDaemonInfo> CBackupDaemonEntry::createDaemonInfo() {
  basq::P<snlx::CDaemonInfo> info = strx::makeBackupDaemonInfo(getExePath());
  if (m_crashAfterMillis != -1) info->getParams().add("--crashAfterMillis=" + basq::toString(int64_t(m_crashAfterMillis)));
  if (m_crashInMainThread) info->getParams().add("--crashInMainThread=1");
  if (!m_configVariant.isEmpty()) info->getParams().add("--configVariant=" + m_configVariant);
  return info;
}

// For C:\App\bin\x64\d.exe the first candidate is C:\App\bin; without a certs folder there, the
// result is C:\App. That second folder is returned without a look for certs in it.
CBackupDaemonEntry::WindowsPath CBackupDaemonEntry::appBaseFolderOf(const WindowsPath& exePath) {
  const WindowsPath base = exePath.getParent().getParent();
  return basq::folderExists(base << "certs") ? base : base.getParent();
}

basq::P<snlx::CDaemon> CBackupDaemonEntry::createDaemon(const basq::String& daemonID,
                                                        const WindowsPath& controlFolder) {
  // The service holds plan passwords and storage logins: no core file or
  // debugger may read them.
  basq::CProcess::disableCoreDumps();
  basq::P<strx::CAppConfig> config = strx::CAppConfig::get();
  return new CBackupDaemon(daemonID, controlFolder, config->getIDForPaths(), config->getProductID(),
                           config->getEdition(), config->getVersion(), config->getBackupAPIURL(),
                           config->getIPCAppID(), appBaseFolderOf(getExePath()), m_crashAfterMillis,
                           m_crashInMainThread);
}

bool CBackupDaemonEntry::isOwnProfileFolderName(const basq::String& name, const basq::String& daemonID) {
  // With an empty ID the account name would shrink to its underscores, and folders that belong to
  // nobody's service could match.
  if (daemonID.isEmpty()) return false;
  // For the ID Svc the name is _Svc_, compared without regard to case. _Svc_.HOST matches by its
  // first six characters, _Svc_x lacks the dot, and _Svc_. fails the length test because nothing
  // follows the dot.
  const basq::String own = snlx::CDaemonController::getWindowsSpecialDaemonUserName(daemonID);
  // Windows names a second profile of an account "<name>.<machine>".
  return name.compareNoCase(own) == 0 ||
         (name.length() > own.length() + 1 && name.left(own.length() + 1).compareNoCase(own + ".") == 0);
}

// The order matters: the SID is looked up while the account still exists, the base class then
// uninstalls, and only afterwards are permissions and profile folders cleaned up. An exception
// from the base uninstall leaves the method before either clean-up.
void CBackupDaemonEntry::doUninstall() {
  const basq::String daemonID = getDaemonID();
  basq::String sid;
  if (getController()->isInstalled()) {
    try {
      sid = basq::CSystemAccountManager::get().getAccountSID(
          snlx::CDaemonController::getWindowsSpecialDaemonUserName(daemonID));
    } catch (const basq::CError& e) {
      // The uninstall goes on without the SID; sid stays empty and the permission step below is
      // skipped.
      basq::logError(e, "Unable to obtain SID of daemon user for uninstallation.", basq::String());
    }
  }
  snlx::CDaemonEntry::doUninstall();
  if (!sid.isEmpty()) {
    basq::logInfo("Undoing permission modifications for daemon user (SID: '" + sid + "').");
    try {
      strx::CWindowsFileSystemAccessManager(strx::CWindowsFileSystemAccessManager::getDefaultRegKeyPath())
          .undoChangesForUser(sid);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error while undoing permission modifications. Ignoring.", basq::String());
    }
  }
  try {
    // 519 characters, as the profile clean-up asks for the profiles folder.
    char16_t buffer[519];
    // The size goes in as the buffer's capacity in characters, so it must match the array above.
    win::DWORD size = 519;
    // Returning is enough here, since the profile clean-up is the last step.
    if (!win::GetProfilesDirectoryW(buffer, &size) || buffer[0] == 0 || daemonID.isEmpty()) return;
    const WindowsPath profiles = basq::fromHostPath(basq::String(buffer).toUTF8());
    if (profiles.isEmpty()) return;
    basq::P<basq::CFileSystemIterator> it(new basq::CFileSystemIterator(profiles));
    while (it->next()) {
      if (!isOwnProfileFolderName(it->getName(), daemonID)) continue;
      const WindowsPath folder = it->getPath();
      struct stat st {};
      // Never through a link: only a folder of its own is the profile.
      if (::lstat(basq::toHostPath(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      basq::logInfo("Trying to delete old daemon profile directory: '" + folder.toString() + "'...");
      basq::unlinkFolder(folder);
      basq::logInfo("Successfully deleted old profile directory.");
    }
  } catch (const basq::CError& e) {
    // One catch covers the whole loop: the first folder that cannot be removed ends the clean-up,
    // but the uninstall itself still counts as done.
    basq::logError(e, "Error while trying to clean up old daemon profile directories.", basq::String());
  }
}

}  // namespace wdhl

// C linkage keeps the name unmangled, and the default visibility exports it even from a library
// built with hidden symbols.
extern "C" __attribute__((visibility("default"))) gthm::IDaemonEntry* createDaemonEntry() {
  wdhl::CBackupDaemonEntry* entry = new wdhl::CBackupDaemonEntry();
  entry->addRef();  // the host's, given back with dispose
  return entry;
}
