/*
 * Sets up the state that a process needs once: the app directory with its settings folder, the
 * basq and paneli libraries, and the XML log. Both ensureInitialized functions put their texts
 * into one shared, locked record and then ask a global slot for the object; the slot's creation
 * callbacks take no arguments, so they read the texts back from that record. GlobalInitializer's
 * constructor brings up AppConfigInitializer itself, so an app directory override has to arrive
 * before that.
 */
#include "hgwy/ProcessInitializers.h"

#include <mutex>
#include <stdexcept>

#include "basq/BasqInit.h"
#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "basq/Process.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/SystemPaths.h"
#include "paneli/PaneliInit.h"
#include "paneli/ResourceBaseFolder.h"
#include "strx/AppConfig.h"

namespace hgwy {

using basq::P;
using basq::String;
using WindowsPath = AppConfigInitializer::WindowsPath;

namespace {

// The texts the two initialisers and the log read; set by whoever comes
// first, the log settings again by every GlobalInitializer call.
struct ProcessSettings {
  std::mutex mutex;
  // Empty means that the directory is searched for above the executable.
  String appDirOverride;
  String logFileSuffix;
  String logFolder;
  String versionOverride;
};

// The function-local static is built on the first call, and C++ runs that construction once even
// when several threads arrive together.
ProcessSettings& settings() {
  static basq::TSafeGlobal<ProcessSettings> slot;
  return slot.get();
}

// Returns a copy made under the lock. Two calls lock separately, so a GlobalInitializer call
// between them can change what the second one reads.
String settingOf(String ProcessSettings::*member) {
  ProcessSettings& s = settings();
  std::lock_guard lock(s.mutex);
  return s.*member;
}

basq::CSafeGlobalSlot g_configInitializer;
basq::CSafeGlobalSlot g_globalInitializer;

// The slot stores a void*, so T must be exactly the type its creation callback returned.
template <class T>
void releaseSlot(void* p) {
  static_cast<T*>(p)->release();
}

// Tests the executable's own folder first, then up to five folders above it, for one containing
// "settings". For /opt/app/bin/tool with /opt/app/settings, the second test succeeds and /opt/app
// is returned.
WindowsPath findAppDirAboveExecutable() {
  const std::string host = basq::CProcess::getOwnExecutablePath().toUTF8();
  WindowsPath exe = basq::fromHostPath(host);
  if (exe.isEmpty()) exe = WindowsPath(String(host), true);
  WindowsPath folder = exe.getParent();
  for (int tested = 0; tested < 6 && !folder.isEmpty(); ++tested) {
    if (basq::folderExists(folder << "settings")) return folder;
    const WindowsPath parent = folder.getParent();
    // A root may be its own parent; without this stop the same folder would be tested again.
    if (parent.toString() == folder.toString()) break;
    folder = parent;
  }
  throw std::runtime_error("Unable to find app directory.");
}

}  // namespace

AppConfigInitializer* AppConfigInitializer::create() {
  const String override = settingOf(&ProcessSettings::appDirOverride);
  const WindowsPath appDir = override.isEmpty() ? findAppDirAboveExecutable() : WindowsPath(override, true);
  strx::CAppConfig::setDefaultConfigFolder(appDir << "settings");
  AppConfigInitializer* made = new AppConfigInitializer(appDir);
  made->addRef();  // the slot's hold, dropped at teardown
  return made;
}

P<AppConfigInitializer> AppConfigInitializer::ensureInitialized(const String& overrideAppDir) {
  if (!overrideAppDir.isEmpty()) {
    ProcessSettings& s = settings();
    std::lock_guard lock(s.mutex);
    s.appDirOverride = overrideAppDir;
  }
  // The override is stored before this call because create() reads it from the settings. If the
  // object already exists, create() does not run and the check below compares the directories.
  P<AppConfigInitializer> initializer = g_configInitializer.use<AppConfigInitializer>(
      []() -> void* { return create(); }, &releaseSlot<AppConfigInitializer>);
  if (!overrideAppDir.isEmpty() &&
      WindowsPath(overrideAppDir, true).toString() != initializer->getAppDir().toString())
    throw basq::CError(
        "AppConfigInitializer::ensureInitialized was called with overrideAppDir, but AppConfigInitializer was "
        "already initialized with another app dir",
        String(), -1);
  return initializer;
}

GlobalInitializer::GlobalInitializer() {
  basq::CXMLLog::setGlobalCreateFunc([] { return createXmlLog(); });
  m_basq = new basq::CBasqInit();
  m_paneli = new paneli::CPaneliInit(true);
  paneli::setResourceBaseFolder(AppConfigInitializer::ensureInitialized(String())->getAppDir()
                                                  << "res");
}

GlobalInitializer::~GlobalInitializer() = default;

P<GlobalInitializer> GlobalInitializer::ensureInitialized(const String& logFileSuffix, const String& logFolder,
                                                          const String& versionOverride) {
  {
    // The lock must end before use(): the constructor can reach settingOf, which takes this same
    // non-recursive mutex and would deadlock.
    ProcessSettings& s = settings();
    std::lock_guard lock(s.mutex);
    s.logFileSuffix = logFileSuffix;
    s.logFolder = logFolder;
    s.versionOverride = versionOverride;
  }
  return g_globalInitializer.use<GlobalInitializer>(
      []() -> void* {
        GlobalInitializer* made = new GlobalInitializer();
        made->addRef();
        return made;
      },
      &releaseSlot<GlobalInitializer>);
}

P<basq::CXMLLog> GlobalInitializer::createXmlLog() {
  String idForPaths, productID, edition, version = settingOf(&ProcessSettings::versionOverride);
  try {
    P<strx::CAppConfig> config = strx::CAppConfig::get();
    idForPaths = config->getIDForPaths();
    productID = config->getProductID();
    edition = config->getEdition();
    if (version.isEmpty()) version = config->getVersion();
  } catch (const std::exception&) {
    // An unreadable configuration does not stop logging; the folder is then derived from this
    // fixed id.
    idForPaths = "backup";
  }
  String folder = settingOf(&ProcessSettings::logFolder);
  if (folder.isEmpty()) folder = basq::CSystemPaths(idForPaths).getUserAppStateFolder(true).toString();
  const String suffix = settingOf(&ProcessSettings::logFileSuffix);
  // With suffix "-svc" the names tried are log-svc.xml, log-svc_2.xml and log-svc_ plus a random
  // number. A lock error on the third try is passed on; other errors leave at once.
  for (int attempt = 0;; ++attempt) {
    String part;
    if (attempt == 1) {
      part = "_2";
    } else if (attempt == 2) {
      basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
      part = "_" + basq::toString(basq::CMTRand::getGlobal().rand63());
    }
    // The folder may come in the host's form (toAPIPath gives that).
    const String name = "log" + suffix + part + ".xml";
    const String path = folder.startsWith(u"/") ? folder + "/" + name : (WindowsPath(folder, true) << name).toString();
    P<basq::CXMLLog::ISessionHeaderFactory> header(
        new basq::CXMLLog::CDefaultSessionHeaderFactory(productID, version, edition));
    try {
      // A log file of at most 10 MiB: the log of a long life never fills the disk.
      return new basq::CXMLLog(path, header.get(), basq::CXMLLog::kLockFile, 10 * 1024 * 1024, basq::CXMLLog::kAppend,
                               basq::CXMLLog::kKeepPrevious, nullptr);
    } catch (const basq::CLockFileError&) {
      if (attempt == 2) throw;
    }
  }
}

}  // namespace hgwy
