#pragma once
// The error family. Every error carries a message, a domain (a short text
// naming its family), a 64-bit code within that domain, text properties and
// an optional cause. Errors are thrown by value; clone and throwClone keep
// the most derived class, so an error can be stored, sent and rethrown.

#include <cstdint>
#include <exception>
#include <string>

#include "basq/Base.h"
#include "basq/Props.h"
#include "basq/String.h"

namespace basq {

class CError : public std::exception, public CBase {
 public:
  CError() = default;
  CError(const String& message, const String& domain = String(), int64_t code = -1,
         const CProps& props = CProps(), const CError* cause = nullptr);
  CError(const CError& o);
  CError& operator=(const CError& o);
  ~CError() override;

  const char* what() const noexcept override;
  virtual P<CError> clone() const;
  [[noreturn]] virtual void throwClone() const;
  virtual PC<CError> getCause() const { return m_cause; }

  const String& getMessage() const { return m_message; }
  const String& getDomain() const { return m_domain; }
  int64_t getCode() const { return m_code; }
  const CProps& getProps() const { return m_props; }
  const CProps& getProperties() const { return m_props; }
  String getProp(const String& key) const { return m_props.get(key); }
  bool hasProp(const String& key) const { return m_props.has(key); }
  void setProp(const String& key, const String& value) { m_props.set(key, value); }
  void setMessage(const String& m);
  void setCause(const CError* cause);
  // The places an error passed on its way up, as callers recorded them
  // with addTrace, first recorded first, separated by " < ".
  const String& getTrace() const { return m_trace; }
  void setTrace(const String& t) { m_trace = t; }
  CError& addTrace(const String& entry);

  // The message, domain and code, properties and the cause chain, for logs.
  String toString() const;
  // True when this error or a cause in its chain has the domain and code.
  bool isOrCausedBy(const String& domain, int64_t code) const;

 protected:
  String m_message, m_domain;
  int64_t m_code = -1;
  CProps m_props;
  PC<CError> m_cause;
  String m_trace;

 private:
  mutable std::string m_what;
};

// Gives an error class its own clone and throwClone.
#define BASQ_ERROR_CLONE(Class)                                                   \
  ::basq::P<::basq::CError> clone() const override { return new Class(*this); }   \
  [[noreturn]] void throwClone() const override { throw Class(*this); }

// A malformed argument or invalid enumeration value. The location names the
// place, as "CClass::function".
class CInvalidArgError : public CError {
 public:
  CInvalidArgError(const String& location, const String& message, const CProps& props = CProps());
  CInvalidArgError() : CInvalidArgError(String(), String()) {}
  static const char* errorCodeDomain() { return "invalidarg"; }
  String getLocation() const { return m_props.get("location"); }
  BASQ_ERROR_CLONE(CInvalidArgError)
};

class CCastError : public CError {
 public:
  CCastError(const String& from, const String& to);
  static const char* errorCodeDomain() { return "cast"; }
  BASQ_ERROR_CLONE(CCastError)
};

// Stream and I/O failures. The code is one of Code; the stream's URI, where
// known, is the property paramURI().
class CIOError : public CError {
 public:
  enum Code : int {
    unknown = 0,
    openFailed = 1,
    readError = 2,
    writeError = 3,          // also: fewer bytes written than asked, past a device's end
    unexpectedEndOfData = 4,
    badData = 5,             // damaged or unsupported content
    unsupportedVersion = 6,
    badSeek = 7,
    accessDenied = 8,        // e.g. writing a stream opened for reading
    timedOut = 9,
    closed = 10,
    notAligned = 11,
    invalidArgument = 12,
    notSupported = 13,
    lockNotSupported = 14,
  };

