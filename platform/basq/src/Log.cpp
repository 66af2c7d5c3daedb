#include "basq/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "basq/Time.h"

namespace basq {
namespace {

struct LogState {
  // Recursive: a sink may log itself (the XML log's factory reads settings
  // that log), and that record goes round the sinks too.
  std::recursive_mutex mutex;
  std::vector<P<ILogSink>> sinks;
  bool toStderr = [] {
    const char* v = std::getenv("BASQ_LOG_STDERR");
    return v && v[0] == '1';
  }();
};

LogState& state() {
  static LogState* s = new LogState;  // outlives every static destructor that logs
  return *s;
}

thread_local String t_threadName;

uint64_t currentThreadID() { return static_cast<uint64_t>(gettid()); }

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogFatal: return "fatal";
    case LogError: return "error";
    case LogWarning: return "warning";
    case LogInfo: return "info";
    case LogDebug: return "debug";
  }
  return "unknown";
}

void addLogSink(ILogSink* sink) {
  std::lock_guard lock(state().mutex);
  state().sinks.emplace_back(sink);
}

void removeLogSink(ILogSink* sink) {
  std::lock_guard lock(state().mutex);
  auto& v = state().sinks;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const P<ILogSink>& s) { return s.get() == sink; }), v.end());
}

void setCurrentThreadLogName(const String& name) { t_threadName = name; }
String getCurrentThreadLogName() { return t_threadName; }

void log(LogLevel level, const String& message, const String& context, const CError* error) {
  CPreserveLastSysError keepErrno;
  CLogRecord r;
  r.level = level;
  r.message = message;
  r.context = context;
  if (error) r.error = error->clone();
  r.timeMicros = CTime::now().toMicros();
  r.threadID = currentThreadID();
  r.threadName = t_threadName;
  LogState& s = state();
  // Recursive: a sink may log while it writes; it sees its own records.
  std::lock_guard lock(s.mutex);
  if (s.toStderr) {
    String line = String(logLevelName(level)) + ": " + message;
    if (!context.isEmpty()) line += " [" + context + "]";
    if (error) line += " -- " + error->toString();
    std::fprintf(stderr, "%s\n", line.toUTF8().c_str());
  }
  // A copy, so a sink may add or remove sinks while being called.
  std::vector<P<ILogSink>> sinks = s.sinks;
  for (auto& sink : sinks) {
    try {
      sink->write(r);
    } catch (...) {
      // A failing sink must not take the caller down with it.
    }
  }
}

static P<CError> toError(const std::exception& e) { return CStdExceptionError::exceptionToError(e); }

void logError(const String& message) { log(LogError, message); }
void logError(const std::exception& e, const String& message, const String& context) {
  log(LogError, message, context, toError(e).get());
}
void logWarning(const String& message) { log(LogWarning, message); }
void logWarning(const std::exception& e, const String& message, const String& context) {
  log(LogWarning, message, context, toError(e).get());
}
void logInfo(const String& message) { log(LogInfo, message); }
void logInfo(const std::exception& e, const String& message, const String& context) {
  log(LogInfo, message, context, toError(e).get());
}
void logDebug(const String& message) { log(LogDebug, message); }

CLogCapture::CLogCapture() {
  addRef();  // the capture lives on the stack of a test; the sink list must not free it
  addLogSink(this);
}

CLogCapture::~CLogCapture() { removeLogSink(this); }

void CLogCapture::write(const CLogRecord& record) {
  std::lock_guard lock(m_mutex);
  m_records.push_back(record);
}

std::vector<CLogRecord> CLogCapture::records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}

bool CLogCapture::contains(const String& text, int level) const {
  std::lock_guard lock(m_mutex);
  for (const auto& r : m_records) {
    if (level >= 0 && r.level != level) continue;
    if (r.message.contains(text) || r.context.contains(text) || (r.error && r.error->toString().contains(text))) return true;
  }
  return false;
}

void CLogCapture::clear() {
  std::lock_guard lock(m_mutex);
  m_records.clear();
}

}  // namespace basq
