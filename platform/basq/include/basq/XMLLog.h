#pragma once
// CXMLLog: the process's log file in XML.
//
// The file is always well-formed: each entry is written in place of the
// closing tags, which follow it again, so a reader (or xmllint) can take
// the file at any moment between writes. A file is reused across runs,
// each run adding a <session> whose attributes come from the session
// header factory (product id, version, edition, pid, host, start time).
// A file whose end is damaged (the writer died mid-write) is moved aside
// under a ".damaged-<time>" name, never overwritten.
//
// Entries may be written from any thread. The log is a sink of Log.h, so
// every basq::log* call reaches it once it is the global log.

#include <cstdint>
#include <functional>
#include <mutex>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Props.h"
#include "basq/String.h"

namespace basq {

class CXMLLog : public CBase, public ILogSink {
 public:
  class ISessionHeaderFactory : public virtual IBase {
   public:
    // Attributes of a new <session> element.
    virtual CProps getSessionAttributes() = 0;
  };

  // product, version and edition, then pid, host, user and start time.
  class CDefaultSessionHeaderFactory : public CBase, public ISessionHeaderFactory {
   public:
    CDefaultSessionHeaderFactory(const String& productID, const String& version, const String& edition);
    CProps getSessionAttributes() override;

   private:
    String m_product, m_version, m_edition;
  };

  // path: the log file, a host or a Windows path (through the drive map);
  // empty runs without a file. lockFile: hold an
  // exclusive lock, a file locked by another process is a CLockFileError.
  // sizeLimit: bytes (0 or less: none); past it the file starts afresh.
  // truncate: drop what an earlier run wrote. keepPrevious: at the size
  // limit keep the full file as "<name>.old.xml" (else it is dropped).
  // openError: when given, a failure to open is stored there and the log
  // runs without a file instead of throwing.
  CXMLLog(const String& path, ISessionHeaderFactory* header, bool lockFile, int64_t sizeLimit, bool truncate,
          bool keepPrevious, P<CError>* openError = nullptr);
  // The lockFile, truncate and keepPrevious flags, named at calls.
  static constexpr bool kLockFile = true;
  static constexpr bool kAppend = false;
  static constexpr bool kKeepPrevious = true;
  ~CXMLLog() override;
  CXMLLog(const CXMLLog&) = delete;
  CXMLLog& operator=(const CXMLLog&) = delete;

  // timeSeconds: the record's time in seconds since 1970 (null: now).
  void writeEntry(LogLevel level, const String& message, const int64_t* timeSeconds = nullptr);
  void write(const CLogRecord& record) override;
  void flush();
  void close();

  const String& getFilePath() const { return m_path; }
  // The whole file as it stands, well-formed.
  String getXMLData();

  // Reads a log file another process may be writing: up to `attempts`
  // reads, `retryMillis` apart, until the content is well-formed. A file
  // whose tail is cut off yields the entries before the cut, closed again.
  // False when no valid log content is there.
  static bool readValidLog(const String& path, int attempts, int retryMillis, String& out);

  // The process-wide log. getGlobal makes it on first use through the
  // factory (without one: a file named after the program in the default
  // log folder). Once a factory is set, the first log record of the
  // process creates the log.
  using CreateFunc = std::function<P<CXMLLog>()>;
  static P<CXMLLog> getGlobal();
  static P<CXMLLog> getGlobalIfExists();
  static void setGlobal(CXMLLog* log);
  static void setGlobalCreateFunc(CreateFunc func);
  static bool haveGlobalCreateFunc();
  static void closeGlobal();
  static String getDefaultLogFolder();

  // Closes the global log when it goes out of scope.
  class CGlobalLogCloser {
   public:
    CGlobalLogCloser() = default;
    ~CGlobalLogCloser() { closeGlobal(); }
    CGlobalLogCloser(const CGlobalLogCloser&) = delete;
    CGlobalLogCloser& operator=(const CGlobalLogCloser&) = delete;
  };

 private:
  void open(bool truncate, bool lockFile);
  void startFile(bool withDeclaration);
  void append(const std::string& bytes);
  void rotate();
  std::string sessionStart(bool continued);
  std::string formatEntry(LogLevel level, const String& message, int64_t timeMicros, const String& thread,
                          uint64_t threadID, const String& context, const CError* error);

  std::mutex m_mutex;
  String m_path;
  P<ISessionHeaderFactory> m_header;
  int64_t m_sizeLimit;
  bool m_keepPrevious;
  bool m_lock;
  int m_fd = -1;
  int64_t m_end = 0;  // where the closing tags begin
  bool m_writeFailed = false;
};

}  // namespace basq
