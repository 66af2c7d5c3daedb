/*
 * Keeps a log file that is a complete XML document after each successful append. Each append
 * writes its bytes and the closing tags at m_end, then moves m_end past the bytes alone, so the
 * next append overwrites the closing tags. open, startFile, rotate and write all go through
 * append; write, flush, close and getXMLData share m_mutex, which guards the descriptor and the
 * offset. A process-wide log lives in GlobalState, and a single sink hands records to it, creating
 * it on demand. readValidLog reads a log from outside and can mend one that was caught in the
 * middle of a write.
 */
#include "basq/XMLLog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "HostPath.h"
#include "basq/SystemPaths.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "basq/XMLWriter.h"

namespace basq {
namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<log>\n";
const std::string kTrailer = "</session>\n</log>\n";
const std::string kLogEnd = "</log>\n";

String isoTime(int64_t micros) { return CTimeFields::fromTimeUTC(CTime::fromMicros(micros)).toISODateTime(true); }

bool readWholeFile(const String& path, std::string& out) {
  std::ifstream in(path.toUTF8(), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Makes the folders above the file and not the file itself, since only parts followed by a slash
// are created. For "/var/log/app.xml" it tries "/var" and then "/var/log". Starting at index 1
// skips the root slash.
void ensureParentFolder(const String& path) {
  std::string p = path.toUTF8();
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throwSysError("mkdir " + String(part));
  }
}

String processName() {
  char buf[4096];
  // readlink does not terminate its result, so one byte of the buffer is kept back for the zero
  // added below. "/usr/bin/tool" gives "tool".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "process";
  buf[n] = 0;
  String s(buf);
  return s.afterLast('/');
}

// The mutex guards the other members. It is not held while a factory runs; creating marks that
// span, so a second caller neither starts another log nor blocks.
struct GlobalState {
  std::mutex mutex;
  P<CXMLLog> log;
  CXMLLog::CreateFunc factory;
  bool creating = false;
};

GlobalState& global() {
  static GlobalState* g = new GlobalState;  // used by logging during static destruction
  return *g;
}

// One permanent sink forwards every record to the global log of the
// moment, making it through the factory on the first record.
std::atomic<int> g_factoryGeneration{1};
// Holds the generation of the factory that last failed. A failure of the first factory stores 1
// here and stops further attempts; setGlobalCreateFunc raises the generation to 2, the two differ
// again, and the next record triggers a new try.
std::atomic<int> g_factoryFailed{0};

class CGlobalSink : public CBase, public ILogSink {
 public:
  void write(const CLogRecord& r) override {
    // Records the factory logs while it makes the log wait for the log.
    if (t_pending) {
      // The cap bounds memory if a factory logs without end; records past the first 1000 are
      // dropped.
      if (t_pending->size() < 1000) t_pending->push_back(r);
      return;
    }
    P<CXMLLog> log = CXMLLog::getGlobalIfExists();
    // After a failed attempt the sink waits for a new factory rather than
    // trying again (and complaining) on every record.
    if (!log && CXMLLog::haveGlobalCreateFunc() && g_factoryFailed.load() != g_factoryGeneration.load()) {
      std::vector<CLogRecord> pending;
      // Set before getGlobal runs, because a record logged by the factory comes back into this
      // method on the same thread. Being thread-local, it does not divert records of other
      // threads.
      t_pending = &pending;
      try {
        log = CXMLLog::getGlobal();
      } catch (const std::exception& e) {
        g_factoryFailed = g_factoryGeneration.load();
        std::fprintf(stderr, "Cannot create the XML log: %s\n", e.what());
      }
      // Must be cleared before the writes below, and after a failure too, since it points to a
      // local vector that is about to go away.
      t_pending = nullptr;
      if (log) {
        // The record that triggered the creation came first, so it is written before those the
        // factory logged. If there is no log, all of them are dropped.
        log->write(r);
        for (const auto& p : pending) log->write(p);
      }
      return;
    }
    if (log) log->write(r);
  }

 private:
  static thread_local std::vector<CLogRecord>* t_pending;
};

thread_local std::vector<CLogRecord>* CGlobalSink::t_pending = nullptr;

void ensureGlobalSink() {
  static std::once_flag once;
  std::call_once(once, [] { addLogSink(new CGlobalSink); });
}

}  // namespace

CXMLLog::CDefaultSessionHeaderFactory::CDefaultSessionHeaderFactory(const String& productID, const String& version,
                                                                    const String& edition)
    : m_product(productID), m_version(version), m_edition(edition) {}

CProps CXMLLog::CDefaultSessionHeaderFactory::getSessionAttributes() {
  CProps p;
  p.set("product", m_product);
  p.set("version", m_version);
  p.set("edition", m_edition);
  p.set("pid", toString(static_cast<int64_t>(::getpid())));
  // Zeroed and filled to one byte less than its size, so a cut-off host name is still terminated.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  p.set("host", String(host));
  // A user id without a passwd entry simply leaves the attribute out.
  if (passwd* pw = ::getpwuid(::geteuid())) p.set("user", String(pw->pw_name));
  p.set("start", isoTime(CTime::now().toMicros()));
  return p;
}

// An empty path opens nothing. If opening fails, the error goes to openError when the caller gave
// one, and the object remains as a closed log that drops its records; otherwise the constructor
// throws.
CXMLLog::CXMLLog(const String& path, ISessionHeaderFactory* header, bool lockFile, int64_t sizeLimit, bool truncate,
                 bool keepPrevious, P<CError>* openError)
    : m_path(path), m_header(header), m_sizeLimit(sizeLimit), m_keepPrevious(keepPrevious), m_lock(lockFile) {
  if (m_path.isEmpty()) return;
  try {
    open(truncate, lockFile);
  } catch (const CError& e) {
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!openError) throw;
    *openError = e.clone();
  }
}

