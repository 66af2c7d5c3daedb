// Importing the drivers of the computer that makes the medium: exported
// with DISM, the newest per driver identity, chosen by class and exclude
// patterns, installed into the mounted image. Nothing here fails the
// creation.

#include <chrono>
#include <map>
#include <set>

#include "RMBCommandText.h"
#include "RMBFiles.h"
#include "basq/Path.h"
#include "basq/SystemInfo.h"
#include "hgwy/RMBBatchRunner.h"
#include "hgwy/RMBDriverInfFile.h"
#include "hgwy/RMBDriverSelection.h"
#include "hgwy/RMBLibraryCreatorThread.h"

namespace RescueMediaBuilderLibrary {

namespace {

struct DriverInfo {
  basq::String infPath;
  basq::String date;
  DriverVersion version;
  basq::String versionText;
};

bool isNewerThan(const DriverInfo& candidate, const DriverInfo& existing) {
  if (candidate.version.key() != existing.version.key()) return existing.version < candidate.version;
  return existing.date < candidate.date;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

basq::String count(size_t n) { return basq::toString(static_cast<uint64_t>(n)); }

}  // namespace

bool CreatorThread::addHostDrivers(const Configuration& configuration) {
  if (!configuration.getAddHostDrivers()) return true;
  const int32_t architecture = configuration.getArchitecture();
  const bool host64 = basq::CSystemInfo::is64Bit();
  if ((architecture == TargetArchitecture::x86 && host64) || (architecture == TargetArchitecture::amd64 && !host64)) {
    logWarningText("Unable to add host drivers, because system differs from target architecture.");
    return true;
  }
  progress(0, translateWithGlobalService("Gathering drivers"));
  const basq::String exportFolder = workFolder() + "\\host_drivers";
  if (!files::isFolder(exportFolder)) files::makeFolders(exportFolder);
  if (!files::isFolder(exportFolder)) {
    logErrorText("Could not create host drivers export folder: " + exportFolder);
    return true;
  }
  const basq::String dism = adk().getDismPath(architecture);
  basq::String output;
  if (runCommand("\"" + dism + "\" /Online /Export-Driver /Destination:\"" +
                     basq::CWindowsPathTraits::toAPIPath(exportFolder) + "\"",
                 &output) != 0)
    return true;
  logInfoText("Export-Driver succeeded:\n" + output);
  if (TestDestroy()) return true;

  const std::vector<basq::String> infs = files::allFilesEndingWith(exportFolder, ".inf");
  const size_t n = infs.size();
  const basq::String examining = translateWithGlobalService("Examining drivers");
  logInfoText("Analyzing " + count(n) + " inf files of host drivers...");
  std::map<basq::String, DriverInfo> drivers;
  std::map<basq::String, std::set<basq::String>> classes;
  basq::String withoutClass;
  int shownWithoutClass = 0;
  for (size_t i = 0; i < n; ++i) {
    const basq::String& path = infs[i];
    progress(0.2 + 0.5 * i / n, examining);
    logInfoText("Reading: " + path);
    DriverInfFile inf;
    try {
      inf.load(path);
    } catch (const std::exception& e) {
      logWarningText("Could not read driver INF file " + path + ": " + basq::String(e.what()));
      continue;
    }
    const basq::String fileName = basq::TPathImpl<basq::CWindowsPathTraits>(path).getName();
    basq::String cls = inf.getDriverClass();
    if (cls.isEmpty()) {
      withoutClass += (withoutClass.isEmpty() ? "" : ", ") + fileName;
      if (shownWithoutClass++ < 6) {
        std::string bytes;
        files::readBytes(path, bytes);
        for (char& c : bytes)
          if (c == '\0') c = '.';
        // The first 1000 bytes: enough to see the file's kind, no flood.
        logInfoText("No class found in " + fileName + ". First 1000 chars (zero bytes replaced with .):\n" +
                    basq::String::fromLatin1(bytes.substr(0, 1000)));
      }
      cls = "unknown";
    }
    basq::String key = fileName.toLower() + "_" + inf.getDriverProvider().toLower();
    key.replace(" ", "");
    classes[cls.toLower()].insert(key);
    DriverInfo info{path, inf.getDriverDate(), inf.getDriverVersion(), inf.getDriverVersionText()};
    auto it = drivers.find(key);
    if (it == drivers.end())
      drivers.emplace(key, info);
    else if (isNewerThan(info, it->second))
      it->second = info;
  }
  if (!withoutClass.isEmpty()) logWarningText("Found drivers without class: " + withoutClass);
  basq::String listing = "Building driver DB done. Found following driver classes: ";
  for (const auto& [cls, keys] : classes) {
    listing += "\n" + cls + " (" + count(keys.size()) + (configuration.getVerboseDriverListing() ? " drivers) :" : " drivers)");
    if (configuration.getVerboseDriverListing())
      for (const auto& key : keys) {
        const DriverInfo& d = drivers[key];
        listing += "\n- " + d.infPath + " (" + key + ", version: " + d.versionText + ", date: " + d.date + ")";
      }
  }
  logInfoText(listing);

  std::vector<basq::String> patterns;
  for (const std::string& p : configuration.getExcludedDriverIdPatterns())
    patterns.push_back(basq::String::fromUTF8(p).toLower());
  if (patterns.empty())
    logInfoText("No drivers classes are explicitly excluded.");
  else
    logInfoText("Excluded driver ID patterns: " + basq::String::join(patterns, ", "));

  const DriverClassSelection selection = selectDriverClasses(configuration.getDriverClasses());
  const std::set<basq::String>& selected = selection.classes;
  if (selection.all)
    logInfoText("All driver classes selected for import.");
  else if (!selected.empty())
    logInfoText("These driver classes are selected for import: " +
                joinWithCommas(*selected.begin(), std::next(selected.begin()), selected.end()));
  else
    logWarningText("No driver classes selected for import. Will not import any drivers.");

  std::vector<std::pair<basq::String, int64_t>> install;
  for (const DriverClassDecision& d : decideDriverImport(classes, selection, patterns)) {
    if (!d.selected) {
      logInfoText("Skipped " + count(d.drivers) + " from unselected driver class " + d.driverClass + ".");
      continue;
    }
    logInfoText(count(d.drivers) + " drivers from selected class " + d.driverClass + " potentially included.");
    for (const basq::String& key : d.excluded)
      logWarningText("Excluding driver because it matched a driver ID exclude pattern: " + key);
    for (const basq::String& key : d.included) {
      const basq::String& path = drivers[key].infPath;
      install.emplace_back(path, files::folderTotalSize(basq::TPathImpl<basq::CWindowsPathTraits>(path).getParent().toString()));
    }
  }
  int64_t totalSize = 0;
  for (const auto& e : install) totalSize += e.second;
  const size_t k = install.size();
  logInfoText("Adding " + count(k) + " drivers with " + basq::toStringWithPrecision(totalSize / 1048576.0, 3) + " MB");
  if (TestDestroy()) return true;
  const basq::String copying = translateWithGlobalService("Copying driver:");
  int64_t lastCheck = nowMillis();
  size_t failures = 0;
  for (size_t j = 0; j < k; ++j) {
    const basq::String& path = install[j].first;
    const basq::String name = basq::TPathImpl<basq::CWindowsPathTraits>(
                                  path, basq::CWindowsPathTraits::pathNeedsToBeNormalizedToBeValid(path))
                                  .getName();
    progress(0.7 + 0.3 * j / n, copying + " " + name);
    if (!isSafeForCommandLine(path)) {
      logWarningText("Skipping driver whose path cmd.exe cannot take: " + path);
      ++failures;
    } else {
      basq::String command = "\"" + dism + "\" /Image:\"" + basq::CWindowsPathTraits::toAPIPath(workFolder() + "\\mount") +
                             "\" /Add-Driver /Driver:\"" + path + "\"";
      if (architecture == TargetArchitecture::amd64) command += " /ForceUnsigned";
      basq::String out;
      if (runCommand(command, &out) != 0) {
        logWarningText("Error adding driver: " + path);
        ++failures;
      } else {
        logInfoText("Successfully added driver: " + path);
      }
    }
    // Between installs an abort is looked for at most once per 1000 ms: each look costs a lock.
    if (nowMillis() - lastCheck >= 1000) {
      if (TestDestroy()) break;
      lastCheck = nowMillis();
    }
  }
  if (failures > 0) logWarningText("Could not add " + count(failures) + " of " + count(k) + " host drivers.");
  return true;
}

}  // namespace RescueMediaBuilderLibrary
