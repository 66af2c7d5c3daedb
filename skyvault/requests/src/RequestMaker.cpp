#include "skyvault/RequestMaker.h"

#include "basq/Log.h"
#include "basq/Thread.h"
#include "netloom/NetHeaders.h"
#include "netloom/NetRequestError.h"
#include "skyvault/RateLimitError.h"

namespace skyvault {

using basq::CError;
using basq::CMutexLock;
using basq::CTime;
using basq::P;
using basq::String;
using netloom::CNetRequest;

namespace {

const char* const kAuthorization = "Authorization";
const char* const kContentType = "Content-Type";

// A property of the error or, failing that, of the first cause that has it:
// provider and file-system errors wrap the request's error.
String findErrorProperty(const CError& error, const String& name) {
  for (const CError* e = &error; e; e = e->getCause().get())
    if (e->hasProp(name)) return e->getProp(name);
  return String();
}

String serverMessageForLog(const CError& error) {
  String text = findErrorProperty(error, "serverMessage").replaced(u"\r\n", u" ").replaced(u"\n", u" ");
  // The retry warning's server message is cut to 200 characters: a server's page must not flood the log.
  return text.left(200);
}

// The body as text, when it is valid UTF-8.
String bodyForLog(const std::string& sendText) {
  if (sendText.empty()) return "<unknown>";
  String text = String::fromUTF8(sendText);
  return text.toUTF8() == sendText ? text : String("<unknown>");
}

// A server's number as a whole count within [low, high]; NaN gives low. Header
// values are the server's to choose, and an out-of-range conversion is undefined.
int64_t boundedWhole(double value, int64_t low, int64_t high) {
  if (!(value >= static_cast<double>(low))) return low;
  if (value >= static_cast<double>(high)) return high;
  return static_cast<int64_t>(value);
}

// Ten years: far above any wait the limiter keeps, small enough to count in milliseconds.
const int64_t kMaxHeaderSeconds = int64_t(10) * 366 * 24 * 3600;

}  // namespace

// ------------------------------------------------------------ done listener

void CRequestMaker::CAsyncRequestDoneListener::onRequestDone(CNetRequest* request, const CError* error) {
  CMutexLock lock(m_mutex);
  // A maker whose count has gone is being destroyed and waits for us.
  if (m_maker && m_maker->getRefCount() > 0) m_maker->onAsyncRequestDone(request, error);
}

void CRequestMaker::CAsyncRequestDoneListener::detach() {
  CMutexLock lock(m_mutex);
  m_maker = nullptr;
}

// ------------------------------------------------------------ set-up

CRequestMaker::CRequestMaker(CRequestRecycler* recycler, const basq::CURI& uri, const String& method)
    : recycler(recycler), asyncDoneSignal(new basq::CSignal()), uri(uri), method(method) {
  CRequestMaker::initNewSubRequest(uri, method);
}

CRequestMaker::~CRequestMaker() {
  try {
    detachAsyncRequestDoneListener();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("skyvault::CRequestMaker");
  }
}

void CRequestMaker::setHeader(const String& name, const String& value) { headers.set(name, value); }
void CRequestMaker::removeHeader(const String& name) { headers.remove(name); }

void CRequestMaker::setContentType(const String& type) {
  if (type.isEmpty())
    removeHeader(kContentType);
  else
    setHeader(kContentType, type);
}

void CRequestMaker::ensureNoContentTypeHeaderIsSent() { setHeader(kContentType, String()); }

void CRequestMaker::setJSONSendData(const std::string& jsonUTF8) {
  setSendDataEncoded(jsonUTF8);
  setHeader(kContentType, "application/json");
  sendText = jsonUTF8;
}

void CRequestMaker::setSendDataEncoded(const std::string& body) {
  sendBuffer = new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(body.data()), body.size());
  sendSource = nullptr;
}

void CRequestMaker::setSendSource(CNetRequest::IDataSource* source) {
  sendSource = source;
  sendBuffer = nullptr;
}

