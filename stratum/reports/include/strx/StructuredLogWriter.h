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
  // Writes the lines it holds; a failure is logged.
  ~CStructuredLogWriterBase() override;
  CStructuredLogWriterBase(const CStructuredLogWriterBase&) = delete;
  CStructuredLogWriterBase& operator=(const CStructuredLogWriterBase&) = delete;

  // The line, then a flush when the entry asks for one.
  void logEntry(const CStructuredLogEntry& entry) override;
  // The lines it holds, then the stream's flush.
  void flush() override;

  // Lines of these entry types (a report's folders and items: a run has
  // one or two per file) wait in memory and go out together in one write:
  // with the next line of any other type, so the order stays; at a flush;
  // once they come to kHeldBytes; once the first of them is kHeldMicros
  // older than the entry at hand (by the entries' times); and when the
  // writer goes. A process killed meanwhile loses them. Set before the
  // first entry.
  void holdLinesOfTypes(const char16_t* types) { m_heldTypes = types; }
  static constexpr size_t kHeldBytes = 64 * 1024;
  static constexpr int64_t kHeldMicros = 2000000;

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

 private:
  // The held lines, then line (empty or with its line feed), in one write,
  // so that neither another writer's line nor a reader's look at the file
  // can split a line.
  void writeOut(const std::string& line) REQUIRES(m_lock);

  // Guards the stream and the held lines: a run's threads write and flush
  // the one log.
  basq::CMutex m_lock;
  const basq::P<basq::IOutStream> m_stream PT_GUARDED_BY(m_lock);
  std::u16string m_heldTypes;
  std::string m_held GUARDED_BY(m_lock);
  // The time of the first held line's entry.
  int64_t m_heldSince GUARDED_BY(m_lock) = 0;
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
