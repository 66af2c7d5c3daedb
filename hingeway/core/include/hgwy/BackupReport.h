#pragma once

// A run's report folder as the API shows it: its header from "summary.txt",
// the run's events replayed into readable lines, and the page of both.

#include <map>
#include <utility>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/BackupReportEntryInterpreter.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupStatistics.h"

namespace hgwy {

class IBackupActivity {
 public:
  class CStateEvent {
   public:
    CStateEvent(const basq::CTime& time, bool running, int state) : m_time(time), m_running(running), m_state(state) {}
    const basq::CTime& getTime() const { return m_time; }
    bool isRunning() const { return m_running; }
    int getState() const { return m_state; }

   private:
    basq::CTime m_time;
    bool m_running;
    int m_state;
  };

  class IStateEventDisplayTextFactory : public virtual basq::IBase {
   public:
    virtual basq::String getDisplayText(const CStateEvent& event) = 0;
  };

  class CStateEventDisplayTextFactory : public basq::CBase, public virtual IStateEventDisplayTextFactory {
   public:
    basq::String getDisplayText(const CStateEvent& event) override;
  };
};

// Run states after an event.
enum BackupRunState : int {
  runStateNone = 0,
  runStateAborted = 1,
  runStateFinished = 2,
  runStatePaused = 3,
  runStateProblem = 4,
  runStateFinishedWithErrors = 5,
  runStatePausedByTemporaryProblem = 6,
  runStateResumed = 7,
  runStateFinalized = 8,
  runStateRunningAfterError = 9,
  runStateActivatingStart = 10,
  runStateActivatingResume = 11,
  runStateStarted = 12,
  runStatePausedForFreeSpace = 13,
  runStateVerified = 14,
};

class CBackupReportStatusInterpreter : public strx::CBackupReportEntryInterpreter {
 public:
  class ProcessedEntry : public basq::CBase {
   public:
    basq::String text;
    basq::CTime time;
    int running = 0;
    int state = runStateNone;
    basq::PC<basq::CError> error;
    int entryType = 0;
  };

  explicit CBackupReportStatusInterpreter(IBackupActivity::IStateEventDisplayTextFactory* factory);

  // Null when the entry makes no event line.
  basq::P<ProcessedEntry> processEntry(const strx::CStructuredLogEntry& entry);

 private:
  using ErrorKind = std::pair<basq::String, int64_t>;
  using ErrorSet = std::map<ErrorKind, basq::PC<basq::CError>>;

  bool holdsKind(const ErrorSet& set, bool pausing) const;
  basq::P<ProcessedEntry> processInfo(const basq::String& infoCode, basq::P<ProcessedEntry> result);

  basq::P<IBackupActivity::IStateEventDisplayTextFactory> m_factory;
  basq::CMutex m_setsMutex;
  ErrorSet m_allErrors GUARDED_BY(m_setsMutex);
  ErrorSet m_errorsSinceResume GUARDED_BY(m_setsMutex);
  basq::CMutex m_fatalMutex;
  basq::PC<basq::CError> m_lastFatalError GUARDED_BY(m_fatalMutex);
};

class CBackupReport : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  class CHeader : public basq::CBase {
   public:
    CHeader();
    void loadFromSummary(strx::CBackupReportReader& reader);

    const basq::String& getPlanName() const { return m_planName; }
    const basq::String& getTitle() const { return m_title; }
    const basq::String& getTitleWithTimes() const { return m_titleWithTimes; }
    const basq::String& getStartTimeText() const { return m_startTimeText; }
    const basq::String& getEndTimeText() const { return m_endTimeText; }
    bool hasStatistics() const { return m_hasStatistics; }
    const strx::CBackupStatistics& getStatistics() const { return m_statistics; }

   private:
    basq::String m_planName;
    basq::String m_title;
    basq::String m_titleWithTimes;
    basq::String m_startTimeText;
    basq::String m_endTimeText;
    bool m_hasStatistics = false;
    strx::CBackupStatistics m_statistics;
  };

  explicit CBackupReport(const WindowsPath& reportFolder);

  const WindowsPath& getReportFolder() const { return m_folder; }
  const CHeader& getHeader() const { return m_header; }
  const basq::String& getPlanName() const { return m_header.getPlanName(); }
  basq::CTime getStartTime() const;
  basq::CTime getEndTime() const;
  WindowsPath getReportLogPath() const;
  WindowsPath getSummaryPath() const;

  // One self-contained HTML page of the run; every text from the logs is
  // escaped. Read errors and write errors are thrown.
  void writeHtml(basq::IOutStream& out) const;
  void writeHtmlToFile(const WindowsPath& path) const;

 private:
  WindowsPath m_folder;
  CHeader m_header;
};

// The order in which reports are listed: runs still going first, the later
// started first, then the one that ended last first.
bool compareBackupReportsNewestFirst(const CBackupReport& a, const CBackupReport& b);

// The time texts of reports: with seconds, no week day, empty when unset.
basq::String formatReportTime(const basq::CTime& time);

}  // namespace hgwy
