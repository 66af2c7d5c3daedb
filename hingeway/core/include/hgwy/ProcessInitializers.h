#pragma once
// What an API process sets up once before its core works: the application
// folder with the configuration folder "settings" in it
// (AppConfigInitializer), and the base and user-interface libraries, the
// resource folder and the process's XML log (GlobalInitializer). Both live
// until the process ends; neither can be reset.

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/XMLLog.h"

namespace basq {
class CBasqInit;
}
namespace paneli {
class CPaneliInit;
}

namespace hgwy {

class AppConfigInitializer : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // The process's initialiser, made on first use: the application folder is
  // the first override given, else the first of the executable's folder and
  // its five ancestors that holds "settings" (none: std::runtime_error
  // "Unable to find app directory."); the configuration is then read from
  // its "settings". A non-empty override that differs from the folder in
  // use is a CError; an empty one changes nothing.
  static basq::P<AppConfigInitializer> ensureInitialized(const basq::String& overrideAppDir);

  const WindowsPath& getAppDir() const { return m_appDir; }

 private:
  explicit AppConfigInitializer(const WindowsPath& appDir) : m_appDir(appDir) {}
  static AppConfigInitializer* create();

  const WindowsPath m_appDir;
};

class GlobalInitializer : public basq::CBase {
 public:
  // Stores the three settings (read when the log is made, at the first log
  // record of the process) and makes the initialiser on the first call.
  // An empty log folder is the user's application-state folder; an empty
  // version the configuration's.
  static basq::P<GlobalInitializer> ensureInitialized(const basq::String& logFileSuffix, const basq::String& logFolder,
                                                      const basq::String& versionOverride);
  ~GlobalInitializer() override;

  // The log of the process from the settings: "log" + suffix + ".xml" in
  // the log folder, "log" + suffix + "_2.xml" when that is locked by another
  // process, then a random name; a third locked file is a CLockFileError.
  static basq::P<basq::CXMLLog> createXmlLog();

 private:
  GlobalInitializer();
  basq::P<basq::CBasqInit> m_basq;
  basq::P<paneli::CPaneliInit> m_paneli;
};

}  // namespace hgwy