CXMLLog::~CXMLLog() {
  try {
    close();
  } catch (...) {
    onExceptionInDestructorIgnored("CXMLLog::~CXMLLog");
  }
}

void CXMLLog::open(bool truncate, bool lockFile) {
  std::string p = detail::hostPathOf(m_path);
  ensureParentFolder(String(p));
  // Opened without O_TRUNC because the lock is not held yet: emptying the file here would destroy
  // a log that another process is writing. startFile truncates it once the lock is taken.
  m_fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m_fd < 0) throwSysError("open log file " + m_path);
  // LOCK_NB makes a second process fail at once instead of waiting for the first to end. A lock
  // held elsewhere gets its own error type, so callers can tell it from other failures.
  if (lockFile && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK)
      throw CLockFileError("Log file is in use by another process: " + m_path, CProps{{"path", m_path}});
    throwSysError(err, "lock log file " + m_path);
  }
  struct stat st {};
  ::fstat(m_fd, &st);
  int64_t size = st.st_size;
  if (truncate || size == 0) {
    startFile(true);
    return;
  }
  // Reuse the file when it ends as we leave it: before </log>.
  std::string tail(std::min<int64_t>(size, 64), '\0');
  bool valid = ::pread(m_fd, tail.data(), tail.size(), size - tail.size()) == static_cast<ssize_t>(tail.size()) &&
               tail.ends_with(kLogEnd);
  std::string head(std::min<int64_t>(size, 5), '\0');
  valid = valid && ::pread(m_fd, head.data(), head.size(), 0) == 5 && head == "<?xml";
  if (!valid) {
    // A file that does not look like a finished log is moved aside under a name with the current
    // milliseconds, so its content is kept and a fresh log takes the path.
    std::string aside = p + ".damaged-" + std::to_string(CTime::now().toMillis());
    if (::rename(p.c_str(), aside.c_str()) != 0) throwSysError("move damaged log file " + m_path);
    ::close(m_fd);
    m_fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fd < 0) throwSysError("open log file " + m_path);
    // flock belongs to the open file, not to the path, so the newly created file needs a lock of
    // its own.
    if (lockFile && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
      throw CLockFileError("Log file is in use by another process: " + m_path, CProps{{"path", m_path}});
    startFile(true);
    return;
  }
  // The new session goes where the closing log tag stood, after the previous session's end tag.
  // That tag and its newline are 7 bytes, so a file of 500 bytes gives m_end = 493.
  m_end = size - static_cast<int64_t>(kLogEnd.size());
  std::string s = sessionStart(false);
  append(s);
}

