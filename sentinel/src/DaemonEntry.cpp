#include "snlx/DaemonEntry.h"

#include <sys/stat.h>

#include <string>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/INIContent.h"
#include "basq/Log.h"
#include "basq/XMLLog.h"
#include "paneli/PaneliInit.h"
#include "paneli/WXString.h"

namespace snlx {

namespace {

// The control folder holds the service's logs, crash files and PID file:
// the service's own.
constexpr int kControlFolderMode = 0700;

basq::String optionText(wxCmdLineParser& parser, const char* name) {
  wxString value;
  parser.Found(name, &value);
  return paneli::fromWX(value);
}

// True when the command line asks for the help.
bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") return true;
  return false;
}

void printCommandList() {
  basq::printLine(
      "\nCOMMAND can be either of the following:\n"
      "    run       run in normal console mode\n"
      "    daemon    run in daemon mode\n"
      "    install   install the daemon\n"
      "    uninstall uninstall the daemon\n"
      "    start     starts the daemon (if it is not already running)\n"
      "    stop      stops the daemon\n");
}

}  // namespace

void CDaemonEntry::CSignalHandler::handleSystemSignal(basq::SysSignal) {
  basq::CMutexLock lock(m_mutex);
  m_stopRequested = true;
  if (m_daemonManager) m_daemonManager->signalStop();
}

void CDaemonEntry::CSignalHandler::setDaemonManager(CDaemonManager* manager) {
  basq::CMutexLock lock(m_mutex);
  m_daemonManager = manager;
  if (m_stopRequested && m_daemonManager) m_daemonManager->signalStop();
}

CDaemonEntry::~CDaemonEntry() {
  try {
    if (m_signalHandler) basq::CSystemSignalReceiver::get().setHandler(basq::sysSignalTerminate, nullptr);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("snlx::CDaemonEntry::~CDaemonEntry");
  }
}

void CDaemonEntry::dispose() { release(); }

void CDaemonEntry::signalStop() {
  basq::CMutexLock lock(m_mutex);
  m_stopRequested = true;
  if (m_daemonManager) m_daemonManager->signalStop();
}

void CDaemonEntry::_setWinServiceStatusHandle(win::SERVICE_STATUS_HANDLE handle) { m_statusHandle = handle; }

wxString CDaemonEntry::helpText(std::initializer_list<const char*> lines, int indent) {
  std::string out;
  for (const char* line : lines) {
    if (!out.empty()) out += "\n" + std::string(size_t(indent), ' ');
    out += line;
  }
  return wxString::FromUTF8(out);
}

basq::String CDaemonEntry::describeArguments(int argc, char** argv) {
  static const std::string kLong = "--runas-password", kShort = "-p";
  std::string out;
  bool maskNext = false;
  for (int i = 0; i < argc; ++i) {
    if (i) out += ", ";
    if (!argv[i]) {
      out += "NULL";
      maskNext = false;
      continue;
    }
    std::string a = argv[i];
    if (maskNext) {
      a = "***";
      maskNext = false;
    } else if (a == kLong || a == kShort) {
      maskNext = true;
    } else if (a.rfind(kLong + "=", 0) == 0) {
      a = kLong + "=***";
    } else if (a.rfind(kShort, 0) == 0 && a.rfind("--", 0) != 0) {
      // "-pVALUE" and "-p=VALUE"
      a = a.size() > 2 && a[2] == '=' ? kShort + "=***" : kShort + "***";
    }
    out += "\"" + a + "\"";
  }
  return basq::String::fromUTF8(out);
}

