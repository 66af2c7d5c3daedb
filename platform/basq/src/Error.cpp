#include "basq/Error.h"

#include <cerrno>
#include <cstring>

#include "basq/Log.h"

namespace basq {

void throwCastError(const char* from, const char* to) { throw CCastError(String(from), String(to)); }

CError::CError(const String& message, const String& domain, int64_t code, const CProps& props, const CError* cause)
    : m_message(message), m_domain(domain), m_code(code), m_props(props) {
  if (cause) m_cause = cause->clone();
}

CError::CError(const CError& o)
    : std::exception(o),
      CBase(o),
      m_message(o.m_message),
      m_domain(o.m_domain),
      m_code(o.m_code),
      m_props(o.m_props),
      m_cause(o.m_cause),
      m_trace(o.m_trace) {}

CError& CError::operator=(const CError& o) {
  if (this != &o) {
    m_message = o.m_message;
    m_domain = o.m_domain;
    m_code = o.m_code;
    m_props = o.m_props;
    m_cause = o.m_cause;
    m_trace = o.m_trace;
    m_what.clear();
  }
  return *this;
}

CError::~CError() = default;

const char* CError::what() const noexcept {
  try {
    if (m_what.empty()) m_what = toString().toUTF8();
    return m_what.c_str();
  } catch (...) {
    return "basq::CError";
  }
}

P<CError> CError::clone() const { return new CError(*this); }
void CError::throwClone() const { throw CError(*this); }

void CError::setMessage(const String& m) {
  m_message = m;
  m_what.clear();
}

void CError::setCause(const CError* cause) {
  m_cause = cause ? PC<CError>(cause->clone()) : PC<CError>();
  m_what.clear();
}

CError& CError::addTrace(const String& entry) {
  m_trace = m_trace.isEmpty() ? entry : m_trace + " < " + entry;
  m_what.clear();
  return *this;
}

String CError::toString() const {
  String s = m_message.isEmpty() ? String("(no message)") : m_message;
  s += " [" + m_domain + ":" + basq::toString(m_code) + "]";
  if (!m_props.isEmpty()) s += " {" + m_props.toString() + "}";
  if (!m_trace.isEmpty()) s += " (at " + m_trace + ")";
  if (m_cause) s += "; caused by: " + m_cause->toString();
  return s;
}

bool CError::isOrCausedBy(const String& domain, int64_t code) const {
  for (const CError* e = this; e; e = e->m_cause.get())
    if (e->m_domain == domain && e->m_code == code) return true;
  return false;
}

CInvalidArgError::CInvalidArgError(const String& location, const String& message, const CProps& props)
    : CError(message, errorCodeDomain(), 1, props) {
  // The location leads, as the first text of the error.
  CProps p;
  p.set("location", location);
  p.merge(props);
  m_props = p;
}

CCastError::CCastError(const String& from, const String& to)
    : CError("Cannot cast " + from + " to " + to, errorCodeDomain(), 1, CProps{{"from", from}, {"to", to}}) {}

CIOError::CIOError(Code code, const String& message, const CProps& props, const CError* cause)
    : CError(message, errorCodeDomain(), code, props, cause) {}

CBadStateError::CBadStateError(const String& message, const CProps& props, const CError* cause)
    : CError(message, errorCodeDomain(), 1, props, cause) {}

CBadPathError::CBadPathError(const String& message, const String& path, const CProps& props)
    : CError(message, errorCodeDomain(), 1, props) {
  if (!path.isEmpty()) m_props.set("path", path);
}

CParseError::CParseError(const String& message, const CProps& props, const CError* cause)
    : CError(message, errorCodeDomain(), 1, props, cause) {}

CNotImplementedError::CNotImplementedError(const String& what)
    : CError(what.isEmpty() ? String("Not implemented") : "Not implemented: " + what, errorCodeDomain(), 1) {}

CStdExceptionError::CStdExceptionError(const String& message) : CError(message, errorCodeDomain(), 1) {}

P<CError> CStdExceptionError::exceptionToError(const std::exception& e) {
  if (const auto* ce = dynamic_cast<const CError*>(&e)) return ce->clone();
  return new CStdExceptionError(String(e.what()));
}

P<CError> CStdExceptionError::currentExceptionToError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return exceptionToError(e);
  } catch (...) {
    return new CStdExceptionError("Unknown exception");
  }
}