// Returns the session's start tag without its end tag, which append supplies as part of the
// trailer. The tag ends in ">" and a newline, the pair readValidLog searches for.
std::string CXMLLog::sessionStart(bool continued) {
  CBufferStream buf;
  CXMLWriter w(&buf, false);
  w.startElement("session");
  // Attributes whose names are not valid in XML are skipped, because addAttribute would throw and
  // the log could not be started.
  if (m_header)
    for (const auto& [k, v] : m_header->getSessionAttributes())
      if (CXMLWriter::isValidName(k)) w.addAttribute(k, v);
  if (continued) w.addAttribute("continued", "1");
  w.addText("\n");  // closes the start tag; the element stays open
  auto& b = buf.getBuffer();
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed());
}

// Empties the file and begins the document again. m_end has to be 0 before append, which writes at
// that offset.
void CXMLLog::startFile(bool /*withDeclaration*/) {
  if (::ftruncate(m_fd, 0) != 0) throwSysError("truncate log file " + m_path);
  std::string s = kDeclaration + sessionStart(false);
  m_end = 0;
  append(s);
}

// With m_end at 100 and 40 new bytes, this writes 58 bytes from offset 100, the 18-byte trailer
// included, and leaves m_end at 140, where the next call overwrites the trailer. If a write
// throws, m_end has not moved, so the next append starts again at the same place. The loop
// continues after partial writes and interrupted calls. Except while the constructor runs, the
// caller holds m_mutex.
void CXMLLog::append(const std::string& bytes) {
  std::string all = bytes + kTrailer;
  const char* p = all.data();
  size_t left = all.size();
  int64_t at = m_end;
  while (left > 0) {
    ssize_t n = ::pwrite(m_fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSysError("write log file " + m_path);
    }
    p += n;
    left -= n;
    at += n;
  }
  m_end += static_cast<int64_t>(bytes.size());
  // A shorter trailer is never written, so nothing stale can follow it.
}

// Starts the file over, after copying it to one previous file if asked: "app.xml" goes to
// "app.old.xml", "app.log" to "app.log.old". The copy is best effort; the log is emptied even when
// copying fails, so that the size limit still holds.
void CXMLLog::rotate() {
  std::string p = detail::hostPathOf(m_path);
  if (m_keepPrevious) {
    std::string o = p.ends_with(".xml") ? p.substr(0, p.size() - 4) + ".old.xml" : p + ".old";
    // Copy rather than rename: the lock stays on the one open file.
    std::string data(static_cast<size_t>(m_end) + kTrailer.size(), '\0');
    if (::pread(m_fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) {
      std::string tmp = o + ".tmp";
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      // The rename replaces the older copy in one step, and only after the new one was written and
      // closed without error.
      if (out) ::rename(tmp.c_str(), o.c_str());
    }
  }
  if (::ftruncate(m_fd, 0) != 0) throwSysError("truncate log file " + m_path);
  m_end = 0;
  // The running session goes on in the emptied file, so its repeated header carries the
  // "continued" attribute.
  append(kDeclaration + sessionStart(true));
}

std::string CXMLLog::formatEntry(LogLevel level, const String& message, int64_t timeMicros, const String& thread,
                                 uint64_t threadID, const String& context, const CError* error) {
  CBufferStream buf;
  CXMLWriter w(&buf, false);
  w.startElement("entry")
      .addAttribute("level", logLevelName(level))
      .addAttribute("time", isoTime(timeMicros))
      .addAttribute("thread", thread)
      .addAttribute("threadID", toString(threadID));
  if (!context.isEmpty()) w.addAttribute("context", context);
  w.addText(message);
  // Walks the chain of causes from the outermost error inwards. Each error element is ended before
  // the next begins, so they are siblings inside the entry, not nested.
  for (const CError* e = error; e; e = e->getCause().get()) {
    w.startElement("error").addAttribute("domain", e->getDomain()).addAttribute("code", toString(e->getCode()));
    w.addText(e->getMessage());
    for (const auto& [k, v] : e->getProps()) w.startElement("prop").addAttribute("name", k).addText(v).endElement();
    w.endElement();
  }
  w.endElement();
  auto& b = buf.getBuffer();
  // readValidLog relies on the newline after the end tag to find complete entries. Message text
  // cannot imitate that end tag, because the writer escapes "<".
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed()) + "\n";
}

