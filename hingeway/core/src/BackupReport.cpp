// A run's report folder: its header, its replayed events and its page.

#include "hgwy/BackupReport.h"

#include <map>

#include "basq/Files.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/UserFacingErrorMessage.h"
#include "strx/DefaultFolders.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/UserCommandFailedError.h"

namespace hgwy {

using basq::P;
using basq::PC;
using basq::String;

namespace {

String tr(const String& text) { return UserFacingErrorMessage::translateWithGlobalService(text); }
}  // namespace

// --- display texts of states

String IBackupActivity::CStateEventDisplayTextFactory::getDisplayText(const CStateEvent& event) {
  // While running, only the two activation states have a text of their own; any other, such as
  // runStateRunningAfterError, reads "Backing up...". A stopped state not listed below gives an
  // empty string, and the report page writes no row for an empty text.
  if (event.isRunning()) {
    const int s = event.getState();
    return tr(s == runStateActivatingStart || s == runStateActivatingResume ? "Activating..." : "Backing up...");
  }
  switch (event.getState()) {
    case runStateAborted: return tr("The backup was aborted.");
    case runStateFinished: return tr("Backup is finished.");
    case runStatePaused: return tr("The backup is paused.");
    case runStateProblem: return tr("A problem occurred during backup!");
    case runStateFinishedWithErrors: return tr("Backup is finished, but errors occurred.");
    case runStatePausedByTemporaryProblem: return tr("The backup is paused because a temporary problem occurred.");
    case runStatePausedForFreeSpace:
      return tr("The backup is paused because there is not enough free space to continue.");
    default: return String();
  }
}

// --- the interpreter

CBackupReportStatusInterpreter::CBackupReportStatusInterpreter(IBackupActivity::IStateEventDisplayTextFactory* factory)
    : m_factory(factory) {}

// An empty set gives false for both values of pausing, so "no pausing errors" does not imply that
// others exist.
bool CBackupReportStatusInterpreter::holdsKind(const ErrorSet& set, bool pausing) const {
  for (const auto& [kind, error] : set)
    if (isPausingErrorKind(kind.first, kind.second) == pausing) return true;
  return false;
}

P<CBackupReportStatusInterpreter::ProcessedEntry> CBackupReportStatusInterpreter::processEntry(
    const strx::CStructuredLogEntry& entry) {
  // Entries must arrive in the order of the log: errors are remembered here, and later PAUSED and
  // FINISHED entries are judged by them in processInfo. Null means that the entry says nothing
  // about the run's status.
  PC<basq::CError> error;
  const EntryType type = getEntryType(entry, &error);
  if (type == Other) return nullptr;
  P<ProcessedEntry> result(new ProcessedEntry);
  result->time = entry.getTime();
  result->entryType = type;
  result->error = error;
  if (type == Info) {
    auto info = dynamic_cast<const strx::CStructuredInfoLogEntry*>(&entry);
    return info ? processInfo(info->getInfoCode(), result) : nullptr;
  }
  if (!error) return nullptr;
  result->text = UserFacingErrorMessage(*error).getText();
  // Warnings are not remembered, so a run that met nothing else still ends as runStateFinished.
  if (type != Warning) {
    basq::CMutexLock lock(m_setsMutex);
    const ErrorKind kind(error->getDomain(), error->getCode());
    m_allErrors.emplace(kind, error);
    m_errorsSinceResume.emplace(kind, error);
  }
  switch (type) {
    case FatalError: {
      result->state = runStateProblem;
      basq::CMutexLock lock(m_fatalMutex);
      m_lastFatalError = error;
      break;
    }
    case PausingError:
      // This one error gets its own state and a complete sentence. Other pausing errors keep their
      // message, put after a general introduction.
      if (error->getDomain() == strx::getBackupErrorCodeDomain() && error->getCode() == 1) {
        result->state = runStatePausedForFreeSpace;
        result->text = tr("Backup is paused because there is not enough free space to continue.");
      } else {
        result->state = runStatePausedByTemporaryProblem;
        result->text = tr("Backup is paused because the following error occurred:") + " " + result->text;
      }
      break;
    // Warnings and errors that neither pause nor end the run arrive here: the backup carries on.
    default:
      result->running = 1;
      result->state = runStateRunningAfterError;
      break;
  }
  return result;
}

P<CBackupReportStatusInterpreter::ProcessedEntry> CBackupReportStatusInterpreter::processInfo(const String& code,
                                                                                              P<ProcessedEntry> r) {
  // Takes and releases m_fatalMutex within the call. The code here never holds both mutexes at
  // once, which rules out a deadlock between them; keep it so when adding a branch.
  auto clearFatal = [&] {
    basq::CMutexLock lock(m_fatalMutex);
    m_lastFatalError = nullptr;
  };
  // Only PAUSED, FINISHED and ABORTED pass through here, each with running 0. The other codes use
  // fixed, with running 1.
  auto byFactory = [&](int running, int state) {
    r->running = running;
    r->state = state;
    r->text = m_factory->getDisplayText(IBackupActivity::CStateEvent(r->time, running != 0, state));
  };
  auto fixed = [&](int running, int state, const char* text) {
    r->running = running;
    r->state = state;
    r->text = tr(text);
  };
  if (code == "RESUMED") {
    fixed(1, runStateResumed, "Backup was resumed.");
    // m_allErrors is left alone: an error from before the pause must still turn the later FINISHED
    // into runStateFinishedWithErrors.
    clearFatal();
    basq::CMutexLock lock(m_setsMutex);
    m_errorsSinceResume.clear();
  } else if (code == "PAUSED") {
    bool fatal;
    {
      basq::CMutexLock lock(m_fatalMutex);
      fatal = m_lastFatalError != nullptr;
    }
    bool pausing;
    {
      basq::CMutexLock lock(m_setsMutex);
      pausing = holdsKind(m_errorsSinceResume, true);
    }
    // A fatal error outranks a pausing one. After a pausing error, PAUSED gives
    // runStatePausedByTemporaryProblem; if RESUMED follows and then PAUSED without a new error,
    // the result is runStatePaused.
    byFactory(0, fatal ? runStateProblem : pausing ? runStatePausedByTemporaryProblem : runStatePaused);
  } else if (code == "FINALIZED") {
    fixed(1, runStateFinalized, "Backup has been finalized.");
  } else if (code == "VERIFIED") {
    fixed(1, runStateVerified, "Backup has been verified.");
  } else if (code == "FINISHED") {
    bool other;
    {
      basq::CMutexLock lock(m_setsMutex);
      // Asks for errors that are not of a pausing kind. A run that was only held up by pausing
      // errors and then went through counts as finished without errors.
      other = holdsKind(m_allErrors, false);
    }
    byFactory(0, other ? runStateFinishedWithErrors : runStateFinished);
    clearFatal();
  } else if (code == "ABORTED") {
    byFactory(0, runStateAborted);
    clearFatal();
  } else if (code == "ACTIVATING-START") {
    // A new run begins, so nothing remembered from an earlier one may colour it. ACTIVATING-RESUME
    // clears nothing; that is left to the RESUMED entry.
    fixed(1, runStateActivatingStart, "Activating...");
    {
      basq::CMutexLock lock(m_setsMutex);
      m_allErrors.clear();
      m_errorsSinceResume.clear();
    }
    clearFatal();
  } else if (code == "ACTIVATING-RESUME") {
    fixed(1, runStateActivatingResume, "Activating...");
  } else if (code == "STARTED") {
    fixed(1, runStateStarted, "Backup has started.");
  } else {
    return nullptr;
  }
  return r;
}

// --- the report and its header

String formatReportTime(const basq::CTime& time) {
  return formatTimeForDisplay(time, String(), kNoWeekDay, kWithSeconds);
}

// The titles are copied from m_planName, which therefore has to be declared before them in the
// class. These texts remain when the folder has no summary file.
CBackupReport::CHeader::CHeader()
    : m_planName(tr("Backup Report")), m_title(m_planName), m_titleWithTimes(m_planName) {}

// Takes the meta information only from the very first entry and stops at the first statistics
// entry. Without statistics, as in an unfinished run, m_hasStatistics is not set and the time
// texts are not filled.
void CBackupReport::CHeader::loadFromSummary(strx::CBackupReportReader& reader) {
  PC<strx::CBackupReportMetaInfoEntry> meta;
  bool first = true;
  while (reader.nextAvailable()) {
    PC<strx::CStructuredLogEntry> entry = reader.get();
    if (first) {
      first = false;
      if (auto m = dynamic_cast<const strx::CBackupReportMetaInfoEntry*>(entry.get())) {
        // Holds its own reference, because entry is released at the end of each pass while the
        // plan name is read after the loop.
        meta = PC<strx::CBackupReportMetaInfoEntry>(m);
        continue;
      }
    }
    if (auto s = dynamic_cast<const strx::CBackupReportStatisticsEntry*>(entry.get())) {
      m_hasStatistics = true;
      m_statistics = s->getStatistics();
      break;
    }
  }
  m_title = tr("Backup Report");
  if (meta) {
    m_planName = meta->getBackupPlanName();
    m_title = m_title + ": " + m_planName;
  }
  m_titleWithTimes = m_title;
  // For a plan "Photos" the title is "Backup Report: Photos", and the end time is added in
  // parentheses to the longer form. Without a valid end time both are the same.
  if (m_statistics.getEndTime().isValid()) {
    m_endTimeText = formatReportTime(m_statistics.getEndTime());
    m_titleWithTimes = m_titleWithTimes + " ( " + m_endTimeText + " )";
  }
  if (m_statistics.getStartTime().isValid()) m_startTimeText = formatReportTime(m_statistics.getStartTime());
}

CBackupReport::CBackupReport(const WindowsPath& reportFolder) : m_folder(reportFolder) {
  // A missing summary is not an error: the header keeps its defaults, and the page then says that
  // the backup has not finished.
  if (basq::fileExists(getSummaryPath())) {
    strx::CBackupReportReader reader(getSummaryPath());
    m_header.loadFromSummary(reader);
  }
}

basq::CTime CBackupReport::getStartTime() const { return m_header.getStatistics().getStartTime(); }
basq::CTime CBackupReport::getEndTime() const { return m_header.getStatistics().getEndTime(); }
CBackupReport::WindowsPath CBackupReport::getReportLogPath() const {
  return m_folder << strx::getDefaultReportFileName();
}
CBackupReport::WindowsPath CBackupReport::getSummaryPath() const {
  return m_folder << strx::getDefaultReportSummaryFileName();
}

bool compareBackupReportsNewestFirst(const CBackupReport& a, const CBackupReport& b) {
  // Reports without an end time come first, by latest start, then the ended ones by latest end.
  // With A ended at 10:00, B ended at 12:00 and C still open, the order is C, B, A. Equal times
  // give false both ways, as a sort requires.
  const bool aEnded = a.getEndTime().isValid(), bEnded = b.getEndTime().isValid();
  if (aEnded && bEnded) return a.getEndTime() > b.getEndTime();
  if (aEnded) return false;
  if (bEnded) return true;
  return a.getStartTime() > b.getStartTime();
}

}  // namespace hgwy