CFileCorruptedError::CFileCorruptedError(const String& message, const CProps& props, const CError* cause)
    : CError(message, errorCodeDomain(), 1, props, cause) {}

CFileSystemError::CFileSystemError(Problem problem, const String& message, const CProps& props, const CError* cause)
    : CError(message, errorCodeDomain(), problem, props, cause) {
  m_props.set(paramProblem(), basq::toString(static_cast<int>(problem)));
}

CFileSystemError::CFileSystemError(Problem problem, const CError& cause)
    : CFileSystemError(problem, cause.getMessage(), CProps(), &cause) {}

CFileSystemError::Problem CFileSystemError::getProblem(const CProps& props) {
  const String* v = props.find(paramProblem());
  if (!v) return unspecified;
  int p = parseInt(*v, true);
  return (p >= 0 && p <= pathTooLong) ? static_cast<Problem>(p) : unspecified;
}

CFileSystemError::Problem CFileSystemError::problemFromErrno(int err, bool writing) {
  switch (err) {
    case ENOENT: case ENOTDIR: return notFound;
    case EEXIST: return alreadyExists;
    case ENOTEMPTY: return folderNotEmpty;
    case ENOSPC: case EDQUOT: case EFBIG: return insufficientSpace;
    case EACCES: case EPERM: case EROFS: return accessDenied;
    case ENOTSUP: case ENOSYS: case EXDEV: return notSupported;
    // Windows' "extended attributes not supported", which the stand-ins
    // raise where a file system keeps no named streams.
    case 282: return notSupported;
    // Problem 5 means access denied and callers act on it; a failed write
    // says nothing of access, so it stays unspecified.
    case EIO: case EBADMSG: return writing ? unspecified : badSectors;
    case ENODEV: case ENXIO: case ESTALE: return deviceLost;
    case ENETDOWN: case ENETUNREACH: case EHOSTUNREACH: case ECONNRESET: case ETIMEDOUT:
    case ECONNREFUSED: case EHOSTDOWN: return networkFailure;
    case ENAMETOOLONG: return pathTooLong;
    default: return unspecified;
  }
}

CLockFileError::CLockFileError(const String& message, const CProps& props, const CError* cause)
    : CFileSystemError(unspecified, message, props, cause) {}

CLockLostError::CLockLostError(const String& message, const CProps& props, const CError* cause)
    : CFileSystemError(unspecified, message, props, cause) {}

CURIIncompatibleError::CURIIncompatibleError(const String& message, const CProps& props)
    : CError(message, errorCodeDomain(), 1, props) {}

int getLastSysError() { return errno; }
void setLastSysError(int err) { errno = err; }
void clearLastSysError() { errno = 0; }

namespace {

// The HTTP client's errors arrive in domain "sys" as their Windows numbers,
// which lie far above any errno value.
const char* winHttpErrorText(int err) {
  switch (err) {
    case 12002: return "The request has timed out";
    case 12004: return "An internal error occurred in the HTTP client";
    case 12005: return "The URL is invalid";
    case 12006: return "The URL does not use a recognised protocol";
    case 12007: return "The server name could not be resolved";
    case 12009: return "The option is unknown or cannot be set on this handle";
    case 12017: return "The operation was cancelled";
    case 12018: return "The handle is of the wrong type for the operation";
    case 12019: return "The handle is in the wrong state for the operation";
    case 12029: return "A connection to the server could not be established";
    case 12030: return "The connection with the server was ended";
    case 12150: return "The header could not be found";
    case 12152: return "The server response could not be parsed";
    case 12153: return "The header is invalid";
    case 12155: return "The header already exists";
    case 12175: return "The secure connection failed or the server's certificate was not accepted";
    case 12182: return "The response headers are too large";
    default: return nullptr;
  }
}

}  // namespace

