// The rescue program in the image and what starts it: the payload copy,
// the start-up script and the keyboard layout of the making computer.

#include <deque>
#include <regex>

#include "RMBFiles.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "hgwy/RMBBatchRunner.h"
#include "hgwy/RMBLibraryCreatorThread.h"
#include "win/SystemApi.h"

namespace RescueMediaBuilderLibrary {

namespace {

using WinPath = basq::TPathImpl<basq::CWindowsPathTraits>;

struct CopyEntry {
  int64_t size;
  basq::String source, target;
};

basq::String joined(const basq::String& root, const basq::String& rel) {
  return rel.isEmpty() ? root : root + "\\" + rel;
}

// A language tag (letters, digits and "-", at most 35): what the reg line
// may carry inside its quotes.
bool isLanguageTag(const basq::String& id) {
  if (id.isEmpty() || id.size() > 35) return false;
  for (char16_t c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

basq::String hexPadded(uint32_t v, int digits) {
  basq::String h = basq::toHexString(v);
  while (static_cast<int>(h.size()) < digits) h = "0" + h;
  return h;
}

}  // namespace

bool CreatorThread::copyPayloadStep(const Configuration& configuration) {
  try {
    const basq::String text = translateWithGlobalService("Copying rescue system application");
    progress(0, text);
    basq::String source = configuration.getPayloadFolder();
    while (source.endsWith(u"\\") || source.endsWith(u"/")) source = source.left(source.size() - 1);
    // Windows paths: the copies below join names to it.
    const basq::String target = workFolder() + "\\mount\\windows\\vorlane_backup_rescue";
    std::deque<basq::String> queue{"app", "bin_x64", "lang", "runtime", "rescueBrowser"};
    std::vector<CopyEntry> copies;
    while (!queue.empty()) {
      const basq::String rel = queue.front();
      queue.pop_front();
      const basq::String from = joined(source, rel), to = joined(target, rel);
      if (!files::isFolder(from))
        throw basq::CError("Source directory for rescue disc creation not found: " + from, basq::String(), -1);
      files::makeFolders(to);
      basq::CFileSystemIterator it{WinPath(from)};
      while (it.next()) {
        const basq::String name = it.getName();
        if (name.startsWith(u".")) continue;
        if (it.getItemType() == basq::IFileInfoBase::typeFolder)
          queue.push_back(rel.isEmpty() ? name : rel + "\\" + name);
        else
          copies.push_back({files::sizeOf(from + "\\" + name), from + "\\" + name, to + "\\" + name});
      }
    }
    static const char* const single[][2] = {
        {"Vorlane Backup.exe", "Vorlane Backup.exe"},
        {"settings\\config_vor0459.encini", "settings\\config.encini"},
        {"settings\\config_vor0459.encini.sig", "settings\\config.encini.sig"},
        {"settings\\version_vor0459.ini", "settings\\version.ini"},
        {"settings\\version_vor0459.ini.sig", "settings\\version.ini.sig"}};
    for (const auto& [from, to] : single) {
      const basq::String s = source + "\\" + from, t = target + "\\" + to;
      if (!files::isFile(s))
        throw basq::CError("Source file for rescue disc creation not found: " + s, basq::String(), -1);
      files::makeFolders(WinPath(t).getParent().toString());
      copies.push_back({files::sizeOf(s), s, t});
    }
    int64_t total = 0, copied = 0;
    for (const auto& c : copies) total += c.size;
    for (const auto& c : copies) {
      progress(total > 0 ? static_cast<double>(copied) / total : 0, text);
      if (!files::copyFile(c.source, c.target)) {
        reportError("Couldn't copy payload file to: " + c.target, false);
        return false;
      }
      copied += c.size;
    }
    return true;
  } catch (const std::exception& e) {
    basq::logError(e, "Error copying rescue system payload");
    reportError(basq::String(e.what()), false);
    return false;
  }
}

bool CreatorThread::configureStep(const Configuration& configuration) {
  const basq::String text = translateWithGlobalService("Configuring");
  progress(0, text);
  logInfoText("Rescue creation: insert autostart");
  if (!insertAutoStartStep(configuration)) {
    logErrorText("insertAutoStartStep failed");
    return false;
  }
  if (TestDestroy()) return false;
  progress(0.5, text);
  logInfoText("Rescue creation: setup keyboard language");
  if (!setupKeyboardLanguage()) {
    logErrorText("setupKeyboardLanguage failed");
    return false;
  }
  logInfoText("Rescue creation: configure done");
  progress(1, text);
  return true;
}

bool CreatorThread::insertAutoStartStep(const Configuration& configuration) {
  const basq::String path = workFolder() + "\\mount\\windows\\system32\\startnet.cmd";
  std::string old;
  if (!files::readBytes(path, old)) {
    reportError("Couldn't read startnet.cmd", false);
    return false;
  }
  std::vector<basq::String> lines{"@ECHO OFF", "ECHO Starting rescue environment ...", "wpeinit"};
  if (configuration.getExplicitlyLoadDrivers()) {
    logInfoText("Explicit driver loading on rescue startup is enabled.");
    for (const char* l : {"ECHO Loading drivers ...", "drvload.exe X:\\Windows\\inf\\hal.inf >NUL 2>&1",
                          "drvload.exe X:\\Windows\\inf\\cpu.inf >NUL 2>&1",
                          "for %%i in (X:\\Windows\\inf\\oem*.inf) do drvload.exe %%i >NUL 2>&1",
                          "for %%i in (X:\\Windows\\inf\\net*.inf) do drvload.exe %%i >NUL 2>&1",
                          "drvload.exe X:\\Windows\\inf\\usb.inf >NUL 2>&1",
                          "drvload.exe X:\\Windows\\inf\\usbstor.inf >NUL 2>&1",
                          "drvload.exe X:\\Windows\\inf\\msports.inf >NUL 2>&1"})
      lines.push_back(l);
  } else {
    logInfoText("Explicit driver loading on rescue startup is disabled.");
  }
  for (const char* l : {"ECHO Try to start services ...", "wpeutil InitializeNetwork /NoWait", "net start eaphost",
                        "net start dot3svc", "ECHO Starting rescue software ..."})
    lines.push_back(l);
  const basq::String locale = configuration.getStartupLocaleId();
  if (!locale.isEmpty()) {
    // The id stands inside the script's quotes: only a language tag may.
    if (isLanguageTag(locale))
      lines.push_back("reg add \"HKCU\\Software\\Vorlane\\Vorlane Backup\" /v startupLocaleID /t REG_SZ /d \"" + locale +
                      "\"");
    else
      logWarningText("Leaving the startup locale out of startnet.cmd: it is no language tag: " + locale);
  }
  lines.push_back("");
  lines.push_back("START /WAIT x:\\windows\\vorlane_backup_rescue\\\"Vorlane Backup.exe\"");
  lines.push_back("ECHO Restarting ...");
  lines.push_back(configuration.getRestartAfterExit() ? "exit" : "@ECHO ON");
  basq::String content;
  for (const auto& l : lines) content += l + "\r\n";
  if (!files::writeBytes(path, content.toUTF8())) {
    reportError("Couldn't write startnet.cmd", false);
    return false;
  }
  return true;
}

bool CreatorThread::setupKeyboardLanguage() {
  const basq::String dism = adk().getHostDismPath();
  basq::String locale, output;
  if (runCommand("\"" + dism + "\" /Online /Get-Intl", &output) == 0) {
    logInfoText("Locale info: " + output);
    std::smatch m;
    const std::string text = output.toUTF8();
    static const std::regex inputLocale(R"(\W([0-9a-fA-F]{4}:[0-9a-fA-F]{8})\W)");
    if (std::regex_search(text, m, inputLocale)) {
      locale = basq::String::fromUTF8(m[1].str());
      logInfoText("Found this input locale in locale info: " + locale);
    } else {
      logWarningText("Unable to find input locale in locale info.");
    }
  }
  if (locale.isEmpty()) {
    logWarningText("Trying to detect input locale with API functions.");
    const win::HKL layout = win::GetKeyboardLayout(0);
    char16_t name[16] = {};
    basq::String layoutName;
    if (win::GetKeyboardLayoutNameW(name)) {
      layoutName = name;
    } else {
      logErrorText("GetKeyboardLayoutName failed with " + basq::toString(static_cast<uint64_t>(win::GetLastError())) +
                   ". Using fallback generated layout name.");
      layoutName = hexPadded(static_cast<uint32_t>((layout >> 16) & 0xFFFF), 8);
    }
    locale = hexPadded(static_cast<uint32_t>(layout & 0xFFFF), 4) + ":" + layoutName;
  }
  const basq::String mount = basq::CWindowsPathTraits::toAPIPath(workFolder() + "\\mount");
  auto set = [&](const basq::String& l) {
    logInfoText("Input locale: " + l);
    basq::String out;
    return runCommand("\"" + dism + "\" /Image:\"" + mount + "\" /Set-InputLocale:" + l, &out) == 0;
  };
  if (set(locale)) return true;
  if (locale.size() == 13 && locale[4] == ':' && locale.substr(5, 4) != "0000") {
    locale = locale.left(5) + "0000" + locale.substr(9);
    logWarningText("Setting locale failed, but keyboard layout has special flags set. Trying again with fallback "
                   "locale with standard keyboard layout: " +
                   locale);
    if (set(locale)) return true;
  }
  logErrorText("Error setting rescue input locale.");
  return false;
}

}  // namespace RescueMediaBuilderLibrary
