// Makes a rescue medium with the builder over the machine's deployment kit
// (the simulated machine of $WINSIM_ROOT); it keeps a main of its own.
//
// --from-control drives the rescue media creator as the rescue task does:
// the kit check, the control service's commands (downloads, runs, messages)
// and the medium, one step every 200 ms. The status goes to stderr; each
// message to confirm is printed to stdout as "message: TEXT" and read back
// as one line of stdin (empty or "ok" confirms, "abort" or the end of
// input aborts). The result ends the output as "result N: TEXT". Exit code
// 0 made, 1 failed, 3 aborted, 4 ended with the service's message.
// --control-url replaces the configuration's web API base URL; --disc takes
// a recorder's id as --list-burners shows it.
//
// The command line: strx_rescue_media --help.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ToolOptions.h"
#include "basq/Log.h"
#include "hgwy/RMBAdkLocations.h"
#include "hgwy/RMBCreator.h"
#include "hgwy/RMBLibraryBurner.h"
#include "hgwy/RescueMediaCreator.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/AppConfig.h"
#include "win/DeploymentKit.h"
#include "win/MachineRoot.h"

namespace {

using namespace RescueMediaBuilderLibrary;

// The builder's log in a file of the machine root, and its last error, which
// a newcomer reads as the next step. The kit's tools write their console
// output there too: on Windows their windows are hidden.
class CBuilderLog : public basq::CBase, public basq::ILogSink {
 public:
  // Opening the log may fail without stopping the build: m_fd then stays -1, the sink is not
  // registered, and lastError stays empty.
  CBuilderLog() : m_path(win::machineRootFile("logs/strx_rescue_media.log")) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ec);
    // Each run starts with an empty file. Append mode puts every write at the end, since the log's
    // records and the tools' console output share the file.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    addRef();  // lives on main's stack; the sink list must not free it
    if (m_fd >= 0) basq::addLogSink(this);
  }
  ~CBuilderLog() override {
    if (m_fd < 0) return;
    // Unregistered before the descriptor closes; in the other order a late record could go to a
    // closed number or to whatever file received that number next.
    basq::removeLogSink(this);
    ::close(m_fd);
  }
  // A copy would close the same descriptor a second time.
  CBuilderLog(const CBuilderLog&) = delete;
  CBuilderLog& operator=(const CBuilderLog&) = delete;

  void write(const basq::CLogRecord& record) override {
    std::string line = std::string(basq::logLevelName(record.level)) + ": " + record.message.toUTF8();
    if (!record.context.isEmpty()) line += " [" + record.context.toUTF8() + "]";
    if (record.error) line += " -- " + record.error->toString().toUTF8();
    line += "\n";
    // The whole line goes out in one call so that a record is not interleaved with the tools'
    // output. The result is dropped on purpose: a log that cannot be written does not fail the
    // build.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, line.data(), line.size());
    // Keeps the message alone, without context or exception text, and lets a later error replace
    // an earlier one. The lock is needed because main reads it through lastError while the builder
    // may still be logging.
    if (record.level <= basq::LogError) {
      std::lock_guard lock(m_mutex);
      m_lastError = record.message.toUTF8();
    }
  }
  // The console output of the processes the builder starts goes here.
  void takeConsoleOutput() const {
    // From here on this process's own stdout goes to the log as well, so whatever the user must
    // see has to use stderr. The duplicate does not inherit O_CLOEXEC, which is why started
    // processes get it although m_fd itself is closed for them.
    if (m_fd >= 0) ::dup2(m_fd, STDOUT_FILENO);
  }
  const std::string& path() const { return m_path; }
  std::string lastError() {
    std::lock_guard lock(m_mutex);
    return m_lastError;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::mutex m_mutex;
  std::string m_lastError;
};

