// A plan's run reports, named towards the API by the short id of their
// folder: listed, shown as a page and deleted; the statistics of all plans'
// runs summed; and which plans can be verified.

#include <algorithm>
#include <vector>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "basq/Process.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/BackupReport.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/UrlSafeShortId.h"
#include "hgwy/VerifyTask.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/DefaultFolders.h"
#include "strx/PlanInterfaces.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

bool isFolderEntry(basq::CFileSystemIterator& entries) {
  return entries.getItemType() == basq::IFileInfoBase::typeFolder;
}

}  // namespace

namespace {

// Where the plan's runs write their reports: below the plan's own control
// folder, which need not be the one the directory would give it.
ApiCore::WindowsPath reportsFolderOf(const strx::IBackupPlanBase& plan) {
  return strx::getPlanReportsFolder(ApiCore::WindowsPath(plan.getControlFolder()));
}

}  // namespace

// Errors from findPlan leave here unconverted; listPlanReports and openPlanReport call this inside
// their own withConnectionErrors.
ApiCore::WindowsPath ApiCore::getPlanReportsFolder(const String& planId) {
  return reportsFolderOf(*findPlan(planId));
}

// Lists the ended runs of a plan, newest first. A missing reports folder gives an empty list, and
// a report that fails to load with a CError is logged and left out, so one damaged folder does not
// hide the others.
Ziza::BackupReportInfoList ApiCore::listPlanReports(const String& planId) {
  return withConnectionErrors([&] {
    const WindowsPath reportsFolder = getPlanReportsFolder(planId);
    std::vector<P<CBackupReport>> reports;
    if (basq::folderExists(reportsFolder)) {
      basq::CFileSystemIterator entries(reportsFolder);
      while (entries.next()) {
        if (!isFolderEntry(entries)) continue;
        const WindowsPath folder = entries.getPath();
        // One of the two files is enough. A folder with neither is passed over silently instead of
        // being logged as a broken report.
        if (!basq::fileExists(folder << strx::getDefaultReportFileName()) &&
            !basq::fileExists(folder << strx::getDefaultReportSummaryFileName()))
          continue;
        try {
          P<CBackupReport> report(new CBackupReport(folder));
          // Without a valid end time the run has no end to show, so it stays out of the list.
          if (report->getEndTime().isValid()) reports.push_back(report);
        } catch (const basq::CError& e) {
          basq::logError(e, "Error loading backup report from folder: " + folder.toString() + ". Ignoring.");
        }
      }
    }
    // Stable, so reports that compare as equal keep the order in which the file system delivered
    // them.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const P<CBackupReport>& a, const P<CBackupReport>& b) {
                       return compareBackupReportsNewestFirst(*a, *b);
                     });
    Ziza::BackupReportInfoList list;
    for (const P<CBackupReport>& report : reports) {
      Ziza::BackupReportInfo info;
      // The id is the encoded full folder path. openPlanReport and deletePlanReport decode it and
      // check it against the plan's reports folder.
      info.setReportId(encodeUrlSafeShortId(report->getReportFolder().toString()).toUTF8());
      info.setLabel(report->getPlanName().toUTF8());
      info.setBackupStartTime(toUnixSeconds(report->getStartTime()));
      info.setBackupEndTime(toUnixSeconds(report->getEndTime()));
      const CBackupReport::CHeader& header = report->getHeader();
      // Clamped before the cast to 32 bits: 5,000,000,000 errors become 2,147,483,647, and a
      // negative count becomes 0 so that it cannot be mistaken for the -1 below.
      info.setErrorCount(header.hasStatistics() ? static_cast<int32_t>(std::clamp<int64_t>(
                                                      header.getStatistics().getErrorCount(), 0, INT32_MAX))
                                                : -1);  // -1: no statistics
      list.AddLast(info);
    }
    return list;
  });
}

