#pragma once
// One command of a service program: parses the command line, then installs,
// uninstalls, starts or stops the service through the controller, or runs
// the daemon in this process through a daemon manager, as a console program
// ("run") or as the service itself ("daemon"). The plug-in derives from it
// and fills in the hooks; the outside host drives it through
// gthm::IDaemonEntry.
//
// Exit codes of entry: 0 done, -1 the command line was refused, the parser's
// (positive) result for a syntax error, 2 for an exception.

#include <wx/cmdline.h>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "basq/SystemSignal.h"
#include "gthm/DaemonEntry.h"
#include "snlx/Daemon.h"
#include "snlx/DaemonController.h"
#include "snlx/DaemonInfo.h"
#include "snlx/DaemonManager.h"

namespace snlx {

class CDaemonEntry : public basq::CBase, public virtual gthm::IDaemonEntry {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // Passes system signals (termination) to the manager of the moment, and
  // one that came before the manager when it is set.
  class CSignalHandler : public basq::CBase, public virtual basq::ISystemSignalHandler {
   public:
    void handleSystemSignal(basq::SysSignal signal) override;
    void setDaemonManager(CDaemonManager* manager);

   private:
    basq::CMutex m_mutex;
    bool m_stopRequested GUARDED_BY(m_mutex) = false;
    basq::P<CDaemonManager> m_daemonManager GUARDED_BY(m_mutex);
  };

  CDaemonEntry() = default;
  ~CDaemonEntry() override;

  // gthm::IDaemonEntry
  int entry(int argc, char** argv) override;
  void dispose() override;
  void signalStop() override;
  void _setWinServiceStatusHandle(win::SERVICE_STATUS_HANDLE handle) override;

  basq::String getCommand() const { return m_command; }
  WindowsPath getControlFolder() const { return m_controlFolder; }
  basq::String getDaemonID() const { return m_daemonID; }

  // The arguments as a log line: each in double quotes, a null one as NULL,
  // the value of the runas password masked.
  static basq::String describeArguments(int argc, char** argv);

 protected:
  virtual void init() {}
  // What the program is, in one sentence, for its --help.
  virtual basq::String describeProgram() const { return "Runs a service, or installs, starts and stops it."; }
  virtual basq::P<CDaemonInfo> createDaemonInfo() = 0;
  virtual basq::P<CDaemon> createDaemon(const basq::String& daemonID, const WindowsPath& controlFolder) = 0;
  virtual void addCommandLineOptions(wxCmdLineParser& parser);
  virtual bool verifyCommandParams(const basq::String& command, wxCmdLineParser& parser);
  virtual void handleCommandParams(wxCmdLineParser& parser);
  virtual void onCommandLineParsed() {}
  virtual void doCommand(const basq::String& command);
  virtual void doInstall();
  virtual void doUninstall();
  virtual void doStart();
  virtual void doStop();
  virtual void doRun();
  virtual void doDaemon() { doRun(); }

  void createDaemonManager();
  void destroyDaemonManager();
  basq::P<CDaemonManager> getDaemonManager();
  void setDaemonManager(CDaemonManager* manager);

  const basq::P<CDaemonInfo>& getDaemonInfo() const { return m_daemonInfo; }
  const basq::P<CDaemonController>& getController() const { return m_controller; }
  const WindowsPath& getExePath() const { return m_exePath; }

  // A help text of lines joined by line feeds, every line after the first
  // indented.
  static wxString helpText(std::initializer_list<const char*> lines, int indent);

 private:
  int runEntry(int argc, char** argv);

  basq::CMutex m_mutex;
  win::SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  bool m_stopRequested GUARDED_BY(m_mutex) = false;
  basq::P<CSignalHandler> m_signalHandler;
  basq::P<CDaemonInfo> m_daemonInfo;
  WindowsPath m_controlFolder;
  WindowsPath m_exePath;
  basq::P<CDaemonController> m_controller;
  basq::P<CDaemonManager> m_daemonManager GUARDED_BY(m_mutex);
  // 60 s without --timeout, though the option's help text says 30: scripts rely on both.
  int m_timeoutMillis = 60000;
  basq::String m_idOption, m_daemonID, m_command, m_runAs, m_runAsPassword, m_transientFolderAppID,
      m_transientFolderGroup;
};

}  // namespace snlx