void CDaemonEntry::addCommandLineOptions(wxCmdLineParser& parser) {
  parser.AddOption("c", "controlFolder",
                   helpText({"Path of the daemon's control folder", "Commands: install, run"}, 32));
  parser.AddOption("i", "id",
                   helpText({"ID of the daemon. For install this is the ID ", "the daemon will be installed as.",
                             "For the other commands it is the ID of", "the daemon to control.",
                             "If this is not specified then", "the daemon's default ID will be used.",
                             "Commands: install, start, stop"},
                            32));
  parser.AddOption("t", "timeout",
                   helpText({"Timeout for the command to finish (in seconds).", "Default: 30",
                             "Commands: install, uninstall, start, stop"},
                            33),
                   wxCMD_LINE_VAL_NUMBER);
  const std::string i33(33, ' '), i35(35, ' ');
  parser.AddOption("r", "runas",
                   wxString::FromUTF8("Specifies the user account name that the daemon\n" + i33 + "should run under.\n" +
                                      i33 + "Windows Default: depends on the daemon. If it\n" + i35 +
                                      "requires network access AND admin access then\n" + i35 +
                                      "a new user account is created. Otherwise it runs\n" + i35 +
                                      "in the LocalSystem or NetworkService account\n" + i33 + "Unix Default: root\n" +
                                      i33 + "Commands: install"));
  parser.AddOption("p", "runas-password",
                   wxString::FromUTF8("Specifies the password for the user account\n" + i33 +
                                      "name that the daemon should run under.\n" + i33 + "ONLY needed on Windows!!\n" +
                                      i33 + "Default: <empty>\n" + i33 + "Commands: install"));
  parser.AddOption("s", "transientFolderAppID",
                   helpText({"Specifies the app id to be used when", "generating the transient folder path that",
                             "is created each time the daemon is run.", "Only has an effect on Linux.",
                             "Default: <empty> (do not create transient folder)", "Commands: install"},
                            33));
  parser.AddOption("g", "transientFolderGroup",
                   helpText({"Specifies the group that should", "be assigned to the transient folder.",
                             "Default: root", "Commands: install"},
                            33));
}

bool CDaemonEntry::verifyCommandParams(const basq::String& command, wxCmdLineParser& parser) {
  if (command == "install" && !parser.Found("controlFolder")) {
    basq::logError("Bad commandline: controlFolder option not specified.");
    basq::printLine("\n\nError: controlFolder option needed.\n\n");
    return false;
  }
  return true;
}

void CDaemonEntry::handleCommandParams(wxCmdLineParser& parser) {
  if (parser.Found("controlFolder")) m_controlFolder = WindowsPath(optionText(parser, "controlFolder"));
  long seconds = 0;
  if (parser.Found("timeout", &seconds)) m_timeoutMillis = int(seconds * 1000);
  if (parser.Found("id")) m_idOption = optionText(parser, "id");
  if (parser.Found("runas")) m_runAs = optionText(parser, "runas");
  if (parser.Found("runas-password")) m_runAsPassword = optionText(parser, "runas-password");
  if (parser.Found("transientFolderAppID")) m_transientFolderAppID = optionText(parser, "transientFolderAppID");
  if (parser.Found("transientFolderGroup")) m_transientFolderGroup = optionText(parser, "transientFolderGroup");
}

int CDaemonEntry::entry(int argc, char** argv) {
  try {
    paneli::CPaneliInit init(true);
    basq::CXMLLog::CGlobalLogCloser logCloser;
    try {
      return runEntry(argc, argv);
    } catch (const std::exception& e) {
      basq::logError(e, "exception in entry function", "CDaemonEntry::entry");
      throw;
    }
  } catch (const std::exception& e) {
    basq::printLine(basq::String("\n\nFATAL ERROR: ") + basq::String::fromUTF8(e.what()) + "\n\n");
    return 2;
  }
}

int CDaemonEntry::runEntry(int argc, char** argv) {
  init();
  m_signalHandler = new CSignalHandler();
  basq::CSystemSignalReceiver::get().setHandler(basq::sysSignalTerminate, m_signalHandler.get());

  wxCmdLineParser parser(argc, argv);
  parser.SetSwitchChars("-");
  parser.AddParam("COMMAND", wxCMD_LINE_VAL_STRING);
  addCommandLineOptions(parser);
  parser.AddSwitch("h", "help", "This help.");
  if (asksForHelp(argc, argv)) {
    // A help, not an error: on stdout, before anything is opened.
    basq::printLine(describeProgram() + "\n\n" + paneli::fromWX(parser.GetUsageString()));
    printCommandList();
    basq::printLine(
        "Environment:\n    WINSIM_ROOT  the machine the service runs on\n\n"
        "Exit codes:\n    0       the command was done\n    1, 255  the command line was wrong (its usage on stderr)\n"
        "    2       the command failed (the reason on stdout and in the control folder's log)");
    return 0;
  }
  int result = parser.Parse(true);
  if (result == 0) {
    m_command = paneli::fromWX(parser.GetParam(0));
    if (!verifyCommandParams(m_command, parser)) {
      parser.Usage();
      result = -1;
    }
  }
  if (result != 0) {
    basq::logError("Bad commandline (parseResult: " + basq::toString(int64_t(result)) +
                   "; args: " + describeArguments(argc, argv) + ").");
    printCommandList();
    return result;
  }
  // A program started by a host path names itself by that path; the
  // drive map gives it its Windows form.
  const std::string self = argc > 0 && argv[0] ? argv[0] : "";
  m_exePath = !self.empty() && self[0] == '/' ? basq::fromHostPath(self).toAbsolute()
                                               : WindowsPath(basq::String::fromUTF8(self)).toAbsolute();
  handleCommandParams(parser);
  if (!m_controlFolder.isEmpty()) basq::ensureFolderExists(m_controlFolder, kControlFolderMode);
  onCommandLineParsed();
  m_daemonInfo = createDaemonInfo();
  m_daemonID = m_idOption.isEmpty() ? m_daemonInfo->getDefaultID() : m_idOption;
  m_controller = new CDaemonController(m_daemonID, m_controlFolder);
  basq::logInfo("Performing command '" + m_command + "', controlFolder='" + m_controlFolder.toString() +
                "', exePath='" + m_exePath.toString() + "'.");
  doCommand(m_command);
  basq::logInfo("Finished command. Returning exit code 0.");
  return 0;
}

