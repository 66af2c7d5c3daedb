#include "strx/BackupReportReader.h"

#include "basq/Log.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/StructuredErrorLogEntry.h"

namespace strx {

namespace {

basq::P<CStructuredLogEntry> parseVolumeOrVerifierResult(const basq::String& line) {
  try {
    return new CBackupReportVolumeEntry(line);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Cannot parse " + line + " as CBackupReportVolumeEntry. Handle it as CBackupVerifierResultLogEntry...",
                     basq::String());
  } catch (const std::exception& e) {
    basq::logWarning(e,
                     "Cannot parse '" + line + "' as CBackupReportVolumeEntry. Handle it as CBackupVerifierResultLogEntry...",
                     basq::String());
  } catch (...) {
    basq::logWarning("Cannot parse '" + line + "' as CBackupReportVolumeEntry. Handle it as CBackupVerifierResultLogEntry...");
  }
  return new CBackupVerifierResultLogEntry(line);
}

}  // namespace

basq::P<CStructuredLogEntry> CBackupReportReader::CParser::parseEntry(const basq::String& line) const {
  switch (CStructuredLogEntry::parseTypeChar(line)) {
    case u'F': return new CBackupReportFolderEntry(line);
    case u'T': return new CBackupReportFolderItemEntry(line);
    case u'I': return new CBackupStateLogEntry(line);
    case u'W': return new CBackupVerifierResultLogEntry(line);
    case u'E': return new CStructuredErrorLogEntry(line, false);
    case u'N': return new CBackupReportStatisticsEntry(line);
    case u'M': return new CBackupReportMetaInfoEntry(line);
    case u'V': return parseVolumeOrVerifierResult(line);
    default: return nullptr;
  }
}

CBackupReportReader::CBackupReportReader(const basq::TPathImpl<basq::CWindowsPathTraits>& path)
    : CStructuredLogReaderBase(createEntryParser(), path) {}

CBackupReportReader::CBackupReportReader(basq::IInStream* stream, basq::IInStream* checkStream)
    : CStructuredLogReaderBase(createEntryParser(), stream, checkStream) {}

basq::P<IStructuredLogEntryParser> CBackupReportReader::createEntryParser() { return new CParser(); }

bool CBackupReportReader::nextAvailable() {
  bool more = CStructuredLogReaderBase::nextAvailable();
  if (more)
    if (auto folder = basq::dynamicCast<const CBackupReportFolderEntry>(get())) m_lastFolderEntry = folder;
  return more;
}

}  // namespace strx