void CRequestMaker::setSendSize(int64_t size) { sendSize = size; }
void CRequestMaker::setReceiveDataSink(CNetRequest::IDataSink* sink) { receiveSink = sink; }

void CRequestMaker::setRange(int64_t offset, int64_t length) {
  rangeOffset = offset;
  rangeEnd = length == -1 ? -1 : offset + length;
  setRangeHeader(offset, rangeEnd);
}

void CRequestMaker::setRangeHeader(int64_t from, int64_t end) {
  String value = "bytes=" + basq::toString(from) + "-";
  if (end != -1) value += basq::toString(end - 1);
  setHeader("Range", value);
}

void CRequestMaker::setResumingReceiver(CReceiver* receiver) {
  resumingReceiver = receiver;
  setReceiveDataSink(receiver);
}

void CRequestMaker::resumeDownload() {
  if (!resumingReceiver) return;
  resumingReceiver->beginAttempt();
  const int64_t at = resumingReceiver->getReceivePosition();
  if (at <= rangeOffset) return;
  // Past the end of the range only a receive limit or the end of the file
  // can answer; the receiver stops at its limit either way.
  setRangeHeader(at, rangeEnd != -1 && at < rangeEnd ? rangeEnd : -1);
}

void CRequestMaker::setEnable100Continue(bool enable) { enable100Continue = enable; }

void CRequestMaker::setUserNameAndPassword(const String& user, const String& pass) {
  userName = user;
  password = pass;
}

void CRequestMaker::setServiceKeyForRateLimiter(const String& key) { serviceKeyForRateLimiter = key; }
void CRequestMaker::setTemporaryErrorRetriesEnabled(bool enabled) { temporaryErrorRetriesEnabled = enabled; }

void CRequestMaker::setDoneListener(CNetRequest::IDoneListener* listener) {
  CMutexLock lock(listenerMutex);
  doneListener = listener;
}

void CRequestMaker::setLostAnswerCheck(std::function<bool()> check, const String& what) {
  lostAnswerCheck = std::move(check);
  lostAnswerWhat = what;
}

void CRequestMaker::initNewSubRequest(const basq::CURI& newURI, const String& newMethod) {
  uri = newURI;
  method = newMethod;
  sendText.clear();
  firstRetryErrorTime = CTime();
  limiterRequest = nullptr;
  tryCount = 0;
  enable100Continue = false;
  sendSource = nullptr;
  sendBuffer = nullptr;
  sendSize = -1;
  rangeOffset = 0;
  rangeEnd = -1;
  headers.remove(kContentType);
  // Credentials set once hold for every sub-request; nothing else does.
  const String authorization = headers.getOr(kAuthorization, String());
  headers.clear();
  if (!authorization.isEmpty()) headers.set(kAuthorization, authorization);
}

P<CRecyclableRequest> CRequestMaker::createRequest() {
  resumeDownload();
  P<CRecyclableRequest> r = recycler->getRequest(uri);
  r->setHTTPMethod(method);
  // "100 Continue" for bodies from 64 KiB: a refusal then costs no large upload; small ones skip the round trip.
  r->setMin100ContinueContentLength(enable100Continue ? 65536 : -1);
  P<netloom::CNetHeaders> list = new netloom::CNetHeaders();
  for (const auto& [name, value] : headers) list->add(name, value);
  r->setCustomHTTPHeaders(list);
  if (sendSource) {
    // Every attempt sends the body from its start, as a synchronous perform
    // does: an asynchronous retry would otherwise send what the first
    // attempt left (nothing).
    if (sendSource->getPosition() != 0) sendSource->seek(0);
    r->setSendDataSource(sendSource);
  } else if (sendBuffer)
    r->setSendDataBuffer(sendBuffer);
  if (sendSize != -1) r->setSendDataSize(sendSize);
  // Always, empty included: a pooled request keeps the login of its last
  // user, and must never go out as that user.
  r->setBasicLogin(userName, password);
  if (receiveSink) r->setReceiveDataSink(receiveSink);
  // Always: a pooled request keeps the bound of its last user.
  r->setDefaultReceiveBufferLimit(receiveBufferLimit != -1 ? receiveBufferLimit
                                                           : netloom::CNetRequest::kDefaultReceiveBufferLimit);
  if (receiveTimeout.isValid() && receiveTimeout.toMillis() >= 1) r->setReceiveTimeout(receiveTimeout);
  return r;
}

