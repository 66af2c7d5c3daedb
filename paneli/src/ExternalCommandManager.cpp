#include "paneli/ExternalCommandManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/SystemPaths.h"
#include "paneli/AppBase.h"

namespace paneli {

namespace {

using CPath = CExternalCommandManager::CPath;

struct CInstanceHolder {
  basq::P<CExternalCommandManager> manager = new CExternalCommandManager;
};

basq::TSafeGlobal<CInstanceHolder> g_instance;

// Helpers run what they name, so only root and we may be able to change
// them.
bool isSafeToRun(const CPath& path) {
  std::string host;
  try {
    host = basq::toHostPath(path);
  } catch (const basq::CError&) {
    return false;
  }
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return false;
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return owner && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The name's extension runs from its first "." at index 1 or later.
basq::String extensionOf(const basq::String& name) {
  const size_t dot = name.size() > 1 ? name.find(u'.', 1) : basq::String::npos;
  return dot == basq::String::npos ? basq::String() : name.substr(dot);
}

// The web addresses any opener may see: what the default application opens.
void checkWebAddress(const basq::String& url) {
  const basq::String lower = url.toLower();
  const bool web = lower.startsWith("http://") || lower.startsWith("https://");
  const bool clean = std::none_of(url.begin(), url.end(), [](char16_t c) { return c <= 0x20 || c == 0x7F; });
  if (!web || !clean || url.size() <= 8)
    throw basq::CInvalidArgError("CExternalCommandManager::openWebBrowser",
                                 "Only http and https addresses can be opened in the web browser: " + url,
                                 basq::CProps{{"url", url}});
}

}  // namespace

CExternalCommandManager::CExternalCommandManager(const CPath& helperFolder) : m_helperFolder(helperFolder) {
  if (m_helperFolder.isEmpty()) {
    const CPath executable = basq::fromHostPath(basq::CProcess::getOwnExecutablePath().toUTF8());
    m_helperFolder = CAppBase::findSharedAppFilesPath(executable) << "externalCommands";
  }
}

basq::P<CExternalCommandManager> CExternalCommandManager::get() {
  return g_instance.get().manager;
}

void CExternalCommandManager::addDelegate(IDelegate* delegate) {
  basq::CMutexLock lock(m_mutex);
  m_delegates.add(delegate);
}

basq::TArray<basq::P<CExternalCommandManager::IDelegate>> CExternalCommandManager::getDelegates() {
  basq::CMutexLock lock(m_mutex);
  return m_delegates;
}

CPath CExternalCommandManager::getWindowsExplorerPath() {
  const CPath explorer = basq::CSystemPaths::getWindowsMainFolder() << "explorer.exe";
  if (!basq::fileExists(explorer))
    throw basq::CError("Unable to locate Windows Explorer executable", "", -1,
                       basq::CProps{{"explorerPath", explorer.getString()}});
  return explorer;
}

// --- the operations

void CExternalCommandManager::openFileBrowser(const basq::String& path, bool asRoot) {
  for (const auto& d : getDelegates())
    if (d->openFileBrowser(path, asRoot)) return;
  if (callExternalCommandHelper1("openFileBrowser", path)) return;
  const CPath explorer = getWindowsExplorerPath();
  const basq::String args = basq::String("/e,") + (asRoot ? "/root," : "") + "\"" + path + "\"";
  basq::logInfo("No external command helper found for 'openFileBrowser'. Calling Windows Explorer directly (exe: " +
                basq::CWindowsPathTraits::toAPIPath(explorer) + ", args: " + args + ")");
  basq::windowsShellExecute("open", explorer.getString(), args, false, false);
}

void CExternalCommandManager::openFileBrowserAtDiskList() {
  for (const auto& d : getDelegates())
    if (d->openFileBrowserAtDiskList()) return;
  if (callExternalCommandHelper0("openFileBrowserAtDiskList")) return;
  const CPath explorer = getWindowsExplorerPath();
  basq::windowsShellExecute("open", basq::CWindowsPathTraits::toAPIPath(explorer),
                            "/E,::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", false, false);
}

void CExternalCommandManager::openWebBrowser(const basq::String& url) {
  // Checked first: no delegate or helper gets an address the default
  // application would refuse (a file, an option-like text).
  checkWebAddress(url);
  for (const auto& d : getDelegates())
    if (d->openWebBrowser(url)) return;
  try {
    if (callExternalCommandHelper1("openWebBrowser", url)) return;
    basq::logInfo("No external command helper found for 'openWebBrowser'. Opening url with default app: " + url);
    basq::openWithDefaultApp(url);
  } catch (const basq::CError&) {
    basq::openWithInternetExplorer(url);
  }
}

void CExternalCommandManager::openPartitionManager() {
  for (const auto& d : getDelegates())
    if (d->openPartitionManager()) return;
  if (callExternalCommandHelper0("openPartitionManager")) return;
  basq::openWithDefaultApp("diskmgmt.msc");
}

void CExternalCommandManager::openCommandPrompt() {
  for (const auto& d : getDelegates())
    if (d->openCommandPrompt()) return;
  if (callExternalCommandHelper0("openCommandPrompt")) return;
  basq::execDisconnected(basq::CExecCommand(basq::getShellExecutablePath()), false);
}

// --- helpers

CPath CExternalCommandManager::findExternalCommandHelper(const basq::String& name) {
  CPath found = m_helperFolder << (name + ".basqcall");
  if (!basq::fileExists(found)) found = m_helperFolder << (name + ".exe");
  if (!basq::fileExists(found)) return CPath();
  if (!isSafeToRun(m_helperFolder) || !isSafeToRun(found)) {
    basq::logWarning("Skipping external command helper that others could change: " + found.getString());
    return CPath();
  }
  return found;
}

bool CExternalCommandManager::callExternalCommandHelper0(const basq::String& name) { return callHelper(name, {}); }

bool CExternalCommandManager::callExternalCommandHelper1(const basq::String& name, const basq::String& argument) {
  return callHelper(name, {argument});
}

bool CExternalCommandManager::callHelper(const basq::String& name, const std::vector<basq::String>& arguments) {
  const CPath helper = findExternalCommandHelper(name);
  if (helper.isEmpty()) return false;
  basq::CExecCommand command(helper.getString(), arguments);
  finalizeExecCommandForHelper(command);
  basq::logInfo("Calling external command helper for '" + name + "': " + command.getCommandLine());
  basq::execDisconnected(command, false);
  return true;
}

void CExternalCommandManager::finalizeExecCommandForHelper(basq::CExecCommand& command) {
  const CPath program(command.getProgram());
  if (extensionOf(program.getName()).toLower() != ".basqcall") return;
  basq::String text = basq::readUTF8TextFile(program);
  text.replace("\r\n", "\n");
  std::vector<basq::String> lines;
  for (const basq::String& line : text.split(u'\n')) {
    basq::String trimmed = line.trim();
    if (!trimmed.isEmpty()) lines.push_back(trimmed);
  }
  const std::vector<basq::String> saved = command.getArgs();
  command = basq::CExecCommand();
  if (lines.empty()) return;
  command = basq::CExecCommand(CPath(lines[0], true).getString());
  size_t highestUsed = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    basq::String argument = lines[i];
    for (size_t n = 1; n <= saved.size(); ++n) {
      const basq::String placeholder = "$" + basq::toString(static_cast<int64_t>(n));
      if (argument.replace(placeholder, saved[n - 1]) > 0) highestUsed = std::max(highestUsed, n);
    }
    command.addArg(argument);
  }
  for (size_t n = highestUsed; n < saved.size(); ++n) command.addArg(saved[n]);
}

}  // namespace paneli
