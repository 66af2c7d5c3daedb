#include "strx/AppDataFileSystems.h"

#include "basq/Files.h"
#include "basq/FileSystem.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"

namespace strx {

using basq::P;
using basq::String;
using basq::TSet;

namespace {

constexpr int CSIDL_APPDATA = 26, CSIDL_LOCAL_APPDATA = 28, CSIDL_FAVORITES = 6;
// A folder whose every item is backed up: no real paths and no name patterns left out.
constexpr const TSet<String>* kNoExcludedPaths = nullptr;
constexpr const TSet<String>* kNoExcludedNames = nullptr;

CBackupPath backupPathOf(const CNativePath& native) { return CBackupPath(native.toAbsolute(), CNativePath()); }

P<TSet<String>> setOf(std::initializer_list<String> items) { return P<TSet<String>>(new TSet<String>(items)); }

const TSet<String>* logAndSqliteWal() {
  static P<TSet<String>> set = setOf({u"*.log", u"*.sqlite-wal"});
  return set.get();
}

const TSet<String>* emptySet() {
  static P<TSet<String>> set = setOf({});
  return set.get();
}

CNativePath special(int csidl) { return basq::CSystemPaths::getWindowsSpecialFolder(csidl, false); }

// The package folders of local application data whose lower-cased names
// begin with one of the prefixes, with their data-modified times.
std::vector<std::pair<String, basq::CTime>> packageFolders(const std::vector<String>& prefixes) {
  std::vector<std::pair<String, basq::CTime>> out;
  const CNativePath packages = special(CSIDL_LOCAL_APPDATA) << String(u"Packages");
  if (!basq::folderExists(packages)) return out;
  basq::CFileSystemIterator it(packages, false);
  while (it.next()) {
    if (it.getItemType() != basq::IFileInfoBase::typeFolder) continue;
    const String lower = it.getName().toLower();
    for (const String& prefix : prefixes)
      if (lower.startsWith(prefix)) {
        out.emplace_back(it.getName(), it.getInfo()->getDataModifiedTime());
        break;
      }
  }
  return out;
}

CNativePath newestEdgePackage() {
  CNativePath chosen;
  basq::CTime chosenTime;
  bool any = false;
  for (const auto& [name, time] : packageFolders({u"microsoft.microsoftedge_", u"microsoft.microsoftedge.stable_"})) {
    if (!any || time >= chosenTime) {
      chosen = special(CSIDL_LOCAL_APPDATA) << String(u"Packages") << name;
      chosenTime = time;
      any = true;
    }
  }
  return chosen;
}

}  // namespace

void CAppDataFileSystem::discover(const String& rootLiteral, const std::function<CNativePath()>& findFolder,
                                  const TSet<String>* excludedRealPaths, const TSet<String>* excludedNamePatterns,
                                  const String& errorMessage,
                                  const std::function<void(const CNativePath&, TSet<String>&)>& addExcludedRealPaths) {
  const CBackupPath rootPath(rootLiteral);
  try {
    const CNativePath folder = findFolder();
    if (!folder.isEmpty() && basq::folderExists(folder)) {
      P<TSet<String>> realPaths;
      if (addExcludedRealPaths) {
        realPaths = new TSet<String>();
        addExcludedRealPaths(folder, *realPaths);
      } else if (excludedRealPaths) {
        realPaths = new TSet<String>(*excludedRealPaths);
      }
      m_root = new CVirtualMountPoint(rootPath, getRealFileSystem(), backupPathOf(folder), realPaths.get(),
                                      excludedNamePatterns);
    }
  } catch (const basq::CError& e) {
    basq::logError(e, errorMessage);
  }
  if (!m_root) m_root = new CVirtualFolder(rootPath);
}

CChromeFileSystem::CChromeFileSystem(IBackupFileSystem* realFileSystem) : CAppDataFileSystem(realFileSystem) {
  static P<TSet<String>> names = setOf({u"log", u"*.log", u"current session", u"*-journal", u"*.sqlite-wal"});
  discover(
      u"|$googlechrome|/",
      [] { return special(CSIDL_LOCAL_APPDATA) << String(u"Google") << String(u"Chrome") << String(u"User Data"); },
      nullptr, names, u"Error constructing Google Chrome filesystem. Using empty placeholder.",
      [](const CNativePath& folder, TSet<String>& out) {
        out.insert(backupPathOf(folder << String(u"Default") << String(u"Cache")).getPath());
      });
}

CFavoritesFileSystem::CFavoritesFileSystem(IBackupFileSystem* realFileSystem) : CAppDataFileSystem(realFileSystem) {
  discover(
      u"|$favorites|/", [] { return special(CSIDL_FAVORITES); }, kNoExcludedPaths, kNoExcludedNames,
      u"Error constructing Internet Favorites filesystem. Using empty placeholder.");
}

CFirefoxFileSystem::CFirefoxFileSystem(IBackupFileSystem* realFileSystem) : CAppDataFileSystem(realFileSystem) {
  discover(
      u"|$firefox|/", [] { return special(CSIDL_APPDATA) << String(u"Mozilla") << String(u"Firefox"); },
      kNoExcludedPaths, logAndSqliteWal(), u"Error constructing firefox filesystem. Using empty placeholder.");
}

CMicrosoftEdgeFileSystem::CMicrosoftEdgeFileSystem(IBackupFileSystem* realFileSystem)
    : CAppDataFileSystem(realFileSystem) {
  discover(
      u"|$msedge|/",
      [] {
        const CNativePath data =
            special(CSIDL_LOCAL_APPDATA) << String(u"Microsoft") << String(u"Edge") << String(u"User Data");
        return basq::folderExists(data) ? data : newestEdgePackage();
      },
      emptySet(), logAndSqliteWal(), u"Error constructing Microsoft Edge filesystem. Using empty placeholder.");
}

CThunderbirdFileSystem::CThunderbirdFileSystem(IBackupFileSystem* realFileSystem)
    : CAppDataFileSystem(realFileSystem) {
  discover(
      u"|$thunderbird|/", [] { return special(CSIDL_APPDATA) << String(u"Thunderbird"); }, kNoExcludedPaths,
      logAndSqliteWal(), u"Error constructing thunderbird filesystem. Using empty placeholder.");
}

CWindowsCommunicationsAppsFileSystem::CWindowsCommunicationsAppsFileSystem(IBackupFileSystem* realFileSystem)
    : CAppDataFileSystem(realFileSystem) {
  discover(
      u"|$windows-commapps|/",
      [] {
        auto found = packageFolders({u"microsoft.windowscommunicationsapps_"});
        if (found.size() > 1)
          throw basq::CError(u"Found multiple app data folders for Windows Communications Apps.", String(), -1,
                             basq::CProps{{u"folder1", found[0].first}, {u"folder2", found[1].first}});
        return found.empty() ? CNativePath()
                             : special(CSIDL_LOCAL_APPDATA) << String(u"Packages") << found[0].first;
      },
      emptySet(), logAndSqliteWal(),
      u"Error constructing Windows Communications Apps filesystem. Using empty placeholder.");
}

const char16_t* const CWindowsContactsFileSystem::KnownFolderID = u"{56784854-C6CB-462B-8169-88E350ACB882}";

CKnownFolderFileSystem::CKnownFolderFileSystem(const String& name, const String& knownFolderID,
                                               IBackupFileSystem* realFileSystem)
    : CAppDataFileSystem(realFileSystem) {
  const String root = u"|$" + name + u"|/";
  discover(
      root, [knownFolderID] { return basq::CSystemPaths::getWindowsKnownFolder(knownFolderID, false); },
      kNoExcludedPaths, kNoExcludedNames,
      u"Error constructing known folder filesystem '" + root + u"'. Using empty placeholder.");
}

}  // namespace strx