// Connects the builder's events with the main thread: onEvent prints and records them, waitFor
// sleeps until a recorded status matches. The mutex guards all the fields, and the printing goes
// to stderr because stdout is redirected during a build.
class PrintingListener : public basq::CBase, public IEventListener {
 public:
  void onEvent(EventBase* event) override {
    std::lock_guard lock(m_mutex);
    if (auto* s = dynamic_cast<StatusEvent*>(event)) {
      std::cerr << "status " << s->getStatus() << " " << s->getStatusText().toUTF8() << "\n";
      // Status -1 marks the failure but normally does not end the wait, which goes on to status 6:
      // after -1 and 6, m_last is 6 and failed() is true. Only when error -5 came before does -1
      // itself become m_last.
      if (s->getStatus() == -1) m_failed = true;
      // An unhandled exception ends the creation without status 6.
      if (s->getStatus() == 3 || s->getStatus() == -2 || s->getStatus() == 6 || (s->getStatus() == -1 && m_unhandled))
        m_last = s->getStatus();
      m_changed.notify_all();
    } else if (auto* p = dynamic_cast<ProgressEvent*>(event)) {
      // Printed only when the text changes, so a step that merely advances its number gives one
      // line, with the number it began at.
      if (p->getText() != m_lastText) std::cerr << "progress " << p->getProgress() << " " << p->getText().toUTF8() << "\n";
      m_lastText = p->getText();
    } else if (auto* e = dynamic_cast<ErrorEvent*>(event)) {
      // Takes effect only if it arrives before the -1 status, because the flag is looked at while
      // that status is handled.
      if (e->getCode() == -5) m_unhandled = true;
      m_errors.push_back(e->getCode());
      std::cerr << "error " << e->getCode() << " " << getErrorMessage(e->getResult()).toUTF8() << "\n";
    }
  }
  // Waits for one of the codes; the code that came.
  int waitFor(std::initializer_list<int> codes) {
    std::unique_lock lock(m_mutex);
    // The predicate tests the recorded status, so one that arrived before the wait began is not
    // missed. There is no time limit: the caller must be sure that one of the codes will come.
    m_changed.wait(lock, [&] {
      for (int c : codes)
        if (m_last == c) return true;
      return false;
    });
    return m_last;
  }
  bool failed() {
    std::lock_guard lock(m_mutex);
    return m_failed;
  }
  // Errors are collected over the whole run, so one reported during initialization is still found
  // after the creation has ended.
  bool hadError(int code) {
    std::lock_guard lock(m_mutex);
    return std::find(m_errors.begin(), m_errors.end(), code) != m_errors.end();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // 99 is in neither list that waitFor is given, so no wait ends before a status was recorded. The
  // lists share no code either: the 3 left from initialization does not satisfy the later wait for
  // 6 or -1.
  int m_last = 99;
  bool m_failed = false;
  bool m_unhandled = false;
  std::vector<int> m_errors;
  basq::String m_lastText;
};

// After the builder's codes and texts: what a newcomer does next.
void sayNextStep(PrintingListener& listener, CBuilderLog& log, bool kitInstalled) {
  std::string said;
  // The order matters: a missing kit is named first, but once --install-kit was given the advice
  // to give it would be useless, so error -3 then falls through to the other cases.
  if (listener.hadError(-3) && !kitInstalled) {
    said = "the deployment kit is not installed: give --install-kit to install the simulated one into the machine " +
           win::machineRoot();
  } else if (listener.hadError(-6)) {
    AdkLocations adk;
    adk.findAdk();
    std::string why = log.lastError();
    const std::string prefix = "Error bootstrapping ADK: ";
    // Cuts the message down to its first line without the prefix: "Error bootstrapping ADK: code
    // 1", a line break and more text become "code 1". Without a line break find gives npos, and
    // substr keeps everything.
    if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
    why = why.substr(0, why.find('\n'));
    said = "the deployment kit's environment script failed: " + adk.getDandISetEnvPath().toUTF8() +
           (why.empty() ? std::string() : " (" + why + ")") + "; its output is in the builder's log " + log.path();
  } else {
    const std::string why = log.lastError();
    said = "the builder's log is " + log.path() + (why.empty() ? std::string() : "; its last error: " + why);
  }
  std::cerr << "strx_rescue_media: " << said << "\n";
}

// The rescue task's loop over the creator.
int runFromControl(const std::string& usb, const std::string& disc, int architecture, const std::string& locale,
                   const std::string& payload, const std::string& controlUrl, bool hostDrivers) {
  try {
    // Called for its failure alone, so that an unreadable configuration is reported with the hint
    // about the drives rather than as a creator that cannot start.
    strx::CAppConfig::get();
  } catch (const std::exception& e) {
    // Read through the machine's drives: one of them must hold the program.
    std::cerr << "cannot read the configuration of the program's folder (a drive of the machine's drives.ini must "
                 "hold it): "
              << e.what() << "\n";
    return 1;
  }
  // Has to precede the creator, which takes its commands from this address; the value is set for
  // this process only.
  if (!controlUrl.empty())
    strx::CAppConfig::get()->setValueNonPersistent("backupAPIURL", basq::String::fromUTF8(controlUrl));
  hgwy::RescueBuildOptions options;
  options.includeHostDrivers = hostDrivers;
  // An absent recorder stays an empty string instead of becoming the encoding of one.
  const basq::String burner = disc.empty() ? basq::String() : hgwy::encodeUrlSafeShortId(basq::String::fromUTF8(disc));
  basq::P<hgwy::RescueMediaCreator> creator;
  try {
    // The medium is 1 for a USB stick and 2 for a disc; the caller has made sure that exactly one
    // of them is given. The architecture counts differently from the builder's configuration
    // below: x86 is 1 and x64 is 2 here, against 0 and 1 there.
    creator = new hgwy::RescueMediaCreator(
        basq::String::fromUTF8(locale), basq::TPathImpl<basq::CWindowsPathTraits>(basq::String::fromUTF8(payload)),
        usb.empty() ? 2 : 1, architecture, options, basq::String::fromUTF8(usb), burner);
    creator->start();
  } catch (const std::exception& e) {
    std::cerr << "cannot start: " << e.what() << "\n";
    return 1;
  }
  hgwy::RescueMediaCreator::Status status;
  basq::String shown, asked;
  for (;;) {
    // Each pass advances the creator and then takes one snapshot that the rest of the pass works
    // from. The status text is printed before the result is tested, so the last one is not lost
    // when the loop ends.
    creator->update();
    creator->getStatus(status);
    if (status.statusText != shown) {
      shown = status.statusText;
      std::cerr << "status " << status.overallProgress << " " << shown.toUTF8() << "\n";
    }
    if (status.result != 0) break;
    // The remembered text keeps a message that still stands in the next pass from being asked
    // twice. It is forgotten once the message is gone, so the passes "A", "A", none, "A" ask two
    // times.
    if (!status.userMessage.isEmpty() && status.userMessage != asked) {
      asked = status.userMessage;
      // std::endl flushes, so a program at the other end of a pipe gets the question before
      // getline blocks for its answer.
      std::cout << "message: " << asked.toUTF8() << std::endl;
      std::string answer;
      // The creator is not advanced while this waits for a line. End of input counts as an abort,
      // so a run without anyone to answer does not confirm by itself. Aborting does not leave the
      // loop: it goes on until the creator reports a result.
      if (!std::getline(std::cin, answer) || answer == "abort")
        creator->abort();
      else
        creator->userHasConfirmedMessage();
    } else if (status.userMessage.isEmpty()) {
      asked.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::cout << "result " << status.result << ": " << status.resultMessage.toUTF8()
            << (status.moreInfoUrl.isEmpty() ? std::string() : " " + status.moreInfoUrl.toUTF8()) << std::endl;
  // Result 1 is the success and becomes exit code 0; 3 and 4 keep their numbers, and every other
  // result becomes 1.
  switch (status.result) {
    case 1: return 0;
    case 3: return 3;
    case 4: return 4;
    default: return 1;
  }
}

}  // namespace

// Takes one of three ways: the control service's loop, the list of recorders, or a medium made
// directly. The direct way starts the builder in two stages, initialize and create, and waits on
// the listener after each, since their outcome arrives as events.
int rescueMediaMain(int argc, char** argv) {
  std::string iso, usb, disc, payload, locale, userDrivers, controlUrl, arch;
  bool hostDrivers = false, installKit = false, listBurners = false, fromControl = false;
  strxtools::CToolOptions o("strx_rescue_media", "Makes a rescue medium (an ISO file, a USB stick or a disc) with the "
                                                 "builder over the machine's deployment kit, or as the rescue control "
                                                 "service directs.");
  o.usage("--payload FOLDER [OPTION]... (--iso FILE | --usb X: | --disc ID)")
      .usage("--list-burners")
      .usage("--from-control (--usb X: | --disc ID) [--arch x86|x64] [--locale ID] [--payload FOLDER] "
             "[--control-url URL] [--host-drivers]")
      .option("--iso", "FILE", "Make an ISO file.", "", iso)
      .option("--usb", "X:", "Make the USB stick of this drive (devices.ini).", "", usb)
      .option("--disc", "ID", "Burn a disc in this recorder (--list-burners names them).", "", disc)
      .flag("--list-burners", "Print the disc recorders, an ID and a name a line.", listBurners)
      .flag("--from-control",
            "Drive the rescue media creator as the rescue task does: the kit check, the control service's commands "
            "(downloads, runs, messages) and the medium. Each message to confirm is printed as \"message: TEXT\" and "
            "answered by a line of stdin (empty or \"ok\" confirms, \"abort\" or the end of input aborts); the "
            "output ends with \"result N: TEXT\".",
            fromControl)
      .option("--control-url", "URL", "The control service's web API base URL (--from-control).",
              "the configuration's", controlUrl)
      .option("--payload", "FOLDER", "The rescue program's folder, a Windows path (required to make a medium).", "",
              payload)
      .option("--arch", "x86|amd64", "The medium's architecture (x86|x64 with --from-control).", "amd64, x64", arch)
      .option("--locale", "ID", "The medium's start-up locale.", "the kit's; en with --from-control", locale)
      .option("--user-drivers", "FOLDER", "A folder of drivers to add.", "", userDrivers)
      .flag("--host-drivers", "Add this machine's drivers.", hostDrivers)
      .flag("--install-kit",
            "Install the simulated deployment kit first, and the machine's cmd.exe, powershell.exe and diskpart.exe "
            "into its system folder.",
            installKit)
      .text("Progress and errors go to stderr; the builder's log, with the console output of the kit's tools, to "
            "logs/strx_rescue_media.log of the machine root. The machine must hold: drives.ini, with a drive for the "
            "payload and the temporary folder; folders.ini naming the Windows folder, its system folder and the "
            "temporary folder ([windows] main=, system=, temp=); the system DLLs the image takes, comctl32.dll, "
            "shfolder.dll, edputil.dll and comdlg32.dll, in System32 and SysWOW64; and the payload: the installed "
            "product's folder, with app, bin_x64, lang, runtime and rescueBrowser, \"Vorlane Backup.exe\" and "
            "settings\\config_vor0459.encini, settings\\version_vor0459.ini and their .sig files. "
            "\"scripts/run.sh --rescue\" makes such a machine under build/run/rescue/machine.")
      .environment("WINSIM_ROOT", "The machine with its deployment kit (required).")
      .exitCodes({{"0", "the medium was made"},
                  {"1", "making it failed"},
                  {"2", "the command line was wrong"},
                  {"3", "aborted (--from-control)"},
                  {"4", "ended with the control service's message (--from-control)"}})
      .example("WINSIM_ROOT=build/run/rescue/machine strx_rescue_media --payload 'C:\\rescue' --iso /tmp/rescue.iso");
  o.parse(argc, argv, {.min = 0, .max = 0});
  if (fromControl) {
    // Comparing the two empty() results catches both wrong cases at once: neither given and both
    // given.
    if (usb.empty() == disc.empty() || !iso.empty()) o.usageError("--from-control takes one of --usb and --disc");
    if (arch != "" && arch != "x86" && arch != "x64") o.usageError("unknown architecture '" + arch + "'");
    return runFromControl(usb, disc, arch == "x86" ? 1 : 2, locale.empty() ? "en" : locale, payload, controlUrl,
                          hostDrivers);
  }
  if (arch != "" && arch != "x86" && arch != "amd64") o.usageError("unknown architecture '" + arch + "'");
  const int architecture = arch == "x86" ? 0 : 1;
  basq::P<PrintingListener> listener(new PrintingListener);
  // Handled before the log takes over stdout, so the list reaches the caller.
  if (listBurners) {
    auto [result, burner] = makeBurner(listener.get());
    if (!burner) {
      std::cerr << getErrorMessage(result).toUTF8() << "\n";
      return 1;
    }
    for (const auto& entry : burner->listDevices()) std::cout << entry.id.toUTF8() << "\t" << entry.name.toUTF8() << "\n";
    return 0;
  }
  // Counts the options left empty; two of three means exactly one target. With --iso and --usb
  // together the sum is 1, with none it is 3, and both are refused.
  if ((iso.empty() + usb.empty() + disc.empty()) != 2) o.usageError("give one of --iso, --usb and --disc");
  if (payload.empty()) o.usageError("--payload is needed");
  // Made before the kit is installed so that errors from there are logged too, and before the
  // creator so that it outlives it: locals are destroyed in reverse order.
  CBuilderLog log;
  // Must be done before initialize, which looks for the kit.
  if (installKit) {
    try {
      win::installSimulatedKit(win::CKitOptions());
      // The kit's scripts run in the machine's cmd.exe.
      win::installSystemTools();
    } catch (const std::exception& e) {
      std::cerr << "strx_rescue_media: cannot install the simulated kit: " << e.what() << "\n";
      return 1;
    }
  }
  // The target's own setter exists on the derived type, so each branch fills its object before
  // handing it to the shared base pointer; the settings common to all targets follow below.
  std::shared_ptr<Configuration> configuration;
  if (!iso.empty()) {
    auto c = std::make_shared<IsoConfiguration>();
    c->setIsoPath(basq::String::fromUTF8(iso));
    configuration = c;
  } else if (!usb.empty()) {
    auto c = std::make_shared<UsbConfiguration>();
    // Only the first character counts, so "E:" gives E. The branch is entered with a non-empty
    // text, so there is one.
    c->setDriveLetter(basq::String::fromUTF8(usb)[0]);
    configuration = c;
  } else {
    auto c = std::make_shared<DiskConfiguration>();
    c->setBurnDeviceId(basq::String::fromUTF8(disc));
    configuration = c;
  }
  configuration->setArchitecture(architecture);
  configuration->setPayloadFolder(basq::String::fromUTF8(payload));
  configuration->setStartupLocaleId(basq::String::fromUTF8(locale));
  configuration->setUserDriverFolder(basq::String::fromUTF8(userDrivers));
  configuration->setAddHostDrivers(hostDrivers);
  // Text still in the buffer would otherwise be written after the switch and end up in the log.
  std::fflush(stdout);
  log.takeConsoleOutput();
  auto creator = makeCreator(listener.get());
  creator->initialize();
  // The kit's versions and create are valid to use only after status 3; -2 ends the run with
  // advice instead.
  if (listener->waitFor({3, -2}) != 3) {
    sayNextStep(*listener, log, installKit);
    return 1;
  }
  std::cerr << "kit " << creator->getAdkVersion().toUTF8() << " (" << creator->getSdkVersion().toUTF8() << ")\n";
  // A creation that does not start returns at once, because the wait below could otherwise go on
  // without end.
  if (!creator->create(configuration)) return 1;
  listener->waitFor({6, -1});
  // Status 6 also follows a failed creation, so the code that ended the wait does not tell
  // success; the recorded failure does.
  if (!listener->failed()) return 0;
  sayNextStep(*listener, log, installKit);
  return 1;
}

int main(int argc, char** argv) {
  try {
    // CToolExit carries an exit code up through the calls, so destructors such as the log's run
    // before the process ends.
    return rescueMediaMain(argc, argv);
  } catch (const strxtools::CToolExit& e) {
    return e.code;
  }
}