bool CRequestMaker::rewindBody() {
  if (!sendSource || sendSource->getPosition() == 0) return true;
  try {
    sendSource->seek(0);
    return true;
  } catch (const CError&) {
    return false;
  }
}

// ------------------------------------------------------------ synchronous run

P<CRecyclableRequest> CRequestMaker::make() {
  if (noRequestNeeded) {
    request = createRequest();
    onFullyDone(request, nullptr);
    return request;
  }
  try {
    bool retry = false;
    while (true) {
      // Given back first, so that the pool can hand the same request out again.
      request = nullptr;
      request = createRequest();
      onSubRequestStarting(retry);
      retry = false;
      bool again;
      try {
        request->perform();
        onAnswered();
        again = onSuccess(request) == NextSubRequest;
      } catch (CError& e) {
        noteFailedAttempt(getStatusNumber(e));
        const ErrorAction action = onError(e, request, getStatusNumber(e));
        // A body that cannot go again leaves the attempt's own failure.
        if ((action == Retry || action == RestartSubRequest) && !rewindBody()) throw;
        if (action == Retry) {
          retry = true;
          continue;
        }
        if (action == RestartSubRequest) continue;
        if (action != TreatAsSuccess) throw;
        again = onSuccess(request) == NextSubRequest;
      }
      if (!again) break;
    }
  } catch (CError& e) {
    onFullyDone(request, &e);
    if (lostAnswerSettled) return request;
    throw;
  }
  onFullyDone(request, nullptr);
  return request;
}

// ------------------------------------------------------------ asynchronous run

void CRequestMaker::beginAsync(netloom::CAsyncNetRequestThread* thread, bool retry) {
  beginAsyncImpl(thread, nullptr, retry);
}

void CRequestMaker::beginAsync(netloom::CAsyncNetRequestManager* manager, bool retry) {
  beginAsyncImpl(nullptr, manager, retry);
}

void CRequestMaker::beginAsyncImpl(netloom::CAsyncNetRequestThread* thread, netloom::CAsyncNetRequestManager* manager,
                                   bool retry) {
  resetAsync();
  if (noRequestNeeded) {
    finishAsync(getAsyncRequest());
    return;
  }
  // May wait for the rate limiter, and may throw its abort.
  onSubRequestStarting(retry);
  asyncThread = thread;
  asyncManager = manager;
  // Aborted meanwhile (its owner gave up while a retry waited): nothing goes out.
  const P<CRecyclableRequest> next = getAsyncRequest();
  if (!next) return;
  netloom::IAsyncNetRequestManager* target = thread ? static_cast<netloom::IAsyncNetRequestManager*>(thread) : manager;
  target->addRequest(next);
}

void CRequestMaker::resetAsync() {
  P<CRecyclableRequest> fresh = createRequest();
  P<CRecyclableRequest> old;
  {
    CMutexLock lock(asyncMutex);
    old = std::move(asyncRequest);
    asyncRequest = fresh;
  }
  asyncError = nullptr;
  asyncDoneSignal->reset();
  detachAsyncRequestDoneListener();
  asyncDoneListener = new CAsyncRequestDoneListener(this);
  fresh->setDoneListener(asyncDoneListener);
}

void CRequestMaker::detachAsyncRequestDoneListener() {
  if (!asyncDoneListener) return;
  asyncDoneListener->detach();
  asyncDoneListener = nullptr;
}

