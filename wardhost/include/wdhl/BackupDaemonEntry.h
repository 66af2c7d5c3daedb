#pragma once
// The backup service's entry: the crash test and configuration variant
// options, the service's log files and crash handler, its identity for
// installation, the clean-up of an uninstall, and the daemon.

#include "basq/Path.h"
#include "snlx/DaemonEntry.h"

namespace wdhl {

class CBackupDaemonEntry : public snlx::CDaemonEntry {
 protected:
  void init() override;
  basq::String describeProgram() const override {
    return "The backup service: runs it in the console or as a daemon, or installs, uninstalls, starts and stops it.";
  }
  basq::P<snlx::CDaemonInfo> createDaemonInfo() override;
  basq::P<snlx::CDaemon> createDaemon(const basq::String& daemonID, const WindowsPath& controlFolder) override;
  void addCommandLineOptions(wxCmdLineParser& parser) override;
  void handleCommandParams(wxCmdLineParser& parser) override;
  void onCommandLineParsed() override;
  void doUninstall() override;

 public:
  // The profile folders the uninstall removes: the special account's own
  // ("_ID_", or it followed by "." and more), never through a link.
  static bool isOwnProfileFolderName(const basq::String& name, const basq::String& daemonID);
  // The product folder of the program: the folder above its folder, or the
  // one above that when it has no "certs" folder.
  static WindowsPath appBaseFolderOf(const WindowsPath& exePath);

 private:
  int m_crashAfterMillis = -1;
  bool m_crashInMainThread = false;
  basq::String m_configVariant;
};

}  // namespace wdhl

extern "C" gthm::IDaemonEntry* createDaemonEntry();
