#pragma once

#include <cstdint>
#include <string>

#include "basq/Base.h"
#include "basq/Path.h"

namespace strx {

// Repairs a report log that a crash left without a proper end: cuts an
// incomplete last line and, unless the log then ends with PAUSED, FINISHED,
// ABORTED or a fatal or pausing error, appends a PAUSED entry. Reads only
// the log's last MiB.
class CBackupReportLogFixer : public basq::CBase {
 public:
  explicit CBackupReportLogFixer(const basq::TPathImpl<basq::CWindowsPathTraits>& logPath) : m_path(logPath) {}
  CBackupReportLogFixer(const CBackupReportLogFixer&) = default;
  CBackupReportLogFixer& operator=(const CBackupReportLogFixer&) = default;

  void fixLog();
  bool hasFixedAnything() const { return m_fixed; }

 private:
  enum class Tail { Complete, NeedsPausedEntry, IncompleteLineCut };
  Tail examineTail(int64_t* lengthAfter);
  bool isValidLastLine(const std::string& utf8Line) const;
  void appendPausedEntry();

  basq::TPathImpl<basq::CWindowsPathTraits> m_path;
  bool m_fixed = false;
};

}  // namespace strx
