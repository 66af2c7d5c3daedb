#pragma once
// The process log. Records go to every registered sink: the XML log of the
// process, stderr when BASQ_LOG_STDERR=1, and sinks that tests install to
// check what was logged.

#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/String.h"

namespace basq {

enum LogLevel : int { LogFatal = 0, LogError = 1, LogWarning = 2, LogInfo = 3, LogDebug = 4 };

const char* logLevelName(LogLevel level);

struct CLogRecord {
  LogLevel level = LogInfo;
  String message;
  String context;
  PC<CError> error;       // attached error, if any
  int64_t timeMicros = 0; // CTime of the record
  uint64_t threadID = 0;
  String threadName;      // dotted name as given, never cut
};

class ILogSink : public virtual IBase {
 public:
  virtual void write(const CLogRecord& record) = 0;
};

// Sinks are called under one process-wide lock, in the order added. The
// lock is re-entrant: a sink may log (and add or remove sinks) as it writes.
void addLogSink(ILogSink* sink);
void removeLogSink(ILogSink* sink);

// The name logged for the calling thread; CThread sets it.
void setCurrentThreadLogName(const String& name);
String getCurrentThreadLogName();

void log(LogLevel level, const String& message, const String& context = String(), const CError* error = nullptr);
void logError(const String& message);
void logError(const std::exception& e, const String& message = String(), const String& context = String());
void logWarning(const String& message);
void logWarning(const std::exception& e, const String& message = String(), const String& context = String());
void logInfo(const String& message);
void logInfo(const std::exception& e, const String& message = String(), const String& context = String());
void logDebug(const String& message);

// Collects records while it lives; for tests of behaviour defined by log text.
class CLogCapture : public CBase, public ILogSink {
 public:
  CLogCapture();
  ~CLogCapture() override;
  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  void write(const CLogRecord& record) override;
  std::vector<CLogRecord> records() const;
  // True when a record of that level (any when level < 0) holds the text in
  // its message, context or attached error.
  bool contains(const String& text, int level = -1) const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<CLogRecord> m_records;
};

}  // namespace basq