void CDaemonEntry::doCommand(const basq::String& command) {
  if (command == "install")
    doInstall();
  else if (command == "uninstall")
    doUninstall();
  else if (command == "start")
    doStart();
  else if (command == "stop")
    doStop();
  else if (command == "daemon")
    doDaemon();
  else if (command == "run")
    doRun();
  else
    throw basq::CError("Unknown command: " + command, basq::String(), -1, basq::CProps());
}

void CDaemonEntry::doInstall() {
  CDaemonController::install(*m_daemonInfo, m_daemonID, m_controlFolder, m_runAs, m_runAsPassword,
                             m_transientFolderAppID, m_transientFolderGroup);
  if (!m_controller->waitInstalled(m_timeoutMillis)) {
    basq::logError("Timeout while waiting for daemon '" + m_daemonID + "' installation to finish.");
    throw basq::CError("Timeout while waiting for daemon installation to finish.", basq::String(), -1,
                       basq::CProps());
  }
  basq::logInfo("waitInstalled returned true. Daemon '" + m_daemonID + "' successfully installed.");
}

void CDaemonEntry::doUninstall() {
  m_controller->uninstall();
  if (!m_controller->waitUninstalled(m_timeoutMillis)) {
    basq::logError("Timeout while waiting for daemon '" + m_daemonID + "' uninstallation to finish.");
    throw basq::CError("Timeout while waiting for daemon uninstallation to finish.", basq::String(), -1,
                       basq::CProps());
  }
  basq::logInfo("waitUninstalled returned true. Daemon successfully uninstalled.");
}

void CDaemonEntry::doStart() { m_controller->start(); }

void CDaemonEntry::doStop() {
  m_controller->stop();
  if (!m_controller->waitStopped(m_timeoutMillis)) {
    basq::logError("Timeout while waiting for daemon '" + m_daemonID + "' to stop.");
    throw basq::CError("Timeout while waiting for daemon to stop.", basq::String(), -1, basq::CProps());
  }
  basq::logInfo("waitStopped returned true. Daemon successfully stopped.");
}

void CDaemonEntry::createDaemonManager() {
  basq::P<CDaemonManager> manager(new CDaemonManager());
  manager->_setWinServiceStatusHandle(m_statusHandle);
  {
    basq::CMutexLock lock(m_mutex);
    m_daemonManager = manager;
    // A stop the host asked for while the command line was read.
    if (m_stopRequested) manager->signalStop();
  }
  m_signalHandler->setDaemonManager(manager.get());
}

void CDaemonEntry::destroyDaemonManager() {
  m_signalHandler->setDaemonManager(nullptr);
  basq::CMutexLock lock(m_mutex);
  m_daemonManager = nullptr;
}

basq::P<CDaemonManager> CDaemonEntry::getDaemonManager() {
  basq::CMutexLock lock(m_mutex);
  return m_daemonManager;
}

void CDaemonEntry::setDaemonManager(CDaemonManager* manager) {
  basq::CMutexLock lock(m_mutex);
  m_daemonManager = manager;
}

void CDaemonEntry::doRun() {
  createDaemonManager();
  basq::P<CDaemon> daemon = createDaemon(m_daemonID, m_controlFolder);
  getDaemonManager()->runDaemon(daemon.get());
  daemon = nullptr;
  destroyDaemonManager();
}

}  // namespace snlx