void CXMLLog::writeEntry(LogLevel level, const String& message, const int64_t* timeSeconds) {
  CLogRecord r;
  r.level = level;
  r.message = message;
  // The caller's time is in whole seconds, so 5 becomes 5000000 microseconds; null means now.
  r.timeMicros = timeSeconds ? *timeSeconds * 1000000 : CTime::now().toMicros();
  r.threadID = CThread::getCurrentID();
  r.threadName = getCurrentThreadLogName();
  write(r);
}

void CXMLLog::write(const CLogRecord& r) {
  CPreserveLastSysError keep;
  // Formatted before taking the mutex, so threads wait for each other only during the file work.
  std::string entry = formatEntry(r.level, r.message, r.timeMicros, r.threadName, r.threadID, r.context, r.error.get());
  std::lock_guard lock(m_mutex);
  if (m_fd < 0) return;
  try {
    // The size checked includes the trailer. There is no second check after rotating, so an entry
    // larger than the whole limit is still written, into the fresh file.
    if (m_sizeLimit > 0 && m_end + static_cast<int64_t>(entry.size() + kTrailer.size()) > m_sizeLimit) rotate();
    append(entry);
    m_writeFailed = false;
  } catch (const CError& e) {
    // Logging never fails its caller; say so once per failure spell.
    if (!m_writeFailed) std::fprintf(stderr, "XML log write failed: %s\n", e.what());
    m_writeFailed = true;
  }
}

void CXMLLog::flush() {
  std::lock_guard lock(m_mutex);
  if (m_fd >= 0) ::fdatasync(m_fd);
}

// May be called repeatedly; later calls find no descriptor and return. Records written after
// closing are dropped without an error.
void CXMLLog::close() {
  std::lock_guard lock(m_mutex);
  if (m_fd < 0) return;
  ::fdatasync(m_fd);
  ::close(m_fd);  // also drops the lock
  m_fd = -1;
}

String CXMLLog::getXMLData() {
  std::lock_guard lock(m_mutex);
  // A closed log yields an empty document rather than the file's content. It has no session, so it
  // ends with kLogEnd and not with the full trailer.
  if (m_fd < 0) return String(kDeclaration + kLogEnd);
  std::string data(static_cast<size_t>(m_end) + kTrailer.size(), '\0');
  ssize_t n = ::pread(m_fd, data.data(), data.size(), 0);
  if (n != static_cast<ssize_t>(data.size())) throwSysError("read log file " + m_path);
  return String::fromUTF8(data);
}