P<CRecyclableRequest> CRequestMaker::getAsyncRequest() {
  CMutexLock lock(asyncMutex);
  return asyncRequest;
}

void CRequestMaker::onAsyncRequestDone(CNetRequest* finished, const CError* error) {
  {
    CMutexLock lock(asyncMutex);
    // Aborted, or moved on to another attempt.
    if (asyncRequest.get() != finished) return;
  }
  asyncError = error ? error->clone() : nullptr;
  bool again = false;
  bool errorFromSuccess = false;
  int32_t action = -1;
  if (!error) {
    try {
      onAnswered();
      again = onSuccess(finished) == NextSubRequest;
    } catch (const CError& e) {
      asyncError = e.clone();
      errorFromSuccess = true;
    }
  }
  if (asyncError && !errorFromSuccess) {
    noteFailedAttempt(getStatusNumber(*asyncError));
    try {
      action = onError(*asyncError, finished, getStatusNumber(*asyncError));
      if (action == TreatAsSuccess) {
        asyncError = nullptr;
        try {
          again = onSuccess(finished) == NextSubRequest;
        } catch (const CError& e) {
          asyncError = e.clone();
          again = false;
        }
      }
    } catch (const CError& e) {
      asyncError = e.clone();
      action = -1;
    }
  }
  if ((action == Retry || action == RestartSubRequest) && !rewindBody()) action = -1;
  const bool restart = action == Retry || action == RestartSubRequest || (again && !asyncError);
  if (restart) {
    try {
      if (asyncManager)
        beginAsync(asyncManager.get(), action == Retry);
      else
        beginAsync(asyncThread.get(), action == Retry);
      return;
    } catch (const CError& e) {
      basq::logError(e, "Exception while trying to start another async request. Ending request with this error.");
      asyncError = e.clone();
    }
  }
  finishAsync(finished);
}

void CRequestMaker::finishAsync(CNetRequest* finished) {
  // Listeners may drop the last outside reference.
  P<CRequestMaker> self(this);
  try {
    onFullyDone(finished, asyncError);
    if (lostAnswerSettled) asyncError = nullptr;
  } catch (const CError& e) {
    asyncError = e.clone();
  }
  asyncDoneSignal->set();
}

bool CRequestMaker::isAsyncDone() { return asyncDoneSignal->isSet(); }

bool CRequestMaker::waitAsyncDone(int32_t timeoutMillis) {
  return asyncDoneSignal->wait(static_cast<int64_t>(timeoutMillis));
}

void CRequestMaker::checkAsyncResult() {
  // Before the end the completion thread may still change the error (a
  // failed attempt that is retried); the done signal orders the read.
  if (!asyncDoneSignal->isSet()) return;
  P<CError> error = asyncError;
  if (error) error->throwClone();
}

void CRequestMaker::abortAsync() {
  P<CRecyclableRequest> current = getAsyncRequest();
  if (current) {
    if (asyncManager)
      asyncManager->removeRequest(current);
    else if (asyncThread)
      asyncThread->removeRequest(current);
  }
  CMutexLock lock(asyncMutex);
  if (asyncRequest) {
    // In an unknown state: it must never serve another request.
    asyncRequest->disableRecycling();
    asyncRequest = nullptr;
  }
}

void CRequestMaker::onFullyDone(CNetRequest* last, const CError* error) {
  limiterRequest = nullptr;
  if (last) {
    last->setSendDataSource(nullptr);
    last->setSendDataStream(nullptr);
  }
  sendSource = nullptr;
  if (error) nameBrokenAnswer(const_cast<CError&>(*error));
  // Last, once the provider's own end has let go of what the run held (the
  // check asks the service again). Both callers hand over an error they own.
  if (error && settleLostAnswer(const_cast<CError&>(*error))) {
    lostAnswerSettled = true;
    error = nullptr;
  }
  callExternalDoneListener(last, error);
}

