/*
 * Writes log entries as UTF-8 lines and may hold back lines of chosen types to save stream writes.
 * Held lines go out ahead of the next line that is not held, so the order of entries is kept;
 * size, entry time, a flush or destruction also release them. One mutex guards both the held bytes
 * and the writes. The multicaster and the filter only pass entries on to other writers.
 */
#include "strx/StructuredLogWriter.h"

#include <algorithm>
#include <string>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"

namespace strx {

CStructuredLogWriterBase::~CStructuredLogWriterBase() {
  // An exception must not leave the destructor, so a failed last write is only logged.
  try {
    basq::CMutexLock lock(m_lock);
    writeOut(std::string());
  } catch (const std::exception& e) {
    basq::logError(e, "Error writing the last lines of a structured log.");
  }
}

void CStructuredLogWriterBase::logEntry(const CStructuredLogEntry& entry) {
  // The text is made before the lock is taken, which keeps other threads waiting only for the
  // write.
  std::string line = entry.toString().toUTF8();
  line += '\n';
  {
    basq::CMutexLock lock(m_lock);
    if (m_heldTypes.find(entry.getTypeChar()) == std::u16string::npos) {
      writeOut(line);
    } else {
      // The age of held lines is judged by the entries' own times, with no timer behind it. If no
      // further entry comes, they wait for a flush or the destructor.
      const int64_t at = entry.getTime().toMicros();
      if (m_held.empty()) m_heldSince = at;
      m_held += line;
      // A clock that went back writes out too.
      if (m_held.size() >= kHeldBytes || at < m_heldSince || at - kHeldMicros >= m_heldSince) writeOut(std::string());
    }
  }
  // Runs after the block above has released the lock, since flush takes it itself.
  if (entry.mustFlushAfterWritingEntry()) flush();
}

void CStructuredLogWriterBase::flush() {
  basq::CMutexLock lock(m_lock);
  writeOut(std::string());
  m_stream->flush();
}

// The caller must hold m_lock. An empty line means that only the held bytes are to go out.
void CStructuredLogWriterBase::writeOut(const std::string& line) {
  if (m_held.empty()) {
    if (!line.empty()) m_stream->write(line.data(), static_cast<int64_t>(line.size()));
    return;
  }
  // Taken first: a failed write reports its error once and is not repeated.
  std::string bytes;
  bytes.swap(m_held);
  bytes += line;
  m_stream->write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

basq::P<basq::IOutStream> CStructuredLogWriterBase::openStream(basq::TPathImpl<basq::CWindowsPathTraits> path,
                                                                bool truncate, bool waitAfterTruncate) {
  // Has to be read before the stream is opened, because opening with truncate discards the old
  // start.
  const std::string oldStamp = truncate && waitAfterTruncate ? readStartStamp(path) : std::string();
  basq::P<basq::IOutStream> stream(new basq::CWindowsFileAppendStream(path, truncate));
  if (truncate) {
    stream->flush();
    // An empty old stamp equals no real one, so the wait then ends at once.
    if (waitAfterTruncate) waitUntilNewStamp({oldStamp});
  }
  return stream;
}

std::string CStructuredLogWriterBase::readStartStamp(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  const size_t size = CStructuredLogEntry::getTimeStampString(basq::CTime::now()).toUTF8().size();
  std::string bytes(size, '\0');
  try {
    if (!basq::fileExists(path)) return std::string();
    basq::CFileStream file(path, basq::IIOStream::accessRead);
    bytes.resize(static_cast<size_t>(file.readLax(bytes.data(), static_cast<int64_t>(size))));
  } catch (const basq::CError&) {
    // Unreadable now: it cannot be told from anything, so no wait is owed.
    return std::string();
  }
  // Fewer bytes than a full stamp count as no stamp.
  return bytes.size() == size ? bytes : std::string();
}

void CStructuredLogWriterBase::waitUntilNewStamp(const std::vector<std::string>& oldStamps) {
  for (;;) {
    const basq::CTime now = basq::CTime::now();
    const std::string stamp = CStructuredLogEntry::getTimeStampString(now).toUTF8();
    if (std::find(oldStamps.begin(), oldStamps.end(), stamp) == oldStamps.end()) return;
    // To the start of the next second, which the stamp shows.
    const int64_t intoSecond = ((now.toMicros() % 1000000) + 1000000) % 1000000;
    // Rounds up to whole milliseconds, so the sleep does not aim short of the boundary: with 1
    // microsecond left it sleeps 1 ms, not 0. The loop checks the stamp again afterwards.
    basq::CThread::sleep((1000000 - intoSecond + 999) / 1000);
  }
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
  // Keyed by address, so adding a writer twice still delivers each entry once. Null is ignored.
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
