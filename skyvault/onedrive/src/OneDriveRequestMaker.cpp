/*
 * Reads Graph's error bodies, decides which errors are worth repeating, and follows asynchronous
 * jobs until they end. The engine's hooks onSuccess and onError lead to handleSuccess and
 * handleError, which deal with a running job first and then call onSuccessImpl and onErrorImpl,
 * where derived makers add their own steps. Details of an error body are stored on the error as
 * oneDrive.* properties, and the retry checks read them there, so parsing must come first. The
 * polls of a job are sub-requests of the same maker, sent without the Authorization header.
 */
#include "skyvault/OneDriveRequestMaker.h"

#include "basq/Log.h"
#include "basq/Thread.h"
#include "netloom/NetRequestError.h"
#include "skyvault/JSON.h"
#include "skyvault/OneDriveFileSystem.h"

namespace skyvault {

using basq::CError;
using basq::CProps;
using basq::String;

namespace {

// Gives an empty string for an absent member, null, an object or an array, so callers need just
// one test with isEmpty. Other scalars, numbers included, are handed to decodeJsonStringVal.
String textOf(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return String();
  const Json::Value& v = object[name];
  if (v.isObject() || v.isArray() || v.isNull()) return String();
  return decodeJsonStringVal(v);
}

// 0 when none, or none that fits.
int32_t toWaitMillis(const String& seconds) {
  try {
    const int64_t s = basq::parseInt64(seconds);
    if (s <= 0) return 0;
    // Above 2147483 seconds the product would no longer fit into 32 bits, so the wait is capped.
    // 35 gives 35000, and 3000000 gives INT32_MAX.
    return s > INT32_MAX / 1000 ? INT32_MAX : static_cast<int32_t>(s * 1000);
  } catch (const CError&) {
    return 0;
  }
}

}  // namespace

COneDriveRequestMaker::COneDriveRequestMaker(CRequestRecycler* recycler, const COAuthLogin& login,
                                             COneDriveFileSystem* fileSystem, const basq::CURI& uri,
                                             const String& method)
    : COAuthRequestMaker(recycler, login, fileSystem, uri, method), oneDriveFileSystem(fileSystem) {
  setServiceKeyForRateLimiter("-onedrive-");
  resetAuthorizationHeaderIfNeeded();
  // The file system may be null here, which leaves the user agent as it is.
  // resetAuthorizationHeaderIfNeeded allows for the same case.
  const String userAgent = fileSystem ? fileSystem->getUserAgentHeaderOverride() : String();
  if (!userAgent.isEmpty()) setHeader("User-Agent", userAgent);
}

// Always taken off: a new sub-request puts the bearer back for any URL on
// the Graph host, and a monitor or upload URL may well be on it.
void COneDriveRequestMaker::removeAuthorizationHeader() {
  removeHeader("Authorization");
  // Remembers which address went out bare, so that a repeat of the same sub-request can be told
  // from a new one.
  m_bearerlessURI = uri;
  authorizationRemoved = true;
}

// Undoes removeAuthorizationHeader once the maker moves on. The bearer comes back for a different
// https address on a service host; for another host or scheme, or for the same address again, the
// header is kept off. Without an earlier removal the call does nothing, so it can be made before
// each new step.
void COneDriveRequestMaker::resetAuthorizationHeaderIfNeeded() {
  if (!authorizationRemoved) return;
  authorizationRemoved = false;
  // A retry of the poll or fragment in flight still goes without it.
  const bool graph = uri.getScheme().toLower() == "https" && oneDriveFileSystem &&
                     oneDriveFileSystem->isServiceHost(uri.getHost());
  if (graph && !(uri == m_bearerlessURI))
    setHeader("Authorization", "Bearer " + login.accessToken);
  else
    removeHeader("Authorization");
}

bool COneDriveRequestMaker::parseErrorObjectFromResponse(const netloom::CNetRequest* request,
                                                         const Json::Value& answer, CProps& props,
                                                         basq::TSet<String>* innerCodes) {
  // Without a request the length counts as 0, and the rule for paths over 350 characters cannot
  // apply.
  const size_t pathLength = request ? basq::CURI(request->getURL()).getPath().size() : 0;
  return parseErrorObjectFromResponse(pathLength, answer, props, innerCodes);
}

// Returns true as soon as the answer has an error member that is not null, even if no code can be
// read from it. innerCodes may be null; the inner codes then go into props alone.
bool COneDriveRequestMaker::parseErrorObjectFromResponse(size_t urlPathLength, const Json::Value& answer,
                                                         CProps& props, basq::TSet<String>* innerCodes) {
  if (!answer.isObject() || !answer.isMember("error") || answer["error"].isNull()) return false;
  const Json::Value& error = answer["error"];
  const String code = textOf(error, "code");
  const String message = textOf(error, "message");
  if (!code.isEmpty()) {
    props.set("oneDrive.code", code);
    props.set("oneDrive.message", message);
  }
  if (error.isObject() && error["retryAfterSeconds"].isIntegral())
    props.set("oneDrive.retryAfterSeconds", String::fromUTF8(std::to_string(error["retryAfterSeconds"].asInt64())));
  int n = 0;
  auto addInner = [&](const String& inner) {
    if (innerCodes) innerCodes->add(inner);
    props.set("oneDrive.innerCode" + String::fromUTF8(std::to_string(n)), inner);
    ++n;
  };
  // Walks the nested errors from the outside in, under either spelling of the member, and stops at
  // the first level without a code. For nested codes A and B it sets oneDrive.innerCode0 to A and
  // oneDrive.innerCode1 to B.
  const Json::Value* current = &error;
  for (;;) {
    const Json::Value* inner = nullptr;
    if (current->isObject() && (*current)["innerError"].isObject())
      inner = &(*current)["innerError"];
    else if (current->isObject() && (*current)["innererror"].isObject())
      inner = &(*current)["innererror"];
    if (!inner) break;
    const String innerCode = textOf(*inner, "code");
    if (innerCode.isEmpty()) break;
    addInner(innerCode);
    current = inner;
  }
  // These two codes are too general to act on, so the wording of the message is searched in lower
  // case. What it reveals is added behind the real inner codes, and onErrorImpl turns it into a
  // pathTooLong problem.
  if (code == "invalidRequest" || code == "UnknownError") {
    const String lower = message.toLower();
    String derived;
    if (lower.contains(String("path exceeds maximum length")) || lower.contains(String("path is too long")) ||
        lower.contains(String("maxurllength")))
      derived = "pathIsTooLong";
    else if (lower.contains(String("parameter exceeds maximum length")))
      derived = "parameterIsTooLong";
    else if (lower.startsWith("one of the provided arguments is not acceptable")) {
      // A URL path over 350 characters makes it a too-long path: the service's limit is about there.
      if (urlPathLength > 350) derived = "pathIsTooLong";
    } else if (lower.contains(String("length of the url for this request exceeds")))
      derived = "pathIsTooLong";
    if (!derived.isEmpty()) addInner(derived);
  }
  return true;
}

void COneDriveRequestMaker::getInnerOneDriveCodesFromError(const CError& error, basq::TSet<String>& codes) {
  // Stops at the first missing number, so the properties must be numbered from 0 without gaps, as
  // addInner numbers them.
  for (int n = 0;; ++n) {
    const String key = "oneDrive.innerCode" + String::fromUTF8(std::to_string(n));
    if (!error.hasProp(key)) return;
    codes.add(error.getProp(key));
  }
}

bool COneDriveRequestMaker::isRateLimitError(const CError& error, int32_t status, int32_t& waitMillis) {
  const String code = error.getProp("oneDrive.code");
  const String retryAfter = error.getProp("oneDrive.retryAfterSeconds");
  if (!retryAfter.isEmpty()) {
    // The given time is taken over in any case, but it makes the error a rate limit only together
    // with a 503 or serviceNotAvailable. Otherwise the checks below decide, with waitMillis
    // already set.
    waitMillis = toWaitMillis(retryAfter);
    if (status == 503 || code == "serviceNotAvailable") return true;
  }
  if (code == "activityLimitReached") {
    // "... try again in 35 seconds."
    const String message = error.getProp("oneDrive.message");
    const String::size_type at = message.find(String(" seconds"));
    if (at != String::npos && at > 0) {
      // Walks back over the digits in front of " seconds": "in 35 seconds" yields 35 and so 35000
      // ms. If no digit stands there, start equals at and an earlier value of waitMillis is kept.
      String::size_type start = at;
      while (start > 0 && message[start - 1] >= u'0' && message[start - 1] <= u'9') --start;
      const int32_t wait = start < at ? toWaitMillis(message.mid(start, at - start)) : 0;
      if (wait > 0) waitMillis = wait;
    }
    return true;
  }
  return CRequestMaker::isRateLimitError(error, status, waitMillis);
}

bool COneDriveRequestMaker::isNonRateLimitWaitAndRetryError(const CError& error, int32_t status,
                                                            int32_t& waitMillis, bool& onlyIfFirstTry) {
  onlyIfFirstTry = false;
  basq::TSet<String> inner;
  getInnerOneDriveCodesFromError(error, inner);
  const String code = error.getProp("oneDrive.code");
  const String retryAfter = error.getProp("oneDrive.retryAfterSeconds");
  if (!retryAfter.isEmpty()) waitMillis = toWaitMillis(retryAfter);
  if (code == "unauthenticated" && inner.contains("invalidSignature")) return true;
  if (status == 409 && code == "resourceModified") return true;
  if (code == "UnknownError" && status != 404) return true;
  if (code != "UnknownError" && status == 504) return true;
  // The same errors with a retry time belong to isRateLimitError, which is why the time has to be
  // missing here.
  if (((status == 503 && code != "UnknownError") || code == "serviceNotAvailable") && retryAfter.isEmpty())
    return true;
  return CRequestMaker::isNonRateLimitWaitAndRetryError(error, status, waitMillis, onlyIfFirstTry);
}

bool COneDriveRequestMaker::getJsonResponseFromRequest(const CError& error, netloom::CNetRequest* request,
                                                       Json::Value& json, int32_t) {
  if (!request) return false;
  // A body in the default buffer is still whole and is parsed first. When a download used a
  // receiver of its own, the text kept as serverMessage is what remains to try.
  if (request->usesDefaultReceiveBuffer() && tryParseJSON(*request, json)) return true;
  const String serverMessage = error.getProp("serverMessage");
  return !serverMessage.isEmpty() && tryParseJSON(serverMessage, json);
}

// ------------------------------------------------------------ hooks

CRequestMaker::SuccessAction COneDriveRequestMaker::onSuccess(netloom::CNetRequest* request) {
  try {
    return handleSuccess(request);
  } catch (const CError&) {
    // Marks the error as a final decision. Without the mark, onError would treat it like a failed
    // request and might repeat a request that had succeeded.
    m_verdictPending = true;
    throw;
  }
}

CRequestMaker::ErrorAction COneDriveRequestMaker::onError(CError& error, netloom::CNetRequest* request,
                                                          int32_t status) {
  if (m_verdictPending) {
    // A success hook's verdict, handed here by a synchronous run: it stands.
    m_verdictPending = false;
    return Fail;
  }
  return handleError(error, request, status);
}

CRequestMaker::SuccessAction COneDriveRequestMaker::handleSuccess(netloom::CNetRequest* request) {
  recordSuccess(request);
  const int32_t status = request ? request->getResponseCode() : 0;
  if (!isMonitoringAsyncJob) {
    // A 202 starts the monitor only if it names a status address. Without one it is an ordinary
    // success and goes to onSuccessImpl.
    if (status == 202 && initMonitorAsyncJob(request)) return NextSubRequest;
    return onSuccessImpl(request);
  }
  if (status != 200 && status != 202) {
    resetMonitorAsyncJob();
    return onSuccessImpl(request);
  }
  Json::Value answer;
  try {
    parseJSON(*request, answer);
  } catch (const CError& e) {
    throw CError("Unable to parse OneDrive async job status response.", String(), -1, CProps(), &e);
  }
  const String jobStatus = answer.isObject() && answer["status"].isString() ? decodeJsonStringVal(answer["status"])
                                                                             : String();
  if (jobStatus == "completed") {
    // Monitoring has to end before onSuccessImpl, which may start another sub-request; its answer
    // would otherwise be read as a job status. What onSuccessImpl gets is the last poll's answer
    // rather than the 202, and the copy maker reads the created item's ID from it.
    resetMonitorAsyncJob();
    return onSuccessImpl(request);
  }
  if (jobStatus == "failed" || jobStatus == "deleteFailed") {
    // A failed job is reported in the body of a successful poll, so there is no HTTP error to pass
    // on. One is made up with status 400 and filled from the body, which lets tryThrowBetterError
    // choose a fitting type.
    CError failed("Async operation failed", "http", 400,
                  CProps{{"status", jobStatus}, {"json", String::fromUTF8(answer.toStyledString())}});
    CProps props = failed.getProps();
    parseErrorObjectFromResponse(request, answer, props, nullptr);
    for (const auto& [key, value] : props) failed.setProp(key, value);
    COneDriveFileSystem::tryThrowBetterError(failed);
    throw failed;
  }
  // Any other status counts as still running. The check comes before the next poll is prepared
  // because it may throw.
  checkJobProgress(String::fromUTF8(answer.toStyledString()));
  initNextMonitorAsyncJobStep();
  return NextSubRequest;
}

// A job that reports the same thing for half an hour is not coming back.
void COneDriveRequestMaker::checkJobProgress(const String& statusText) {
  const basq::CTime now = basq::CTime::now();
  // The clock starts again when the answer's text changes in any way, so a rising percentage
  // counts as progress. It also starts on the first poll, when no time is set, and after the
  // system clock was put back, when the stored time lies ahead of now.
  if (statusText != m_lastJobStatus || !m_lastJobStatusTime.isValid() || m_lastJobStatusTime > now) {
    m_lastJobStatus = statusText;
    m_lastJobStatusTime = now;
    return;
  }
  if ((now - m_lastJobStatusTime).toMillis() < kStuckJobMillis) return;
  const String job = uriForLog(monitorURI);
  resetMonitorAsyncJob();
  throw basq::CFileSystemError(
      basq::CFileSystemError::deviceLost,
      CError("OneDrive async job reported no progress for 30 minutes: " + job, String(), -1,
             CProps{{"monitorURI", job}, {"lastStatus", statusText}, {"graphAPI", "true"}}));
}

CRequestMaker::ErrorAction COneDriveRequestMaker::handleError(CError& error, netloom::CNetRequest* request,
                                                              int32_t status) {
  if (isMonitoringAsyncJob) {
    // The first poll runs with monitorStep 1. A 401 then takes the header off once more and
    // repeats the poll at step 2, so a second 401 is handled as a real error.
    if (status == 401 && monitorStep < 2) {
      removeAuthorizationHeader();
      ++monitorStep;
      return Retry;
    }
    // Monitoring ends before the error is examined, so a request started by onErrorImpl is not
    // mistaken for a poll.
    isMonitoringAsyncJob = false;
    acceptedRequest = nullptr;
    resetAuthorizationHeaderIfNeeded();
  }
  String code;
  basq::TSet<String> innerCodes;
  // Below 1 there was no HTTP answer and so no body to parse; a code can only come from properties
  // already on the error.
  if (status < 1) {
    code = error.getProp("oneDrive.code");
  } else {
    Json::Value answer;
    if (!getJsonResponseFromRequest(error, request, answer, status)) {
      if (status == 400) error.setProp("oneDrive.code", "BadRequest");
    } else {
      CProps props = error.getProps();
      if (parseErrorObjectFromResponse(request, answer, props, &innerCodes)) {
        for (const auto& [key, value] : props) error.setProp(key, value);
        code = error.getProp("oneDrive.code");
      }
      const String message = error.getProp("oneDrive.message");
      if (status >= 400 && ((code == "UnknownError" && message.isEmpty()) ||
                            (code == "invalidRequest" && message.toLower().startsWith("invalid request"))))
        basq::logError(error, "Received unexpected error response (" + code + ").");
    }
  }
  return onErrorImpl(error, request, status, code, innerCodes);
}

CRequestMaker::SuccessAction COneDriveRequestMaker::onSuccessImpl(netloom::CNetRequest*) { return Done; }

// Goes from the specific to the general: codes with a known meaning are thrown as file system
// errors, token problems lead to a refresh and a repeat, and then the base class applies its retry
// rules. If it does not retry, tryThrowBetterError may still throw a more precise error; otherwise
// Fail leaves the original one standing.
CRequestMaker::ErrorAction COneDriveRequestMaker::onErrorImpl(CError& error, netloom::CNetRequest* request,
                                                              int32_t status, const String& code,
                                                              const basq::TSet<String>& innerCodes) {
  if ((code == "invalidRequest" || code == "UnknownError") &&
      (innerCodes.contains("pathIsTooLong") || innerCodes.contains("parameterIsTooLong")))
    throw basq::CFileSystemError(basq::CFileSystemError::pathTooLong, error);
  if (code == "nameAlreadyExists") throw basq::CFileSystemError(basq::CFileSystemError::alreadyExists, error);
  // A download's error body reaches us only as the receiver's short
  // message, often cut before its code: a 401 without one is the token too.
  if ((code == "unauthenticated" || code == "request_token_expired" || code == "InvalidAuthenticationToken" ||
       (status == 401 && code.isEmpty())) &&
      tryOAuthRefresh())
    return Retry;
  const ErrorAction action = CRequestMaker::onError(error, request, status);
  if (action == Retry) return Retry;
  COneDriveFileSystem::tryThrowBetterError(error);
  return Fail;
}

// ------------------------------------------------------------ job monitor

bool COneDriveRequestMaker::initMonitorAsyncJob(netloom::CNetRequest* request) {
  // The old job's state is cleared before the header is looked at, so returning false leaves no
  // half-started monitor behind.
  acceptedRequest = nullptr;
  isMonitoringAsyncJob = false;
  monitorStep = 0;
  resetAuthorizationHeaderIfNeeded();
  const String* location = request ? request->getResponseHeaderMap().find("location") : nullptr;
  if (!location) return false;
  monitorURI = basq::CURI(*location);
  acceptedRequest = request;
  isMonitoringAsyncJob = true;
  // One maker may run several jobs in turn. Without this, an equal status text from the job before
  // would carry its waiting time over into the new one.
  m_lastJobStatus.clear();
  m_lastJobStatusTime = basq::CTime();
  initNextMonitorAsyncJobStep();
  return true;
}

void COneDriveRequestMaker::initNextMonitorAsyncJobStep() {
  ++monitorStep;
  // monitorStep is the number of the poll about to be sent. The first goes at once, the next four
  // wait 100, 200, 400 and 800 ms, and from the sixth on 1600 ms is cut to 1000.
  if (monitorStep >= 2) {
    // Before poll n: 100 ms doubled per poll up to 1000 ms: short jobs end fast, long ones cost few polls.
    const int32_t wait = monitorStep >= 17 ? 1000 : std::min<int32_t>(100 << std::min(monitorStep - 2, 4), 1000);
    basq::CThread::sleep(wait);
  }
  // The monitor URL is not Graph's: it goes without credentials.
  initNewSubRequest(monitorURI, "GET");
  // Must follow initNewSubRequest: that call sets the address remembered as bare and may put the
  // bearer back.
  removeAuthorizationHeader();
}

void COneDriveRequestMaker::resetMonitorAsyncJob() {
  acceptedRequest = nullptr;
  isMonitoringAsyncJob = false;
  monitorStep = 0;
  resetAuthorizationHeaderIfNeeded();
}

}  // namespace skyvault