  explicit CIOError(Code code, const String& message = String(), const CProps& props = CProps(),
                    const CError* cause = nullptr);
  CIOError() : CIOError(unknown) {}
  static const char* errorCodeDomain() { return "io"; }
  static const char* paramURI() { return "uri"; }
  BASQ_ERROR_CLONE(CIOError)
};

class CBadStateError : public CError {
 public:
  explicit CBadStateError(const String& message, const CProps& props = CProps(), const CError* cause = nullptr);
  static const char* errorCodeDomain() { return "badstate"; }
  BASQ_ERROR_CLONE(CBadStateError)
};

class CBadPathError : public CError {
 public:
  explicit CBadPathError(const String& message, const String& path = String(), const CProps& props = CProps());
  static const char* errorCodeDomain() { return "badpath"; }
  BASQ_ERROR_CLONE(CBadPathError)
};

class CParseError : public CError {
 public:
  explicit CParseError(const String& message, const CProps& props = CProps(), const CError* cause = nullptr);
  static const char* errorCodeDomain() { return "parse"; }
  BASQ_ERROR_CLONE(CParseError)
};

class CNotImplementedError : public CError {
 public:
  explicit CNotImplementedError(const String& what = String());
  static const char* errorCodeDomain() { return "notimpl"; }
  BASQ_ERROR_CLONE(CNotImplementedError)
};

// A std::exception (or anything else) caught where a CError is needed.
class CStdExceptionError : public CError {
 public:
  explicit CStdExceptionError(const String& message);
  static const char* errorCodeDomain() { return "stdexception"; }
  // The error itself when e is a CError, otherwise a CStdExceptionError.
  static P<CError> exceptionToError(const std::exception& e);
  // For use inside a catch block: the current exception as an error.
  static P<CError> currentExceptionToError();
  BASQ_ERROR_CLONE(CStdExceptionError)
};

class CFileCorruptedError : public CError {
 public:
  explicit CFileCorruptedError(const String& message, const CProps& props = CProps(), const CError* cause = nullptr);
  static const char* errorCodeDomain() { return "filecorrupted"; }
  BASQ_ERROR_CLONE(CFileCorruptedError)
};

// File-system failures, classified by a problem number that callers test.
// The problem is also kept in the properties (paramProblem) so that it
// survives travel as plain data.
class CFileSystemError : public CError {
 public:
  enum Problem : int {
    unspecified = 0,
    notFound = 1,
    alreadyExists = 2,
    folderNotEmpty = 3,
    insufficientSpace = 4,
    accessDenied = 5,
    notSupported = 6,
    badSectors = 7,
    deviceLost = 8,            // also: a service that is unavailable for now
    partialWriteUnsupported = 9,
    loginExpired = 10,
    networkFailure = 11,       // also: too many requests
    pathTooLong = 12,
  };
  CFileSystemError(Problem problem, const String& message, const CProps& props = CProps(),
                   const CError* cause = nullptr);
  // Takes the cause's message as its own.
  CFileSystemError(Problem problem, const CError& cause);
  CFileSystemError() : CFileSystemError(unspecified, String()) {}
  static const char* errorCodeDomain() { return "filesystem"; }
  static const char* paramProblem() { return "fsProblem"; }
  static const char* paramURI() { return "uri"; }
  Problem getProblem() const { return getProblem(m_props); }
  // The problem recorded in properties; 0 when none is.
  static Problem getProblem(const CProps& props);
  // The problem of an error of any class (0 when it records none).
  static Problem getProblem(const CError& e) { return getProblem(e.getProps()); }
  // The problem an errno value means; `writing` tells EIO on write from read.
  static Problem problemFromErrno(int err, bool writing = false);
  BASQ_ERROR_CLONE(CFileSystemError)
};

class CLockFileError : public CFileSystemError {
 public:
  explicit CLockFileError(const String& message, const CProps& props = CProps(), const CError* cause = nullptr);
  BASQ_ERROR_CLONE(CLockFileError)
};

// A lock this process held was taken over or changed by another writer, or
// could not be confirmed for too long: the holder writes no more.
class CLockLostError : public CFileSystemError {
 public:
  explicit CLockLostError(const String& message, const CProps& props = CProps(), const CError* cause = nullptr);
  BASQ_ERROR_CLONE(CLockLostError)
};

class CURIIncompatibleError : public CError {
 public:
  explicit CURIIncompatibleError(const String& message, const CProps& props = CProps());
  static const char* errorCodeDomain() { return "uriincompatible"; }
  BASQ_ERROR_CLONE(CURIIncompatibleError)
};

// System errors: domain "sys", code = errno, with the file-system problem of
// that errno recorded as CFileSystemError does. The HTTP client raises its
// WinHTTP numbers (12000 and up, above every errno) in the same domain;
// getSysErrorMessage knows their texts too.
int getLastSysError();
void setLastSysError(int err);
void clearLastSysError();
// errno values, and the few Windows codes the stand-ins raise in the same
// domain (282 extended attributes not supported, 740 elevation required,
// 1056 to 1115 of the services control manager, 1223 cancelled, 1224 user-mapped section open, 1307 owner not
// assignable, 1326 wrong name or password, 1327 account restriction, 1338
// bad security descriptor), which lie beyond errno's range.
String getSysErrorMessage(int err);
P<CError> createSysError(int err, const String& context = String(), const CProps& props = CProps());
[[noreturn]] void throwSysError(const String& context = String(), const CProps& props = CProps());
[[noreturn]] void throwSysError(int err, const String& context, const CProps& props = CProps());
inline const char* sysErrorDomain() { return "sys"; }

// Keeps errno across a scope that may change it (logging in a handler).
class CPreserveLastSysError {
 public:
  CPreserveLastSysError() : m_err(getLastSysError()) {}
  ~CPreserveLastSysError() { setLastSysError(m_err); }
  CPreserveLastSysError(const CPreserveLastSysError&) = delete;
  CPreserveLastSysError& operator=(const CPreserveLastSysError&) = delete;

 private:
  int m_err;
};

// Classification of any error, through its problem number or its class.
bool isFileOrFolderNotFoundError(const CError& e);
bool isFileOrFolderAlreadyExistsError(const CError& e);
bool isOutOfSpaceError(const CError& e);
bool isAccessDeniedError(const CError& e);
bool couldBeUnsupportedError(const CError& e);
bool couldBeBadDiskSectorError(const CError& e);
bool couldBeFileLockingError(const CError& e);
bool couldBePermissionDeniedError(const CError& e);

// The message, domain, code, properties and cause as one flat map, for
// messages that carry errors as plain values.
CProps createErrorValueMap(const CError& e);

// An error from a Windows result code (HRESULT): domain "hresult", the code
// as its signed 32-bit value, a message that names it in hex ("HRESULT
// 0x80004005"), followed by the text when one is given.
CError createHRESULTError(int32_t hr, const String& text = String());

// Called from destructors that caught an error they must not throw: logs it.
void onExceptionInDestructorIgnored(const char* where) noexcept;

}  // namespace basq