void CRequestMaker::callExternalDoneListener(CNetRequest* last, const CError* error) {
  P<CNetRequest::IDoneListener> listener;
  {
    CMutexLock lock(listenerMutex);
    listener = doneListener;
  }
  if (listener) listener->onRequestDone(last, error);
}

// ------------------------------------------------------------ lost answers

void CRequestMaker::noteFailedAttempt(int32_t status) {
  // Transport failures (the system's codes) but those that mean nothing was
  // sent: no connection could be made, or the host's name was not found.
  if (status > 0 || status == -10000 || status == -12029 || status == -12007 || answerWasLost()) return;
  lostAnswerMethod = method;
  lostAnswerURI = uri;
}

void CRequestMaker::nameBrokenAnswer(CError& error) const {
  const int32_t status = getStatusNumber(error);
  if (status != -12030 && status != -12002) return;
  // The system's words name neither the request nor the server.
  error.setMessage("The server's answer to " + method + " " + uriForLog(uri) +
                   (status == -12002 ? String(" did not come") : String(" broke off")) + "; tried " +
                   basq::toString(tryCount) + (tryCount == 1 ? String(" time") : String(" times")) + " (" +
                   error.getMessage() + ")");
}

bool CRequestMaker::settleLostAnswer(CError& error) {
  if (!lostAnswerCheck || !answerWasLost()) return false;
  const String asked = "The server did not answer " + lostAnswerMethod + " " + uriForLog(lostAnswerURI) + " (" +
                       lostAnswerWhat + ")";
  bool done = false;
  String why;
  try {
    done = lostAnswerCheck();
  } catch (const CError& e) {
    why = ", but the check failed: " + e.getMessage();
  }
  if (done) {
    basq::logWarning(asked + "; it was checked and was done, the last attempt's error is not one: " +
                     error.getMessage());
    return true;
  }
  error.setMessage(asked + "; it was checked" + (why.isEmpty() ? String(" and was not done") : why) +
                   ". The last attempt ended with: " + error.getMessage());
  return false;
}

// ------------------------------------------------------------ policy

P<CRequestRateLimiter> CRequestMaker::getLimiter() {
  return CRequestRateLimiterManager::get()->getLimiterForURI(uri, serviceKeyForRateLimiter, initialRateLimit,
                                                             minimumRateLimit);
}

void CRequestMaker::onSubRequestStarting(bool retry) {
  P<CRequestRateLimiter> limiter = getLimiter();
  isRetry = retry;
  // A retry counts against the same logical request, as long as its
  // limiter is still the service's one.
  if (!retry || !limiterRequest || limiterRequest->getLimiter() != limiter.get())
    limiterRequest = limiter->newRequest();
  ++tryCount;
  while (true) {
    const CRequestRateLimiter::StartInfo info = limiter->checkStart(limiterRequest);
    switch (info.action) {
      case CRequestRateLimiter::StartInfo::Start: limiterRequest->markStarted(); return;
      case CRequestRateLimiter::StartInfo::Wait: basq::CThread::sleep(info.waitMillis); break;
      case CRequestRateLimiter::StartInfo::Abort: {
        basq::CURI shown(uriForLog(uri));
        if (info.cause == CRequestRateLimiter::RateLimit)
          throw basq::CFileSystemError(basq::CFileSystemError::networkFailure,
                                       CRateLimitError(CRateLimitError::RateLimitTimeout, shown, info.waitMillis));
        if (info.cause == CRequestRateLimiter::WaitAndRetry)
          throw basq::CFileSystemError(basq::CFileSystemError::deviceLost,
                                       CRateLimitError(CRateLimitError::WaitAndRetryTimeout, shown, info.waitMillis));
        throw CError("Internal error: Invalid rate limiter cause for Abort action: " +
                     basq::toString(static_cast<int>(info.cause)));
      }
      default:
        throw CError("Internal error: Invalid rate limiter action: " + basq::toString(static_cast<int>(info.action)));
    }
  }
}