// Renders the report as an HTML page in the temporary folder and opens it with the default
// application. The page is left in place afterwards, since the application may still be reading
// it.
void ApiCore::openPlanReport(const String& planId, const String& reportId) {
  withConnectionErrors([&] {
    // The id comes from the API program: it may only name a report of this
    // plan, never another folder whose page would be shown.
    const WindowsPath folder(decodeUrlSafeShortId(reportId));
    if (!isWithinFolder(getPlanReportsFolder(planId), folder)) throw basq::CError(u"Invalid report id");
    CBackupReport report(folder);
    int64_t n;
    {
      // The generator is shared by the process, so drawing a number needs its mutex. The block
      // ends the lock before the slower rendering starts.
      basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
      n = basq::CMTRand::getGlobal().rand63();
    }
    const WindowsPath file = getTemporaryFolder() << String("report" + std::to_string(n) + ".html");
    try {
      report.writeHtmlToFile(file);
    } catch (const basq::CError&) {
      // Rendering may have left a partial page, or none at all, hence the ignored not-found case.
      // The original error then goes on to the caller.
      basq::deleteFile(file, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
      throw;
    }
    basq::openFileWithDefaultApp(file);
  });
}

// Adds up the statistics in the report folders of the enumerated plans. What was read once is
// cached by folder path, so a later call reads just the reports that are new to it.
std::shared_ptr<Ziza::BackupStats> ApiCore::getOverallBackupStats() {
  return withConnectionErrors([&] {
    std::vector<WindowsPath> reportsFolders;
    P<basq::ITEnum<P<strx::IBackupPlanBase>>> plans =
        m_planDirectory->getBackupPlanIEnum(strx::kLogPlanLoadErrors, strx::kNoLoadWarnings);
    for (P<strx::IBackupPlanBase> plan; plans->next(plan);) reportsFolders.push_back(reportsFolderOf(*plan));

    strx::CBackupStatistics totals;
    int64_t count = 0;
    for (const WindowsPath& reportsFolder : reportsFolders) {
      if (!basq::folderExists(reportsFolder)) continue;
      basq::CFileSystemIterator entries(reportsFolder);
      while (entries.next()) {
        if (!isFolderEntry(entries)) continue;
        const WindowsPath folder = entries.getPath();
        const String key = folder.toString();
        try {
          {
            // The lock covers the lookup, not the reading of a report further down. Two calls at
            // the same time may therefore both read one folder; the later one overwrites the
            // entry.
            basq::CMutexLock lock(m_statisticsCacheMutex);
            auto cached = m_statisticsCache.find(key);
            if (cached != m_statisticsCache.end()) {
              ++count;
              totals += cached->second;
              continue;
            }
          }
          // A run still going has no summary yet: read again next time.
          if (!basq::fileExists(folder << strx::getDefaultReportSummaryFileName())) continue;
          const CBackupReport report(folder);
          // A report without statistics still counts as one backup and adds zeros. Three reports,
          // one of them without statistics, give a count of 3 and the sums of the other two.
          const strx::CBackupStatistics statistics =
              report.getHeader().hasStatistics() ? report.getHeader().getStatistics() : strx::CBackupStatistics();
          // Reached after the report has loaded, so a folder that throws while loading changes
          // neither the count nor the totals.
          ++count;
          totals += statistics;
          // The loop walks the folders on disk, not the cache, so an entry whose folder is gone
          // adds nothing to later sums.
          basq::CMutexLock lock(m_statisticsCacheMutex);
          m_statisticsCache[key] = statistics;
        } catch (const std::exception& e) {
          basq::logWarning(e, "While accumulating stats: error loading backup report from folder: " + key +
                                  ". Ignoring.");
        }
      }
    }

    auto stats = std::make_shared<Ziza::BackupStats>();
    stats->setKnownToBeNotNull(true);
    stats->setProcessedFileCount(totals.getProcessedCountValues().getTotalValue());
    stats->setProcessedFileSize(totals.getProcessedFileMainDataSize());
    stats->setBackupFileCount(totals.getChangedCountValues().getTotalValue());
    stats->setBackupFullFileSize(totals.getChangedFullSizeValues().getTotalValue());
    stats->setBackupChangedFileSize(totals.getChangedDiffSizeValues().getTotalValue());
    stats->setDeletedFileCount(totals.getDeletedCountValues().getTotalValue());
    stats->setHardLinkCount(totals.getHardLinkCount());
    stats->setImageFullVolumeSize(totals.getImageBackupVolumeSizeSum());
    stats->setImageChangedVolumeSize(totals.getImageBackupPayloadSourceSize());
    stats->setImageWrittenPayloadSize(totals.getImageBackupPayloadDestSize());
    stats->setImageWrittenOverheadSize(totals.getImageBackupOverheadSize());
    stats->setBackupCount(count);
    stats->setBackupRunTimeSeconds(totals.getRunTime().toSeconds());
    stats->setBackupPrepareTimeSeconds(totals.getPrepareTime().toSeconds());
    stats->setBackupErrorCount(totals.getErrorCount());
    return stats;
  });
}

// Deletes the report and summary files by name and then the folder, provided nothing else is in
// it. Other files in the folder are left alone.
void ApiCore::deletePlanReport(const String& planId, const String& reportId) {
  withConnectionErrors([&] {
    P<strx::IBackupPlanBase> plan = findPlan(planId);
    const WindowsPath reports = strx::getPlanReportsFolder(WindowsPath(plan->getControlFolder()));
    const WindowsPath folder(decodeUrlSafeShortId(reportId));
    // Must come before the deletion: the id is decoded from the caller's text and could name a
    // folder outside this plan's reports.
    if (!isWithinFolder(reports, folder)) throw basq::CError(u"Invalid report id");
    for (const String& name : {strx::getDefaultReportFileName(), strx::getDefaultReportSummaryFileName()})
      basq::deleteFile(folder << name, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
    // Best effort: with both files gone listPlanReports no longer shows the folder, so failing to
    // remove it is not reported as a failed deletion.
    try {
      if (basq::folderExists(folder) && basq::isFolderEmpty(folder)) basq::deleteEmptyFolder(folder, true);
    } catch (const std::exception&) {
    }
  });
}

bool ApiCore::isVerifyPlanSupported(const String& planId) {
  return withConnectionErrors([&] { return isVerifiableBackupFormat(findPlan(planId)->getBackupFormat()); });
}

}  // namespace hgwy
