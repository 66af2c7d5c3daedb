#include "strx/StructuredLogWriter.h"

#include <string>

#include "basq/FileStream.h"
#include "basq/Thread.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"

namespace strx {

void CStructuredLogWriterBase::logEntry(const CStructuredLogEntry& entry) {
  logLine(entry.toString());
  if (entry.mustFlushAfterWritingEntry()) flush();
}

void CStructuredLogWriterBase::flush() {
  basq::CMutexLock lock(m_lock);
  m_stream->flush();
}

void CStructuredLogWriterBase::logLine(const basq::String& line) {
  std::string bytes = line.toUTF8();
  bytes += '\n';
  basq::CMutexLock lock(m_lock);
  m_stream->write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

basq::P<basq::IOutStream> CStructuredLogWriterBase::openStream(basq::TPathImpl<basq::CWindowsPathTraits> path,
                                                                bool truncate, bool waitAfterTruncate) {
  basq::P<basq::IOutStream> stream(new basq::CWindowsFileAppendStream(path, truncate));
  if (truncate) {
    stream->flush();
    if (waitAfterTruncate) basq::CThread::sleep(1500);
  }
  return stream;
}

CStructuredLogWriter::CStructuredLogWriter(basq::TPathImpl<basq::CWindowsPathTraits> path, bool truncate,
                                           bool waitAfterTruncate)
    : CStructuredLogWriterBase(openStream(path, truncate, waitAfterTruncate)), m_path(std::move(path)) {}

void CStructuredLogWriter::logError(const basq::CError& error) {
  logEntry(CStructuredErrorLogEntry(error, basq::CTime::now(), false));
}

void CStructuredLogWriter::logInfo(const basq::String& infoCode, bool mustFlush) {
  logEntry(CStructuredInfoLogEntry(infoCode, basq::CTime::now(), mustFlush));
}

void CStructuredLogMulticaster::addWriter(IStructuredLogWriter* writer) {
  if (writer) m_writers.emplace(writer, writer);
}

void CStructuredLogMulticaster::removeWriter(IStructuredLogWriter* writer) { m_writers.erase(writer); }

void CStructuredLogMulticaster::logEntry(const CStructuredLogEntry& entry) {
  for (auto& [address, writer] : m_writers) writer->logEntry(entry);
}

void CStructuredLogMulticaster::flush() {
  for (auto& [address, writer] : m_writers) writer->flush();
}

void CStructuredLogWriterFilter::logEntry(const CStructuredLogEntry& entry) {
  if (m_types.count(entry.getTypeChar())) m_target->logEntry(entry);
}

}  // namespace strx