// Accepts a file that has both the XML start and the closing log tag, retrying because a writer
// may be in the middle of an append. If no attempt succeeds, the last data read is mended.
// Attempts below 1 count as 1, and out is left alone when false is returned.
bool CXMLLog::readValidLog(const String& path, int attempts, int retryMillis, String& out) {
  std::string data;
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    if (i > 0) CThread::sleep(retryMillis);
    if (!readWholeFile(String(detail::hostPathOf(path)), data)) continue;
    if (data.starts_with("<?xml") && data.ends_with(kLogEnd)) {
      out = String::fromUTF8(data);
      return true;
    }
  }
  // Cut off mid-write: keep the complete entries and close the elements.
  if (!data.starts_with("<?xml")) return false;
  size_t session = data.rfind("<session");
  size_t lastEntry = data.rfind("</entry>\n");
  if (session == std::string::npos) return false;
  size_t headerEnd = data.find(">\n", session);
  if (headerEnd == std::string::npos) return false;
  // An entry counts only if it lies after the last session tag; an earlier one belongs to a
  // session that is already closed. With the session at 50, its header end at 200 and the last
  // entry's end tag at 300, the cut is at 309; without such an entry it is at 202.
  size_t cut = lastEntry != std::string::npos && lastEntry > session ? lastEntry + 9 : headerEnd + 2;
  out = String::fromUTF8(data.substr(0, cut) + kTrailer);
  return true;
}

P<CXMLLog> CXMLLog::getGlobalIfExists() {
  std::lock_guard lock(global().mutex);
  return global().log;
}

// Returns the global log, creating it if needed. While a creation is running, other callers, the
// factory itself included, get null instead of waiting, which avoids both deadlock and endless
// recursion.
P<CXMLLog> CXMLLog::getGlobal() {
  GlobalState& g = global();
  CreateFunc factory;
  {
    std::lock_guard lock(g.mutex);
    if (g.log || g.creating) return g.log;
    g.creating = true;
    factory = g.factory;
  }
  P<CXMLLog> made;
  try {
    // Without a factory, the log is named after the process in the default folder: locked,
    // appended to, limited to 10485760 bytes and with one previous file kept.
    if (factory)
      made = factory();
    else
      made = new CXMLLog(getDefaultLogFolder() + "/" + processName() + ".xml",
                         new CDefaultSessionHeaderFactory(processName(), "", ""), true, 10485760, false, true);
  } catch (...) {
    std::lock_guard lock(g.mutex);
    // Without this reset, a failed factory would make later calls return null for as long as no
    // log is set.
    g.creating = false;
    throw;
  }
  {
    std::lock_guard lock(g.mutex);
    g.creating = false;
    // A log set by someone else in the meantime, perhaps by the factory itself, wins over the one
    // made here.
    if (g.log) return g.log;
  }
  setGlobal(made);
  return made;
}

void CXMLLog::setGlobal(CXMLLog* log) {
  ensureGlobalSink();
  P<CXMLLog> old;
  {
    std::lock_guard lock(global().mutex);
    old = global().log;
    global().log = log;
  }
  // Closed outside the global mutex, because closing syncs to disk and sinks need that mutex for
  // every record. Setting the same log again must not close it.
  if (old && old.get() != log) old->close();
}

void CXMLLog::setGlobalCreateFunc(CreateFunc func) {
  ensureGlobalSink();
  std::lock_guard lock(global().mutex);
  global().factory = std::move(func);
  ++g_factoryGeneration;
}

bool CXMLLog::haveGlobalCreateFunc() {
  std::lock_guard lock(global().mutex);
  return static_cast<bool>(global().factory);
}

void CXMLLog::closeGlobal() {
  P<CXMLLog> old;
  {
    std::lock_guard lock(global().mutex);
    old = global().log;
    global().log = nullptr;
    // The factory goes too, otherwise the sink would create a new log on the next record.
    global().factory = nullptr;
  }
  if (old) old->close();
}

String CXMLLog::getDefaultLogFolder() {
  return String(toHostPath(CSystemPaths(processName()).getUserAppLogFolder()));
}

}  // namespace basq
