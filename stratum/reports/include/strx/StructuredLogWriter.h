#pragma once
// Writers of structured log entries: the writer base on a stream (which also
// opens log files), the file writer, the multicaster and the type filter.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/ThreadSafety.h"
#include "strx/StructuredLogEntry.h"

namespace strx {

class IStructuredLogWriter : public virtual basq::IBase {
 public:
  virtual void logEntry(const CStructuredLogEntry& entry) = 0;
  virtual void flush() = 0;
};

class CStructuredLogWriterBase : public basq::CBase, public virtual IStructuredLogWriter {
 public:
  explicit CStructuredLogWriterBase(basq::IOutStream* stream) : m_stream(stream) {}
  CStructuredLogWriterBase(const CStructuredLogWriterBase&) = delete;
  CStructuredLogWriterBase& operator=(const CStructuredLogWriterBase&) = delete;

  // The line, then a flush when the entry asks for one.
  void logEntry(const CStructuredLogEntry& entry) override;
  void flush() override;

  // Opens a log for appending: every line lands at the end of the file, also
  // when other writers (in this or another process) append to it. With
  // truncate the file is emptied and flushed at once, then, with
  // waitAfterTruncate, as waitUntilNewStamp for the old log's stamp.
  static basq::P<basq::IOutStream> openStream(basq::TPathImpl<basq::CWindowsPathTraits> path, bool truncate,
                                              bool waitAfterTruncate);

  // Readers tell a rewritten log by its first bytes, the first entry's time
  // to the second. The old log's first bytes (empty when it has fewer), read
  // before it is truncated; then waitUntilNewStamp sleeps only while the
  // clock still shows one of those seconds, so a new first entry differs.
  static std::string readStartStamp(const basq::TPathImpl<basq::CWindowsPathTraits>& path);
  static void waitUntilNewStamp(const std::vector<std::string>& oldStamps);

 protected:
  // The UTF-8 line and its line feed in one write, so that neither another
  // writer's line nor a reader's look at the file can split them.
  void logLine(const basq::String& line);

 private:
  // Guards the stream: a run's threads write and flush the one log.
  basq::CMutex m_lock;
  const basq::P<basq::IOutStream> m_stream PT_GUARDED_BY(m_lock);
};

class CStructuredLogWriter : public CStructuredLogWriterBase {
 public:
  CStructuredLogWriter(basq::TPathImpl<basq::CWindowsPathTraits> path, bool truncate, bool waitAfterTruncate);
  // The truncate and waitAfterTruncate flags, named at calls.
  static constexpr bool kTruncate = true;
  static constexpr bool kAppend = false;
  static constexpr bool kWaitAfterTruncate = true;
  static constexpr bool kNoWaitAfterTruncate = false;

  // Entries made now: an error (no flush) and an info code.
  void logError(const basq::CError& error);
  void logInfo(const basq::String& infoCode, bool mustFlush);

  const basq::TPathImpl<basq::CWindowsPathTraits>& getPath() const { return m_path; }

 private:
  basq::TPathImpl<basq::CWindowsPathTraits> m_path;
};

// Hands every entry and flush to each of its writers, in the order of their
// addresses. Adding or removing writers while another thread writes through
// it is not allowed.
class CStructuredLogMulticaster : public basq::CBase, public virtual IStructuredLogWriter {
 public:
  CStructuredLogMulticaster() = default;

  void addWriter(IStructuredLogWriter* writer);
  void removeWriter(IStructuredLogWriter* writer);
  void logEntry(const CStructuredLogEntry& entry) override;
  void flush() override;

 private:
  std::map<IStructuredLogWriter*, basq::P<IStructuredLogWriter>> m_writers;
};

// Passes on entries of the included types only; flushes always.
class CStructuredLogWriterFilter : public basq::CBase, public virtual IStructuredLogWriter {
 public:
  explicit CStructuredLogWriterFilter(IStructuredLogWriter* target) : m_target(target) {}

  void include(char16_t typeChar) { m_types.insert(typeChar); }
  void logEntry(const CStructuredLogEntry& entry) override;
  void flush() override { m_target->flush(); }

 private:
  basq::P<IStructuredLogWriter> m_target;
  std::set<char16_t> m_types;
};

}  // namespace strx