void CRequestMaker::readRateLimitHeaders(const Headers& r, bool truncatedReset, double& remainingShare,
                                         int64_t& resetSeconds) {
  remainingShare = 1.0;
  const double reset = getHeaderValue(r, "ratelimit-reset", 0.0);
  const int64_t whole = boundedWhole(reset, -1, kMaxHeaderSeconds);
  const bool positive = truncatedReset ? whole > 0 : reset > 0;
  if (positive) {
    const double limit = getHeaderValue(r, "ratelimit-limit", 0.0);
    if (limit > 0) remainingShare = getHeaderValue(r, "ratelimit-remaining", 1.0) / limit;
  }
  resetSeconds = whole;
}

int32_t CRequestMaker::readRetryAfterMillis(const Headers& headers) {
  const double retryAfter = getHeaderValue(headers, "retry-after", -1.0);
  return retryAfter > 0 ? static_cast<int32_t>(boundedWhole(retryAfter * 1000, 0, INT32_MAX)) : -1;
}

CRequestMaker::SuccessAction CRequestMaker::onSuccess(CNetRequest* finished) {
  if (!limiterRequest) return Done;
  double share;
  int64_t reset;
  readRateLimitHeaders(finished ? finished->getResponseHeaderMap() : Headers(), false, share, reset);
  limiterRequest->markEnded();
  limiterRequest->getLimiter()->onSuccessResponse(limiterRequest, CTime(), share, reset);
  limiterRequest = nullptr;
  return Done;
}

bool CRequestMaker::isRateLimitError(const CError&, int32_t status, int32_t&) { return status == 429; }

bool CRequestMaker::isNonRateLimitWaitAndRetryError(const CError&, int32_t status, int32_t&, bool& onlyIfFirstTry) {
  onlyIfFirstTry = false;
  switch (status) {
    case 400:
    case -1: onlyIfFirstTry = true; return true;
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
    // Negated WinHTTP errors: time-out, name not resolved, cannot connect, connection error, resend.
    case -12002:
    case -12007:
    case -12029:
    case -12030:
    case -12032: return true;
    default: return false;
  }
}

CRequestMaker::ErrorAction CRequestMaker::onError(CError& error, CNetRequest* r, int32_t status) {
  int32_t wait = -1;
  bool onlyIfFirstTry = false;
  const bool rateLimit = isRateLimitError(error, status, wait);
  const String shownURI = uriForLog(uri);
  if (status == 400)
    basq::logWarning("Skyvault: Got HTTP 400 response (method: " + method + ", URI: " + shownURI +
                     ", body: " + bodyForLog(sendText));
  double share = 1.0;
  int64_t reset = 0;
  if (r) readRateLimitHeaders(r->getResponseHeaderMap(), true, share, reset);
  bool reportAsWait = true;
  if (!rateLimit && !isNonRateLimitWaitAndRetryError(error, status, wait, onlyIfFirstTry)) {
    if (status == -12002 || status == -12030) {
      // Retried even when a provider's own table refuses them.
      if (limiterRequest) {
        limiterRequest->markEnded();
        limiterRequest->getLimiter()->onWaitAndRetryResponse(limiterRequest, wait, CTime(), share, reset);
      }
      reportAsWait = false;
    } else {
      if (status > 0 && limiterRequest) {
        limiterRequest->markEnded();
        limiterRequest->getLimiter()->onOtherErrorResponse(limiterRequest, CTime(), share, reset);
      }
      return Fail;
    }
  }
  if (reportAsWait) {
    if (wait == -1) {
      if (r) wait = readRetryAfterMillis(r->getResponseHeaderMap());
    }
    if (limiterRequest) {
      limiterRequest->markEnded();
      CRequestRateLimiter* limiter = limiterRequest->getLimiter();
      if (rateLimit)
        limiter->onRateLimitResponse(limiterRequest, wait, CTime(), share, reset);
      else
        limiter->onWaitAndRetryResponse(limiterRequest, wait, CTime(), share, reset);
    }
  }
  // A connection closed under the first attempt is no sign that the
  // service is away: tried once more even where temporary failures are
  // reported at once.
  if (!temporaryErrorRetriesEnabled && !(status == -12030 && tryCount == 1)) return Fail;
  if (onlyIfFirstTry && isRetry) return Fail;
  const CTime now = CTime::now();
  if (!firstRetryErrorTime.isValid() || firstRetryErrorTime > now) firstRetryErrorTime = now;
  // Retries of one sub-request end once they have lasted longer than the
  // window of their kind; the limiter's abort comes only much later.
  const int32_t windowSeconds = rateLimit ? getRateLimitErrorMaxRetrySeconds() : getNonRateLimitErrorMaxRetrySeconds();
  const basq::CTimeSpan retrying = now - firstRetryErrorTime;
  const String firstTime = basq::CTimeFields::fromTimeUTC(firstRetryErrorTime).toISODateTime(3);
  if (retrying > basq::CTimeSpan::fromSeconds(windowSeconds)) {
    basq::logWarning("Skyvault: Giving up on request after retrying for more than " + basq::toString(windowSeconds) +
                     " seconds (error " + basq::toString(status) + ", method: " + method + ", uri: " + shownURI +
                     ", tried: " + basq::toString(tryCount) + ", firstRetryErrorTime: " + firstTime + ")");
    return Fail;
  }
  basq::logWarning("Skyvault: Retrying request (error " + basq::toString(status) + ", serverMessage: '" +
                   serverMessageForLog(error) + "', method: " + method + ", uri: " + shownURI +
                   ", tried: " + basq::toString(tryCount) + ", firstRetryErrorTime: " + firstTime + ")");
  return Retry;
}

