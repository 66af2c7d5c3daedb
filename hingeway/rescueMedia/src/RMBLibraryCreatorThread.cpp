#include "hgwy/RMBLibraryCreatorThread.h"

#include <algorithm>
#include <chrono>

#include "RMBCommandText.h"
#include "RMBFiles.h"
#include "basq/Path.h"
#include "basq/SystemInfo.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "hgwy/RMBBatchRunner.h"
#include "hgwy/RMBDismWrapper.h"
#include "win/SystemApi.h"

namespace RescueMediaBuilderLibrary {

namespace {

constexpr const char* kFile = "rescueMedia/src/rescueMedia/RMBLibraryCreatorThread";

basq::String api(const basq::String& path) { return basq::CWindowsPathTraits::toAPIPath(path); }
basq::String tr(const char* text) { return translateWithGlobalService(text); }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool isSafeForCommandLine(const basq::String& text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '%' || c == '^' || c == '&' || c == '|' || c == '<' || c == '>')
      return false;
  return true;
}

ProgressRange subRange(const ProgressRange& r, double a, double b) {
  if (a == -1 || r.first == -1) return {-1, -1};
  auto clamp = [&](double x) { return std::min(r.second, std::max(r.first, x)); };
  return {clamp(r.first + (r.second - r.first) * a), b == -1 ? -1 : clamp(r.first + (r.second - r.first) * b)};
}

double progressValue(const ProgressRange& r, double f) {
  if (r.first == -1 || f == -1) return -1;
  return std::min(r.second, std::max(r.first, r.first + (r.second - r.first) * f));
}

CreatorThread::CreatorThread(Creator* creator, IEventListener* listener, basq::P<InitializerThread> initializer,
                             std::shared_ptr<Configuration> configuration)
    : basq::CThread("hgwy.rescueCreator"),
      m_creator(creator),
      m_listener(listener),
      m_initializer(std::move(initializer)),
      m_configuration(std::move(configuration)) {}

CreatorThread::~CreatorThread() { stop(true); }

bool CreatorThread::TestDestroy() {
  if (!isStopSignalled()) return false;
  if (!m_stopLogged) logInfoText("Thread was asked to terminate. Aborting...");
  m_stopLogged = true;
  return true;
}

void CreatorThread::reportError(const basq::String& text, bool unhandled) {
  logErrorText(text);
  sendEvent(m_listener.get(), new ErrorEvent(unhandled ? -5 : -1, basq::String()));
  sendEvent(m_listener.get(), new StatusEvent(-1));
}

void CreatorThread::reportError(const RescueBuildResult& result, bool unhandled) {
  logErrorText(getErrorMessage(result));
  sendEvent(m_listener.get(), new ErrorEvent(unhandled ? -5 : -1, result, basq::String()));
  sendEvent(m_listener.get(), new StatusEvent(-1));
}

void CreatorThread::sendProgress(const ProgressRange& range, double fraction, const basq::String& text) {
  sendEvent(m_listener.get(), new ProgressEvent(progressValue(range, fraction), text));
}

void CreatorThread::runImpl() {
  try {
    Configuration* c = m_configuration.get();
    auto* iso = dynamic_cast<IsoConfiguration*>(c);
    auto* usb = dynamic_cast<UsbConfiguration*>(c);
    auto* disc = dynamic_cast<DiskConfiguration*>(c);
    RMBDismWrapper dism(m_creator, m_listener.get());
    m_dism = &dism;
    {
      basq::CTempFolder temp(basq::CSystemPaths::getTempFolder(), basq::String());
      m_workFolder = (temp.getPath() << "pe").toString();
      if (!prepareSources({0.0, 0.5})) {
        reportError("Failed preparing sources", false);
      } else if (iso) {
        makeWinPEMedia("/iso /f \"" + api(m_workFolder) + "\" \"" + iso->getIsoPath() + "\"", {0.5, 1.0});
      } else if (usb) {
        makeUsbMedium(*usb, {0.5, 1.0});
      } else if (disc) {
        burnDisc(*disc, {0.5, 1.0});
      } else {
        reportError("Unsupported Configuration", false);
      }
      m_currentRange = {1.0, 1.0};
      cleanUp();
    }
    m_workFolder.clear();
    sendEvent(m_listener.get(), new StatusEvent(6));
    m_dism = nullptr;
  } catch (const std::exception& e) {
    m_dism = nullptr;
    reportError("Unhandled exception: " + basq::String(e.what()), true);
  }
}

bool CreatorThread::prepareSources(const ProgressRange& range) {
  // Host drivers, payload and configuration take the configuration.
  const Configuration& config = *m_configuration;
  auto step = [&](const char* info, double from, double to) {
    logInfoText(info);
    m_currentRange = subRange(range, from, to);
  };
  step("Rescue creation: Copying PE", 0.0, 0.2);
  if (!copyPE()) return false;
  if (TestDestroy()) return false;
  step("Rescue creation: Mount WIM", 0.2, 0.3);
  if (!mountWimStep()) return logErrorText("mountWimStep failed"), false;
  step("Rescue creation: Add packages", 0.3, 0.5);
  if (!addPackages()) return logErrorText("addPackages failed"), false;
  if (TestDestroy()) return false;
  step("Rescue creation: Add host drivers", 0.5, 0.6);
  if (!addHostDrivers(config)) return logErrorText("addHostDrivers failed"), false;
  if (TestDestroy()) return false;
  step("Rescue creation: Add user drivers", 0.6, 0.8);
  if (!addDriversFromUserFolder()) return logErrorText("addDriversFromUserFolder failed"), false;
  if (TestDestroy()) return false;
  step("Rescue creation: Copy EPD until", 0.8, 0.81);
  if (!copyEPDUtil()) return logErrorText("copyEPDUtil failed"), false;
  if (TestDestroy()) return false;
  step("Rescue creation: Copy payload", 0.81, 0.88);
  if (!copyPayloadStep(config)) return logErrorText("copyPayloadStep failed"), false;
  if (TestDestroy()) return false;
  step("Rescue creation: Configure", 0.88, 0.9);
  if (!configureStep(config)) return logErrorText("configureStep failed"), false;
  step("Rescue creation: Unmount WIM", 0.9, 1.0);
  if (!unmountWimStep()) return logErrorText("unmountWimStep failed"), false;
  logInfoText("Rescue creation: Done preparing source");
  return !TestDestroy();
}

bool CreatorThread::copyPE() {
  const basq::String text = tr("Copying rescue system disk image");
  progress(0, text);
  if (files::isFolder(m_workFolder)) {
    reportError("Work dir already exists!", false);
    return false;
  }
  const basq::String copype = adk().getCopypePath();
  if (copype.isEmpty()) {
    reportError("No copype path?", false);
    return false;
  }
  const int32_t architecture = m_configuration->getArchitecture();
  if (architecture != TargetArchitecture::x86 && architecture != TargetArchitecture::amd64) {
    reportError("Unsupported operation.", false);
    return false;
  }
  basq::CTempFile output(basq::CSystemPaths::getTempFolder(), basq::String(), ".tmp");
  // Standard output to the file first, then errors after it, so that the
  // tool's error messages reach the file too.
  const basq::String command = "call \"" + copype + "\" " + (architecture == TargetArchitecture::x86 ? "x86" : "amd64") + " \"" +
                               api(m_workFolder) + "\" > \"" + api(output.getPath().toString()) + "\" 2>&1";
  progress(0.5, text);
  const int32_t code = runWithDeploymentToolsEnvironment(adk().getDandISetEnvPath(), command);
  if (code != 0) {
    std::string bytes;
    files::readBytes(output.getPath().toString(), bytes);
    reportError("CopyPE Failed with exit code " + basq::toString(code) + " : " + basq::String::fromUTF8(bytes), false);
    return false;
  }
  progress(1, text);
  return true;
}

bool CreatorThread::mountWimStep() {
  m_dism->setStatus(tr("Loading rescue system disk image"), m_currentRange);
  const basq::String image = api(m_workFolder + "\\media\\sources\\boot.wim");
  const basq::String mount = api(m_workFolder + "\\mount");
  RescueBuildResult r;
  if (!files::isFolder(mount))
    r = makeRescueBuildResultFromError("Cannot mount WIM image because mount dir does not exist: " + mount, __LINE__,
                                       kFile);
  else if (files::isFile(image))
    r = m_dism->mountImage(image, mount);
  else
    r = makeRescueBuildResultFromError("Cannot mount WIM image because image file does not exist: " + image, __LINE__,
                                       kFile);
  if (r.failed) reportError(r, false);
  return !r.failed;
}

bool CreatorThread::addPackages() {
  static const char* const names[] = {"FontSupport-JA-JP", "FontSupport-KO-KR", "FontSupport-WinRE", "FontSupport-ZH-CN",
                                      "FontSupport-ZH-TW", "HTA",   "Scripting",     "NetFx",
                                      "WMI",               "FMAPI", "PowerShell",    "SecureStartup",
                                      "EnhancedStorage",   "StorageWMI", "Dot3Svc"};
  const basq::String text = tr("Adding package:");
  for (int i = 0; i < 15; ++i) {
    progress(i / 15.0, text + " " + names[i]);
    if (!addPackage(names[i])) return false;
  }
  return true;
}

bool CreatorThread::addPackage(const basq::String& name) {
  logInfoText("Rescue creation: Adding package " + name);
  const std::vector<basq::String> packages = m_creator->getWinPEPackagePaths(name, *m_configuration);
  const basq::String dism = adk().getDismPath(m_configuration->getArchitecture());
  if (packages.empty() || dism.isEmpty()) {
    logErrorText("Did not find package file for " + name);
    return false;
  }
  for (const basq::String& package : packages) {
    basq::String output;
    const basq::String command = "\"" + dism + "\" /Add-Package /Image:\"" + api(m_workFolder + "\\mount") +
                                 "\" /PackagePath:\"" + package + "\"";
    if (runCommand(command, &output) != 0) return false;
  }
  return true;
}

bool CreatorThread::addDriversFromUserFolder() {
  const basq::String folder = m_configuration->getUserDriverFolder();
  if (folder.isEmpty() || !files::isFolder(folder)) return true;
  const std::vector<basq::String> infs = files::allFilesEndingWith(folder, ".inf");
  const size_t n = infs.size();
  const int64_t size = files::folderTotalSize(folder);
  logInfoText("Adding " + basq::toString(static_cast<uint64_t>(n)) + " drivers with " +
              basq::toStringWithPrecision(size / 1048576.0, 3) + " MB");
  const basq::String dism = adk().getDismPath(m_configuration->getArchitecture());
  if (TestDestroy()) return true;
  const basq::String text = tr("Copying driver:");
  int64_t lastCheck = nowMillis();
  size_t failures = 0;
  for (size_t i = 0; i < n; ++i) {
    const basq::String& inf = infs[i];
    basq::String name = basq::TPathImpl<basq::CWindowsPathTraits>(inf, basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(inf)).getName();
    progress(static_cast<double>(i) / n, text + " " + name);
    if (!isSafeForCommandLine(inf)) {
      // cmd.exe would read such a character as its own.
      logWarningText("Skipping driver whose path cmd.exe cannot take: " + inf);
      ++failures;
    } else {
      basq::String output;
      basq::String command = "\"" + dism + "\" /Image:\"" + api(m_workFolder + "\\mount") + "\" /Add-Driver /Driver:\"" +
                             inf + "\"";
      if (m_configuration->getArchitecture() == TargetArchitecture::amd64) command += " /ForceUnsigned";
      if (runCommand(command, &output) != 0) ++failures;
    }
    // The driver loop looks for an abort every 2000 ms: each look costs a lock.
    if (nowMillis() - lastCheck >= 2000) {
      if (TestDestroy()) break;
      lastCheck = nowMillis();
    }
  }
  if (failures > 0)
    logWarningText("Could not add " + basq::toString(static_cast<uint64_t>(failures)) + " of " +
                   basq::toString(static_cast<uint64_t>(n)) + " drivers.");
  return true;
}

bool CreatorThread::copyEPDUtil() {
  progress(0, tr("Copying system files"));
  // 1024 characters for the Windows folder: far beyond any real one.
  char16_t buffer[1024];
  if (win::GetWindowsDirectoryW(buffer, 1024) == 0) return false;
  const basq::String w(buffer);
  const basq::String mount = m_workFolder + "\\mount\\windows";
  const int32_t architecture = m_configuration->getArchitecture();
  // A 32-bit image takes the 32-bit DLLs: on a 64-bit host those are in
  // SysWOW64, System32 holds the 64-bit ones.
  const basq::String own = architecture == TargetArchitecture::x86 && basq::CSystemInfo::is64Bit() ? w + "\\SysWOW64" : w + "\\System32";
  struct Row {
    basq::String from, to;
    bool counts;
  };
  std::vector<Row> rows{{own + "\\comctl32.dll", mount + "\\system32\\comctl32.dll", false},
                        {own + "\\shfolder.dll", mount + "\\system32\\shfolder.dll", false},
                        {own + "\\edputil.dll", mount + "\\system32\\edputil.dll", true}};
  if (architecture == TargetArchitecture::x86) rows.push_back({own + "\\comdlg32.dll", mount + "\\system32\\comdlg32.dll", true});
  if (architecture == TargetArchitecture::amd64) {
    rows.push_back({w + "\\SysWOW64\\comctl32.dll", mount + "\\SysWOW64\\comctl32.dll", false});
    rows.push_back({w + "\\SysWOW64\\edputil.dll", mount + "\\SysWOW64\\edputil.dll", false});
    rows.push_back({w + "\\SysWOW64\\comdlg32.dll", mount + "\\SysWOW64\\comdlg32.dll", false});
    rows.push_back({w + "\\SysWOW64\\shfolder.dll", mount + "\\SysWOW64\\shfolder.dll", true});
  }
  bool result = false;
  for (const Row& row : rows) {
    const bool ok = files::copyFile(row.from, row.to);
    if (row.counts) result = ok;
  }
  progress(0.1, tr("Copying system files"));
  return result;
}

bool CreatorThread::unmountWimStep() {
  m_dism->setStatus(tr("Unloading rescue system disk image"), m_currentRange);
  RescueBuildResult r = m_dism->unmountImage(api(m_workFolder + "\\mount"), true);
  if (r.failed) reportError(r, false);
  return !r.failed;
}

void CreatorThread::cleanUp() {
  if (!files::isFolder(m_workFolder) || !files::isFolder(m_workFolder + "\\mount")) return;
  m_dism->setStatus(tr("Cleaning up"), m_currentRange);
  m_dism->unmountImage(api(m_workFolder + "\\mount"), false);
  m_dism->cleanupMountpoints();
}

}  // namespace RescueMediaBuilderLibrary
