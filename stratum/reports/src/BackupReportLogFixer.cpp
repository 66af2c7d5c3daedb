/*
 * Repairs the end of a backup report log so that its last line is one a run may end with. fixLog
 * has examineTail judge the last line, cut it if it is incomplete, and look again, then appends a
 * PAUSED entry where the end is still not acceptable. m_fixed records that a change was begun. A
 * missing or empty file is left alone.
 */
#include "strx/BackupReportLogFixer.h"

#include <algorithm>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/BackupReportEntryInterpreter.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupReportWriter.h"
#include "strx/StructuredInfoLogEntry.h"

namespace strx {

namespace {

// Only the log's tail is read, in windows growing by 4 from 16 KiB to 1 MiB: a damaged end lies
// near the tail, and the rest of a long log is never touched.
constexpr int64_t kFirstWindow = 16 * 1024;
constexpr int64_t kLastWindow = 1024 * 1024;

}  // namespace

void CBackupReportLogFixer::fixLog() {
  if (!basq::fileExists(m_path)) return;
  if (basq::P<basq::IInStream>(new basq::CWindowsFileInStream(m_path))->getLength() == 0) return;
  // Ends because each further round follows a cut, and a cut leaves the log empty or ending in a
  // line feed, which the next round does not cut.
  for (;;) {
    int64_t length = 0;
    Tail tail = examineTail(&length);
    if (tail == Tail::Complete) return;
    // After a cut the line before it is judged like any last line; an empty
    // log has none.
    if (tail == Tail::NeedsPausedEntry || length == 0) break;
  }
  appendPausedEntry();
}

CBackupReportLogFixer::Tail CBackupReportLogFixer::examineTail(int64_t* lengthAfter) {
  const basq::String pathText = m_path.toString();
  basq::P<basq::IInStream> in(new basq::CWindowsFileInStream(m_path));
  const int64_t length = in->getLength();
  *lengthAfter = length;
  // The tail read so far, bytes [start, length); each larger window reads
  // only what lies before it.
  std::string tail;
  int64_t start = length;
  // The windows are 16, 64, 256 and 1024 KiB. For a log of 100 KiB the first read starts at 84
  // KiB; the second starts at 36 KiB and fetches only the 48 KiB before the first.
  for (int64_t window = kFirstWindow;; window *= 4) {
    int64_t newStart = length - std::min(length, window);
    if (newStart < start) {
      std::string more(static_cast<size_t>(start - newStart), '\0');
      in->seek(newStart);
      in->read(more.data(), static_cast<int64_t>(more.size()));
      tail.insert(0, more);
      start = newStart;
    }
    const bool endsWithLineFeed = !tail.empty() && tail.back() == '\n';
    std::string text = tail.substr(0, endsWithLineFeed ? tail.size() - 1 : tail.size());
    // Text from the first zero byte on is not part of a line. Without a zero byte find gives npos,
    // and min keeps the full size.
    text.resize(std::min(text.size(), text.find('\0')));
    size_t lastLineFeed = text.rfind('\n');
    // The start of the last line is known once a line feed precedes it or the tail reaches back to
    // the start of the file.
    if (lastLineFeed != std::string::npos || start == 0) {
      size_t lineStart = lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1;
      if (endsWithLineFeed) {
        std::string line = text.substr(lineStart);
        if (isValidLastLine(line)) return Tail::Complete;
        basq::logError("Structured backup log '" + pathText + "' ends with an entry that is not valid as the last entry: '" +
                       basq::String::fromUTF8(line) + "'.");
        return Tail::NeedsPausedEntry;
      }
      basq::logError("Structured backup log '" + pathText + "' does not end in a linebreak. Removing incomplete line.");
      // The read stream is released before the file is opened for writing.
      m_fixed = true;
      in = nullptr;
      // lineStart counts within the tail, so start is added to get the file position. With start
      // 1000 and the last line feed at 49, the file is cut to 1050 bytes and keeps that line feed.
      int64_t cutAt = start + static_cast<int64_t>(lineStart);
      basq::P<basq::IOutStream>(new basq::CWindowsFileOutStream(m_path, false))->setLength(cutAt);
      *lengthAfter = cutAt;
      return Tail::IncompleteLineCut;
    }
    // The last line is longer than the largest window, so there is no known place to cut. Ending
    // it with a line feed puts the PAUSED entry on a line of its own.
    if (window >= kLastWindow) {
      basq::logError("No last line found in tail of structured backup log '" + pathText + "'.");
      if (!endsWithLineFeed) {
        basq::logError("Structured backup log '" + pathText +
                       "' does not end in a linebreak. Unable to the last line because its start is unknown. "
                       "Simply adding line break.");
        m_fixed = true;
        in = nullptr;
        basq::P<basq::IOutStream>(new basq::CWindowsFileAppendStream(m_path, false))->write("\n", 1);
      }
      return Tail::NeedsPausedEntry;
    }
  }
}

// Accepts the three closing info codes and fatal or pausing errors. A line of a type the parser
// does not handle gives a null entry and is refused.
bool CBackupReportLogFixer::isValidLastLine(const std::string& utf8Line) const {
  basq::String line = basq::String::fromUTF8(utf8Line);
  basq::String infoCode;
  int type = CBackupReportEntryInterpreter::Other;
  try {
    basq::P<CStructuredLogEntry> entry = CBackupReportReader::createEntryParser()->parseEntry(line);
    if (entry) {
      if (auto info = dynamic_cast<const CStructuredInfoLogEntry*>(entry.get())) infoCode = info->getInfoCode();
      type = CBackupReportEntryInterpreter().getEntryType(*entry, nullptr);
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Error trying to parse last line of structured backup log as info entry (log path: '" +
                          m_path.toString() + "', last line: '" + line + "').");
    // Reset, because the info code may already be set when a later step throws.
    infoCode.clear();
    type = CBackupReportEntryInterpreter::Other;
  }
  return infoCode == "PAUSED" || infoCode == "FINISHED" || infoCode == "ABORTED" ||
         type == CBackupReportEntryInterpreter::FatalError || type == CBackupReportEntryInterpreter::PausingError;
}

void CBackupReportLogFixer::appendPausedEntry() {
  basq::logError("Structured backup log '" + m_path.toString() + "' does not end in a valid entry. Adding 'PAUSED' entry.");
  m_fixed = true;
  // Opened for appending, so the lines already there stay.
  basq::P<CBackupReportWriter> writer(new CBackupReportWriter(m_path, CStructuredLogWriter::kAppend,
                                                              CStructuredLogWriter::kNoWaitAfterTruncate, nullptr));
  writer->logState(CBackupStateLogEntry::PAUSED);
}

}  // namespace strx