// ------------------------------------------------------------ helpers

int32_t CRequestMaker::getStatusNumber(const CError& error) {
  const int32_t status = netloom::getHTTPStatusCodeFromError(error);
  if (status != -1) return status;
  for (const CError* e = &error; e; e = e->getCause().get())
    if (e->getDomain() == basq::sysErrorDomain()) return static_cast<int32_t>(-e->getCode());
  // -10000: neither an HTTP status nor a system error, and never one of theirs.
  return -10000;
}

String CRequestMaker::uriForLog(const basq::CURI& u) {
  basq::CURI shown = u;
  shown.setUserName(String());
  shown.clearUserAuthInfo();
  shown.setQuery(String());
  return shown.toString(true);
}

String CRequestMaker::getHeaderValue(const Headers& map, const String& name, const String& defaultValue) {
  if (name.isEmpty() || map.isEmpty()) return defaultValue;
  const String* v = map.find(name);
  return v ? *v : defaultValue;
}

double CRequestMaker::getHeaderValue(const Headers& map, const String& name, double defaultValue) {
  const String text = getHeaderValue(map, name, String());
  if (text.isEmpty()) return defaultValue;
  try {
    return basq::parseSimpleDouble(text);
  } catch (const CError&) {
    return defaultValue;
  }
}

int64_t CRequestMaker::getHeaderValue(const Headers& map, const String& name, int64_t defaultValue) {
  const String text = getHeaderValue(map, name, String());
  if (text.isEmpty()) return defaultValue;
  try {
    return basq::parseInt64(text, false);
  } catch (const CError&) {
    return defaultValue;
  }
}

String CRequestMaker::getHeaderValue(const CNetRequest* r, const String& name, const String& defaultValue) {
  return r ? getHeaderValue(r->getResponseHeaderMap(), name, defaultValue) : defaultValue;
}

double CRequestMaker::getHeaderValue(const CNetRequest* r, const String& name, double defaultValue) {
  return r ? getHeaderValue(r->getResponseHeaderMap(), name, defaultValue) : defaultValue;
}

int64_t CRequestMaker::getHeaderValue(const CNetRequest* r, const String& name, int64_t defaultValue) {
  return r ? getHeaderValue(r->getResponseHeaderMap(), name, defaultValue) : defaultValue;
}

}  // namespace skyvault