String getSysErrorMessage(int err) {
  if (const char* text = winHttpErrorText(err)) return String(text);
  switch (err) {
    case 183: return "Cannot create a file when that file already exists.";
    case 282: return "The mounted file system does not support extended attributes.";
    case 740: return "The requested operation requires elevation.";
    case 1056: return "An instance of the service is already running.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1062: return "The service has not been started.";
    case 1067: return "The process terminated unexpectedly.";
    case 1072: return "The specified service has been marked for deletion.";
    case 1073: return "The specified service already exists.";
    case 1115: return "A system shutdown is in progress.";
    case 1223: return "The operation was canceled by the user.";
    case 1224:
      return "The requested operation cannot be performed on a file with a user-mapped section open.";
    case 1307: return "This security ID may not be assigned as the owner of this object.";
    case 1326: return "The user name or password is incorrect.";
    case 1327: return "Account restrictions are preventing this user from signing in.";
    case 1338: return "The security descriptor structure is invalid.";
    default: break;
  }
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* m = strerror_r(err, buf, sizeof buf);
  return String(m);
}

P<CError> createSysError(int err, const String& context, const CProps& props) {
  CProps p = props;
  p.set(CFileSystemError::paramProblem(), toString(static_cast<int>(CFileSystemError::problemFromErrno(err))));
  String msg = getSysErrorMessage(err);
  if (!context.isEmpty()) msg = context + ": " + msg;
  return new CError(msg, sysErrorDomain(), err, p);
}

void throwSysError(const String& context, const CProps& props) { throwSysError(getLastSysError(), context, props); }

void throwSysError(int err, const String& context, const CProps& props) {
  P<CError> e = createSysError(err, context, props);
  throw CError(*e);
}

namespace {
CFileSystemError::Problem problemOf(const CError& e) { return CFileSystemError::getProblem(e.getProps()); }
}  // namespace

bool isFileOrFolderNotFoundError(const CError& e) { return problemOf(e) == CFileSystemError::notFound; }
bool isFileOrFolderAlreadyExistsError(const CError& e) { return problemOf(e) == CFileSystemError::alreadyExists; }
bool isOutOfSpaceError(const CError& e) { return problemOf(e) == CFileSystemError::insufficientSpace; }
bool isAccessDeniedError(const CError& e) { return problemOf(e) == CFileSystemError::accessDenied; }
bool couldBeUnsupportedError(const CError& e) {
  return problemOf(e) == CFileSystemError::notSupported || dynamic_cast<const CNotImplementedError*>(&e) != nullptr;
}
bool couldBeBadDiskSectorError(const CError& e) { return problemOf(e) == CFileSystemError::badSectors; }
bool couldBeFileLockingError(const CError& e) {
  if (dynamic_cast<const CLockFileError*>(&e)) return true;
  return e.getDomain() == sysErrorDomain() && (e.getCode() == EBUSY || e.getCode() == EAGAIN ||
                                               e.getCode() == EWOULDBLOCK || e.getCode() == ETXTBSY);
}
bool couldBePermissionDeniedError(const CError& e) { return isAccessDeniedError(e); }

CError createHRESULTError(int32_t hr, const String& text) {
  String message = "HRESULT 0x" + toHexString(static_cast<uint32_t>(hr));
  if (!text.isEmpty()) message += ": " + text;
  return CError(message, "hresult", hr);
}

CProps createErrorValueMap(const CError& e) {
  CProps m;
  m.set("message", e.getMessage());
  m.set("domain", e.getDomain());
  m.set("code", toString(e.getCode()));
  for (const auto& [k, v] : e.getProps()) m.set("prop." + k, v);
  if (auto c = e.getCause()) {
    for (const auto& [k, v] : createErrorValueMap(*c)) m.set("cause." + k, v);
  }
  return m;
}

void onExceptionInDestructorIgnored(const char* where) noexcept {
  try {
    if (!std::current_exception()) {
      logError("Error in destructor ignored (" + String(where) + ")");
      return;
    }
    try {
      throw;
    } catch (const std::exception& e) {
      logError(e, "Exception in destructor ignored", String(where));
    } catch (...) {
      logError("Unknown exception in destructor ignored (" + String(where) + ")");
    }
  } catch (...) {
  }
}

}  // namespace basq
