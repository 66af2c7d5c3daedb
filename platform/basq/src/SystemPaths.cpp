/*
 * Finds folders of the emulated Windows machine and returns them as Windows paths. Each lookup
 * asks the current folder table for a host folder and converts it with hostFolderToWindows; an
 * empty path means there is none. The application's own folders go through below, which appends
 * the application ID and an optional subfolder and throws where the base is missing. Folders named
 * by environment variables come from a cache shared by the whole process, so a changed variable
 * shows up only after CCachedEnvVars::clear.
 */
#include "basq/SystemPaths.h"

#include <cstdlib>

#include "basq/Files.h"
#include "win/MachineRoot.h"

namespace basq {

namespace {

TPathImpl<CWindowsPathTraits> hostFolderToWindows(const std::string& host) {
  // An empty host string means the table has no such folder; it stays an empty path, which callers
  // test for, and never reaches the conversion.
  if (host.empty()) return TPathImpl<CWindowsPathTraits>();
  return fromHostPath(host);
}

TPathImpl<CWindowsPathTraits> created(const TPathImpl<CWindowsPathTraits>& p, bool create) {
  if (create && !p.isEmpty()) ensureFolderExists(p, 511);
  return p;
}

}  // namespace

CSystemPaths::CSystemPaths(const String& appID) : m_appID(appID) {
  // An empty ID is allowed and leaves out the application's own folder level. The dot names need
  // their own test: they would turn that level into the base folder itself or its parent.
  if (!appID.isEmpty() && (!CWindowsPathTraits::isValidComponent(appID) || appID == u"." || appID == u".."))
    throw CInvalidArgError("CSystemPaths::CSystemPaths", "The application ID is no valid folder name",
                           CProps{{"appID", appID}});
}

TPathImpl<CWindowsPathTraits> CSystemPaths::below(const TPathImpl<CWindowsPathTraits>& base, const String& sub,
                                                  bool create) const {
  if (base.isEmpty()) throw CFileSystemError(CFileSystemError::notFound, "The machine has no such folder");
  // With base C:\Data, ID Demo and sub logs this gives C:\Data\Demo\logs; with an empty ID,
  // C:\Data\logs.
  TPathImpl<CWindowsPathTraits> p = m_appID.isEmpty() ? base.toNormalized() : base << m_appID;
  if (!sub.isEmpty()) p <<= sub;
  return created(p, create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getUserAppStateFolder(bool create) const {
  return below(getWindowsSpecialFolder(0x1a), String(), create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getSharedAppStateFolder(bool create) const {
  return below(getWindowsSpecialFolder(0x23), String(), create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getUserAppLogFolder(bool create) const {
  return below(getWindowsSpecialFolder(0x1a), u"logs", create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getSharedAppLogFolder(bool create) const {
  return below(getWindowsSpecialFolder(0x23), u"logs", create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getTempFolder(bool create) {
  std::string host = win::CFolderTable::current()->windowsFolder("temp");
  if (host.empty()) {
    const char* t = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset. It is read directly, not through
    // CCachedEnvVars.
    host = t && *t ? std::string(t) : std::string("/tmp");
  }
  TPathImpl<CWindowsPathTraits> p = hostFolderToWindows(host);
  // Without a Windows path temporary files would land in the current folder.
  if (p.isEmpty())
    throw CFileSystemError(CFileSystemError::notFound, "The temporary folder is on no drive of this machine",
                           CProps{{"hostPath", String(host)}});
  return created(p, create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getWindowsMainFolder() {
  std::string host = win::CFolderTable::current()->windowsFolder("main");
  // The named entry wins; the numbered folder serves only where that entry is empty. Both may be
  // empty, and then so is the result.
  if (host.empty()) host = win::CFolderTable::current()->csidlFolder(0x24);
  return hostFolderToWindows(host);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getWindowsSystemFolder() {
  std::string host = win::CFolderTable::current()->windowsFolder("system");
  if (host.empty()) host = win::CFolderTable::current()->csidlFolder(0x25);
  return hostFolderToWindows(host);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getWindowsSpecialFolder(int csidl, bool create) {
  return created(hostFolderToWindows(win::CFolderTable::current()->csidlFolder(csidl)), create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getWindowsKnownFolder(const String& id, bool create) {
  return created(hostFolderToWindows(win::CFolderTable::current()->knownFolder(id.toUTF8())), create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getWindowsUserDocumentsFolder(bool create) {
  // No variable, no fixed path and mustExist off: the first lookup that yields a path wins, even
  // if the folder is not on disk.
  return getWindowsFolderWithFallbacks(u"{FDD39AD0-238F-46AF-ADB4-6C85480369C7}", 0x05, String(), String(), false,
                                       create);
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getEnvVarFolder(const String& name, bool mustExist) {
  String v = CCachedEnvVars::get(name);
  if (v.isEmpty()) return TPathImpl<CWindowsPathTraits>();
  // A leading slash marks a host path, which needs converting; a value such as C:\Tools is taken
  // as a Windows path already.
  TPathImpl<CWindowsPathTraits> p = v.startsWith(u"/") ? fromHostPath(v.toUTF8()) : TPathImpl<CWindowsPathTraits>(v);
  if (mustExist && !folderExists(p)) return TPathImpl<CWindowsPathTraits>();
  return p;
}

TPathImpl<CWindowsPathTraits> CSystemPaths::getWindowsFolderWithFallbacks(const String& knownFolderID, int csidl,
                                                                          const String& envVar, const String& fallback,
                                                                          bool mustExist, bool create) {
  // Order is priority: known folder, numbered folder, variable, fixed path. An empty string or a
  // negative csidl leaves its source out.
  std::vector<TPathImpl<CWindowsPathTraits>> candidates;
  if (!knownFolderID.isEmpty()) candidates.push_back(getWindowsKnownFolder(knownFolderID));
  if (csidl >= 0) candidates.push_back(getWindowsSpecialFolder(csidl));
  if (!envVar.isEmpty()) candidates.push_back(getEnvVarFolder(envVar));
  if (!fallback.isEmpty()) candidates.push_back(TPathImpl<CWindowsPathTraits>(fallback));
  for (const auto& c : candidates) {
    if (c.isEmpty()) continue;
    // Creating comes before the existence test, so with both flags set a missing folder can be
    // made and then accepted.
    if (create) ensureFolderExists(c, 511);
    if (mustExist && !folderExists(c)) continue;
    return c;
  }
  return TPathImpl<CWindowsPathTraits>();
}

namespace {
std::mutex& envMutex() {
  static std::mutex m;
  return m;
}
std::map<String, String>& envCache() {
  static std::map<String, String> m;
  return m;
}
}  // namespace

String CCachedEnvVars::get(const String& name) {
  std::lock_guard<std::mutex> lock(envMutex());
  auto& cache = envCache();
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  const char* v = std::getenv(name.toUTF8().c_str());
  // An unset variable is cached as an empty string too, so callers cannot tell it from an empty
  // one.
  String value = v ? String(v) : String();
  cache[name] = value;
  return value;
}

void CCachedEnvVars::clear() {
  std::lock_guard<std::mutex> lock(envMutex());
  envCache().clear();
}

}  // namespace basq
