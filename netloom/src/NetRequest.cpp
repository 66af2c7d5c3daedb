#include "netloom/NetRequest.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/URI.h"
#include "netloom/GlobalInit.h"
#include "netloom/WinHttp.h"

namespace netloom {

using basq::CError;
using basq::CTime;
using basq::CTimeSpan;
using basq::P;
using basq::String;

namespace {

// 256 KiB for sending and receiving, grown to at most 1 MiB when more is waiting: fewer calls on
// fast links, bounded memory per request.
constexpr size_t kIOBufferSize = 262144;
constexpr size_t kMaxIOBufferSize = 1048576;

basq::CSafeGlobalSlot g_sessionSlot;

bool methodHasBody(const String& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

int millis(const CTimeSpan& span) {
  return static_cast<int>(std::clamp<int64_t>(span.toMillis(), INT32_MIN, INT32_MAX));
}

int defaultPort(const String& lowerScheme) { return lowerScheme == "https" ? 443 : 80; }

// The origins ("scheme://host:port") whose servers asked for a basic login:
// a login goes only where its server asked for one, never ahead of that.
class CBasicLoginOrigins {
 public:
  static CBasicLoginOrigins& get() {
    static CBasicLoginOrigins origins;
    return origins;
  }
  static std::string originOf(const basq::CURI& uri) {
    const String scheme = uri.getScheme().Lower();
    const int port = uri.getPort() > 0 ? uri.getPort() : defaultPort(scheme);
    return (scheme + "://" + uri.getHost().Lower() + ":" + basq::toString(port)).toUTF8();
  }
  bool asked(const basq::CURI& uri) {
    basq::CMutexLock lk(m_lock);
    return m_origins.count(originOf(uri)) != 0;
  }
  void add(const basq::CURI& uri) {
    basq::CMutexLock lk(m_lock);
    m_origins.insert(originOf(uri));
  }

 private:
  basq::CMutex m_lock;
  std::set<std::string> m_origins GUARDED_BY(m_lock);
};

}  // namespace

// ---------------------------------------------------------------- adapters

int32_t CNetRequest::CStreamDataSource::read(void* buffer, int32_t size, const Map&) {
  return static_cast<int32_t>(m_stream->readLax(buffer, size));
}

CNetRequest::CSubDataSource::CSubDataSource(IDataSource* source, int64_t start, int64_t length)
    : m_source(source), m_start(start), m_length(length) {
  if (m_source->getPosition() != m_start) m_source->seek(m_start);
}

int32_t CNetRequest::CSubDataSource::read(void* buffer, int32_t size, const Map& responseHeaders) {
  const int64_t left = m_start + m_length - m_source->getPosition();
  if (left <= 0 || size <= 0) return 0;
  return m_source->read(buffer, static_cast<int32_t>(std::min<int64_t>(size, left)), responseHeaders);
}

void CNetRequest::CStreamDataSink::write(const void* data, int32_t size, int32_t, const Map&) {
  m_stream->write(data, size, nullptr);
}

// ---------------------------------------------------------------- object

CNetRequest::CNetRequest() {
  CGlobalInit::get();
  m_needContinueEvent = new basq::CWindowsEvent();
  m_doneSignal = new basq::CSignal();
  m_defaultReceiveBuffer = new basq::TBuffer<unsigned char>();
  m_defaultReceiveStream = new basq::CBufferStream(m_defaultReceiveBuffer, 2.0);
  m_defaultReceiveSink = new CStreamDataSink(m_defaultReceiveStream);
  // The whole allocation is in use from the start: setting a used size
  // after a read would clear what was read.
  m_ioBuffer.setUsed(kIOBufferSize);
  reset();
}

CNetRequest::~CNetRequest() {
  try {
    clearRequest();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("netloom::CNetRequest");
  }
}

CNetRequest& CNetRequest::operator=(const CNetRequest& o) {
  if (this == &o) return *this;
  basq::CMutexLock lk(o.m_lock);
  m_resolveTimeout = o.m_resolveTimeout;
  m_connectTimeout = o.m_connectTimeout;
  m_sendTimeout = o.m_sendTimeout;
  m_receiveTimeout = o.m_receiveTimeout;
  m_max100ContinueWait = o.m_max100ContinueWait;
  m_defaultReceiveBuffer = o.m_defaultReceiveBuffer;
  m_defaultReceiveStream = o.m_defaultReceiveStream;
  m_defaultReceiveSink = o.m_defaultReceiveSink;
  m_receiveSink = o.m_receiveSink;
  m_sendSource = o.m_sendSource;
  m_sendStream = o.m_sendStream;
  m_httpMethod = o.m_httpMethod;
  m_currentHTTPMethod = o.m_currentHTTPMethod;
  m_url = o.m_url;
  m_currentURL = o.m_currentURL;
  m_customHeaders = o.m_customHeaders;
  m_currentCustomHeaders = o.m_currentCustomHeaders;
  m_min100ContinueContentLength = o.m_min100ContinueContentLength;
  m_uses100Continue = o.m_uses100Continue;
  m_100ContinueDeadline = o.m_100ContinueDeadline;
  m_userData = o.m_userData;
  m_dependencyObjects = o.m_dependencyObjects;
  m_doneListener = o.m_doneListener;
  m_winHttpConnection = o.m_winHttpConnection;
  m_winHttpRequest = o.m_winHttpRequest;
  m_sendDataSize = o.m_sendDataSize;
  m_uploadSize = o.m_uploadSize.load();
  m_uploadedBytes = o.m_uploadedBytes.load();
  m_responseHeaders = o.m_responseHeaders;
  m_responseHeaderMap = o.m_responseHeaderMap;
  m_responseCode = o.m_responseCode;
  m_responseReason = o.m_responseReason;
  m_serverErrorMessage = o.m_serverErrorMessage;
  m_basicLoginUser = o.m_basicLoginUser;
  m_basicLoginPassword = o.m_basicLoginPassword;
  m_basicLoginAtOnce = o.m_basicLoginAtOnce;
  m_state = o.m_state;
  m_needContinueEvent = o.m_needContinueEvent;
  m_error = o.m_error;
  m_doneSignal = o.m_doneSignal;
  m_nextManualTimeoutCheck = o.m_nextManualTimeoutCheck;
  m_nothingHappeningTimeout = o.m_nothingHappeningTimeout;
  m_ioBuffer = o.m_ioBuffer;
  m_downloadSize = o.m_downloadSize.load();
  m_downloadedBytes = o.m_downloadedBytes.load();
  m_availableBytes = o.m_availableBytes;
  m_defaultReceiveBufferLimit = o.m_defaultReceiveBufferLimit;
  m_redirectCount = o.m_redirectCount;
  m_leftOrigin = o.m_leftOrigin;
  return *this;
}

void CNetRequest::setURL(const String& url) {
  m_url = url;
  m_currentURL = url;
}

void CNetRequest::setHTTPMethod(const String& method) {
  m_httpMethod = method.Upper();
  m_currentHTTPMethod = m_httpMethod;
}

void CNetRequest::setCustomHTTPHeaders(CNetHeaders* headers) {
  m_customHeaders = headers;
  m_currentCustomHeaders = headers;
}

void CNetRequest::setSendDataSource(IDataSource* source) {
  m_sendSource = source;
  m_sendStream = nullptr;
}

void CNetRequest::setSendDataStream(basq::IInStream* stream) {
  if (stream) {
    P<IDataSource> source = new CStreamDataSource(stream);
    m_sendStream = stream;
    m_sendSource = source;
  } else {
    m_sendSource = nullptr;
    m_sendStream = nullptr;
  }
}

void CNetRequest::setSendDataBuffer(const basq::TBuffer<unsigned char>* buffer) {
  // The stream only reads; it never changes the caller's buffer.
  P<basq::CBufferStream> stream = new basq::CBufferStream(const_cast<basq::TBuffer<unsigned char>*>(buffer), 2.0);
  setSendDataStream(stream);
  m_sendDataSize = static_cast<int64_t>(buffer->getUsed());
}

void CNetRequest::setSendDataAsUTF8(const String& text) {
  std::string utf8 = text.toUTF8();
  P<basq::CBufferStream> stream = new basq::CBufferStream(nullptr, 2.0);
  stream->write(utf8.data(), static_cast<int64_t>(utf8.size()));
  stream->seek(0);
  setSendDataStream(stream);
  m_sendDataSize = stream->getLength();
}

void CNetRequest::setSendDataSize(int64_t size) { m_sendDataSize = size; }
void CNetRequest::setReceiveDataSink(IDataSink* sink) { m_receiveSink = sink; }

void CNetRequest::setReceiveDataStream(basq::IOutStream* stream) {
  if (stream) m_receiveSink = P<IDataSink>(new CStreamDataSink(stream));
  else m_receiveSink = nullptr;
}

void CNetRequest::setDefaultReceiveDataStream() { m_receiveSink = m_defaultReceiveSink; }

void CNetRequest::setBasicLogin(const String& user, const String& password, bool atOnce) {
  m_basicLoginUser = user;
  m_basicLoginPassword = password;
  m_basicLoginAtOnce = atOnce;
}

void CNetRequest::setDoneListener(IDoneListener* listener) { m_doneListener = listener; }
void CNetRequest::addDependencyObject(basq::IBase* object) { m_dependencyObjects.add(P<basq::IBase>(object)); }
void CNetRequest::setUserData(basq::IBase* data) { m_userData = data; }

P<WinHttpSession> CNetRequest::getGlobalSession() {
  return *g_sessionSlot.use<P<WinHttpSession>>([]() -> void* { return new P<WinHttpSession>(WinHttpSession::open()); },
                                               [](void* p) { delete static_cast<P<WinHttpSession>*>(p); });
}

int32_t CNetRequest::getState() const {
  basq::CMutexLock lk(m_lock);
  return m_state;
}

String CNetRequest::getEffectiveCurrentMethod() const {
  if (!m_currentHTTPMethod.isEmpty()) return m_currentHTTPMethod;
  return m_sendSource || m_sendStream ? "PUT" : "GET";
}

basq::CProps CNetRequest::getErrorParams() const {
  return basq::CProps{{"url", m_currentURL}, {"method", getEffectiveCurrentMethod()}};
}

String CNetRequest::addDetailsToLogMessage(const String& text) const {
  return text + " (url: " + m_currentURL + ", method: " + getEffectiveCurrentMethod() + ")";
}

void CNetRequest::doLogError(const String& text) const { basq::logError(addDetailsToLogMessage(text)); }

void CNetRequest::doLogError(const std::exception& e, const String& text) const {
  basq::logError(e, addDetailsToLogMessage(text), String());
}

// ---------------------------------------------------------------- running

void CNetRequest::reset() {
  clearRequest();
  m_sendStream = nullptr;
  m_sendSource = nullptr;
  m_nextManualTimeoutCheck = CTime::now();
  m_resolveTimeout = CTimeSpan::fromSeconds(0);
  // The request's defaults: no resolve limit, 60 s to connect, 30 s to send or receive,
  // and a stalled exchange is cancelled after 2 minutes.
  m_connectTimeout = CTimeSpan::fromSeconds(60);
  m_sendTimeout = CTimeSpan::fromSeconds(30);
  m_receiveTimeout = CTimeSpan::fromSeconds(30);
  m_nothingHappeningTimeout = CTimeSpan::fromMinutes(2);
  m_doneListener = nullptr;
  m_receiveSink = m_defaultReceiveSink;
  m_min100ContinueContentLength = -1;
  // A server that says nothing to "Expect: 100-continue" gets a second, then the body goes.
  m_max100ContinueWait = CTimeSpan::fromSeconds(1);
  m_url.clear();
  m_currentURL.clear();
  m_httpMethod.clear();
  m_currentHTTPMethod.clear();
  m_sendDataSize = -1;
  m_customHeaders = nullptr;
  m_currentCustomHeaders = nullptr;
  m_dependencyObjects.clear();
  m_defaultReceiveBufferLimit = kDefaultReceiveBufferLimit;
  resetForPerform(true);
}

void CNetRequest::resetForPerform(bool restart) {
  {
    // Completions of the exchange before are stale from here on.
    basq::CMutexLock lk(m_lock);
    ++m_exchange;
  }
  clearRequest();
  basq::CMutexLock lk(m_lock);
  m_state = NotStarted;
  if (restart) {
    m_currentURL = m_url;
    m_currentCustomHeaders = m_customHeaders;
    m_currentHTTPMethod = m_httpMethod;
    m_redirectCount = 0;
    m_leftOrigin = false;
    m_redirectPending = false;
    m_loginRestartPending = m_digestActive = m_basicActive = false;
  }
  m_responseHeaders.clear();
  m_responseHeaderMap.clear();
  m_uploadSize = -1;
  m_uploadedBytes = 0;
  m_downloadSize = -1;
  m_downloadedBytes = 0;
  m_availableBytes = 0;
  m_responseCode = 0;
  m_responseReason.clear();
  m_serverErrorMessage.clear();
  m_error = nullptr;
  m_doneSignal->reset();
  m_needContinueEvent->reset();
  m_uses100Continue = false;
  m_100ContinueDeadline = CTime::invalid();
  m_receiveStarted = false;
  m_chunkedUpload = false;
  m_chunkedUploadOver = false;
  m_writePending = false;
  m_queryPending = false;
  m_readPending = false;
  m_bytesToDeliver = 0;
  m_defaultReceiveStream->seek(0);
  m_defaultReceiveBuffer->setUsed(0);
  if (m_sendSource && m_sendSource->getPosition() != 0) m_sendSource->seek(0);
}

void CNetRequest::perform() {
  resetForPerform(true);
  beginAsync();
  try {
    while (true) {
      if (!m_needContinueEvent->wait(millisToNextDeadline())) {
        handleManualTimeout(CTime::now());
        continue;
      }
      bool going = true;
      for (int i = 0; i < 6 && going && m_needContinueEvent->isSet(); ++i) going = continueAsyncStep();
      if (!going) break;
    }
    finalizeAsync();
  } catch (const CError& e) {
    P<IDoneListener> listener = m_doneListener;
    if (listener) listener->onRequestDone(this, &e);
    throw;
  }
  P<CNetRequestError> error = m_error;
  if (error) error->throwClone();
}

int64_t CNetRequest::millisToNextDeadline() const {
  // At most a second; less when the wait for "100 Continue" ends sooner.
  basq::CMutexLock lk(m_lock);
  if (m_state != WaitingFor100Continue || !m_100ContinueDeadline.isValid()) return 1000;
  CTimeSpan left = m_100ContinueDeadline - CTime::now();
  return left.isValid() ? std::clamp<int64_t>(left.toMillis() + 1, 0, 1000) : 1000;
}

bool CNetRequest::waitAsyncDone(int32_t millis) { return m_doneSignal->wait(static_cast<int64_t>(millis)); }

void CNetRequest::checkAsyncResult() {
  P<CNetRequestError> error;
  {
    basq::CMutexLock lk(m_lock);
    if (!m_doneSignal->isSet()) return;
    error = m_error;
  }
  if (error) error->throwClone();
}

bool CNetRequest::isCurrent(uint64_t exchange) const {
  return exchange == m_exchange && m_state != Finished && m_state != Done;
}

void CNetRequest::clearRequest() {
  P<WinHttpRequest> request;
  {
    basq::CMutexLock lk(m_lock);
    request = std::move(m_winHttpRequest);
    m_winHttpRequest = nullptr;
    m_winHttpConnection = nullptr;
  }
  // Its completions take our lock, so it is disposed without it.
  if (request) request->dispose();
}

void CNetRequest::beginAsync() {
  try {
    uint64_t exchange;
    {
      basq::CMutexLock lk(m_lock);
      if (m_state != NotStarted)
        throw CError("CNetRequest::beginAsync called, but request is in invalid state: " + basq::toString(m_state));
      exchange = m_exchange;
    }
    basq::CURI uri(m_currentURL);
    String scheme = uri.getScheme().Lower();
    if (scheme != "https" && scheme != "http") throw CError("Unsupported URI scheme passed to CNetRequest: " + scheme);
    bool secure = scheme == "https";
    P<WinHttpConnection> connection = getGlobalSession()->connect(uri.getHost(), uri.getPort());
    String method = getEffectiveCurrentMethod();
    P<WinHttpRequest> request = connection->openRequest(secure ? 1 : 0, method, uri, 0);
    {
      basq::CMutexLock lk(m_lock);
      m_winHttpConnection = connection;
      m_winHttpRequest = request;
    }
    if (!m_basicLoginUser.isEmpty() && !m_leftOrigin) {
      if (m_digestActive) {
        request->setDigestCredentials(m_basicLoginUser, m_basicLoginPassword);
      } else if (m_basicLoginAtOnce || m_basicActive || CBasicLoginOrigins::get().asked(uri)) {
        request->setBasicAuthorization(m_basicLoginUser, m_basicLoginPassword);
        basq::CMutexLock lk(m_lock);
        m_basicActive = true;
      }
    }
    request->disableRedirects();

    std::list<std::pair<String, String>> headers;
    bool expectAsked = false, expectRefused = false;
    bool hasContentLength = false;
    bool hasTransferEncoding = false;
    String contentLengthText;
    int64_t contentLength = -1;
    if (m_currentCustomHeaders) {
      auto lastRefusal = headers.end();
      for (const auto& [name, value] : m_currentCustomHeaders->getList()) {
        headers.emplace_back(name, value);
        String lower = name.Lower();
        if (lower == "expect") {
          if (value.isEmpty()) {
            expectRefused = true;
            lastRefusal = std::prev(headers.end());
          } else if (value.Lower().contains("100-continue")) {
            expectAsked = true;
          }
        } else if (lower == "transfer-encoding") {
          hasTransferEncoding = true;
        } else if (lower == "content-length") {
          hasContentLength = true;
          contentLengthText = value;
          try {
            contentLength = basq::parseInt64(value, false);
          } catch (const CError&) {
            throw CError("Invalid Content-Length header value: " + value);
          }
        }
      }
      if (lastRefusal != headers.end()) headers.erase(lastRefusal);
    }
    int64_t sendSize = 0;
    if (methodHasBody(method)) {
      sendSize = m_sendDataSize;
      if (sendSize == -1 && m_sendSource) sendSize = m_sendSource->getLength();
    }
    if (!hasContentLength && sendSize == -1) {
      if (expectAsked)
        throw CError("No Content-Length header or send size was specified, but a 'Expect: 100-continue' header is present.");
    } else if (hasContentLength && sendSize == -1) {
      sendSize = contentLength;
    } else if (hasContentLength && sendSize != contentLength) {
      throw CError("Content-Length header value does not match length of data to send (header: " + contentLengthText +
                   ", sendSize: " + basq::toString(sendSize));
    }
    if (sendSize == 0 && expectAsked) {
      headers.remove_if([](const auto& h) {
        return h.first.Lower() == "expect" && h.second.Lower().contains("100-continue");
      });
      expectAsked = false;
    }
    // An empty body never waits for "100 Continue": strict servers refuse
    // the expectation for it.
    bool uses100 = expectAsked || (m_min100ContinueContentLength >= 0 && sendSize > 0 &&
                                   sendSize >= m_min100ContinueContentLength && !expectRefused);
    if (uses100 && !expectAsked) headers.emplace_back("Expect", "100-continue");
    if (sendSize != -1 && !hasContentLength && methodHasBody(method))
      headers.emplace_back("Content-Length", basq::toString(sendSize));
    const bool chunked = sendSize == -1 && m_sendSource && methodHasBody(method);
    if (chunked && !hasTransferEncoding) headers.emplace_back("Transfer-Encoding", "chunked");
    request->addRequestHeaders(headers);
    request->setTimeouts(millis(m_resolveTimeout), millis(m_connectTimeout), millis(m_sendTimeout),
                         millis(m_receiveTimeout));
    {
      basq::CMutexLock lk(m_lock);
      m_uses100Continue = uses100;
      m_state = SendingHeaders;
      m_needContinueEvent->reset();
      m_uploadSize = sendSize;
      m_chunkedUpload = chunked;
    }
    P<CNetRequest> self(this);
    request->sendRequest(sendSize == -1 ? 0 : static_cast<uint64_t>(sendSize),
                         [self, exchange](const CError* e) { self->onSendHeadersFinished(exchange, e); });
  } catch (const std::exception& e) {
    onRequestFinished(&e);
  }
}

bool CNetRequest::continueAsyncStep() {
  m_needContinueEvent->reset();
  try {
    int32_t state;
    bool redirect;
    {
      basq::CMutexLock lk(m_lock);
      state = m_state;
      redirect = m_redirectPending;
    }
    switch (state) {
      case NotStarted:
        if (redirect) followRedirect();
        if (m_loginRestartPending) restartForLogin();
        beginAsync();
        break;
      case WaitingFor100Continue:
        continueWaitingFor100Continue();
        break;
      case SendingData:
        continueSendData();
        break;
      case ReceivingHeaders:
        continueReceiveHeaders();
        break;
      case ProcessingHeaders:
        continueProcessHeaders();
        break;
      case WaitingForData:
        continueWaitingForData();
        break;
      case ReadingAvailableData:
        continueReadingAvailableData();
        break;
      case Finished:
        break;
      default: {
        String text = "Internal error: CNetRequest::continueAsync called in invalid state: " + basq::toString(state);
        doLogError(text);
        throw CError(text, String(), -1, getErrorParams());
      }
    }
  } catch (const std::exception& e) {
    onRequestFinished(&e);
  }
  basq::CMutexLock lk(m_lock);
  return m_state != Finished && m_state != Done;
}

bool CNetRequest::continueAsync() {
  for (int i = 0; i < 6; ++i) {
    if (!continueAsyncStep()) return false;
    if (!m_needContinueEvent->isSet()) break;
  }
  return true;
}

void CNetRequest::onSendHeadersFinished(uint64_t exchange, const CError* error) {
  basq::CMutexLock lk(m_lock);
  if (!isCurrent(exchange)) return;
  if (error) {
    onRequestFinished(error);
    return;
  }
  if (m_uses100Continue) {
    // The first wait for "100 Continue" is a second too; later ones take m_max100ContinueWait.
    m_100ContinueDeadline = CTime::now() + CTimeSpan::fromSeconds(1);
    m_state = WaitingFor100Continue;
  } else {
    m_state = SendingData;
  }
  m_needContinueEvent->set();
}

void CNetRequest::continueWaitingFor100Continue() {
  P<WinHttpRequest> request;
  uint64_t exchange;
  {
    basq::CMutexLock lk(m_lock);
    if (m_state != WaitingFor100Continue || m_receiveStarted) return;
    CTime now = CTime::now();
    m_100ContinueDeadline = now.isValid() && m_max100ContinueWait.isValid() ? now + m_max100ContinueWait : now;
    m_receiveStarted = true;
    request = m_winHttpRequest;
    exchange = m_exchange;
  }
  if (!request) return;
  P<CNetRequest> self(this);
  // This receive also stands for the final answer.
  request->receiveResponse([self, exchange](const CError* e) { self->onReceiveHeadersFinished(exchange, e); },
                           [self, exchange](int code) { self->onInterimResponseReceived(exchange, code); });
}

void CNetRequest::onInterimResponseReceived(uint64_t exchange, int32_t code) {
  basq::CMutexLock lk(m_lock);
  if (!isCurrent(exchange)) return;
  if (code == 100 && m_state == WaitingFor100Continue) {
    m_state = SendingData;
    m_needContinueEvent->set();
  }
}

void CNetRequest::waitingFor100ContinueHadTimeout() {
  basq::CMutexLock lk(m_lock);
  if (m_state != WaitingFor100Continue) return;
  basq::logWarning(addDetailsToLogMessage("Timeout while waiting for 100 Continue response. Proceeding."));
  m_state = SendingData;
  m_needContinueEvent->set();
}

void CNetRequest::continueSendData() {
  P<WinHttpRequest> request;
  uint64_t exchange;
  {
    // Final headers may have come in meanwhile; they are not overwritten.
    basq::CMutexLock lk(m_lock);
    if (m_state != SendingData || m_writePending) return;
    request = m_winHttpRequest;
    exchange = m_exchange;
  }
  if (m_chunkedUpload) {
    continueSendChunkedData(request, exchange);
    return;
  }
  int32_t n = 0;
  if (m_sendSource && methodHasBody(getEffectiveCurrentMethod())) {
    n = m_sendSource->read(m_ioBuffer.getData(), static_cast<int32_t>(m_ioBuffer.getUsed()), m_responseHeaderMap);
    if (n > 0) {
      {
        basq::CMutexLock lk(m_lock);
        if (m_state != SendingData || !request) return;
        m_writePending = true;
      }
      P<CNetRequest> self(this);
      request->writeData(m_ioBuffer.getData(), static_cast<uint32_t>(n),
                         [self, exchange, n](const CError* e) { self->onSendDataFinished(exchange, n, e); });
      return;
    }
  }
  if (m_uploadSize != -1 && m_uploadedBytes != m_uploadSize)
    throw CError("Amount of data provided by data source does not match initially reported content length (reported: " +
                     basq::toString(m_uploadSize.load()) + ", provided: " + basq::toString(m_uploadedBytes.load()) + ")",
                 String(), -1, getErrorParams());
  continueReceiveHeaders();
}

void CNetRequest::continueSendChunkedData(const P<WinHttpRequest>& request, uint64_t exchange) {
  bool over;
  {
    basq::CMutexLock lk(m_lock);
    over = m_chunkedUploadOver;
  }
  // Nothing more is read from the source once the server has answered: its
  // bytes stay there for the caller to see.
  if (over) {
    continueReceiveHeaders();
    return;
  }
  const int32_t n =
      m_sendSource->read(m_ioBuffer.getData(), static_cast<int32_t>(m_ioBuffer.getUsed()), m_responseHeaderMap);
  {
    basq::CMutexLock lk(m_lock);
    if (m_state != SendingData || !request) return;
    m_writePending = true;
  }
  P<CNetRequest> self(this);
  request->writeData(m_ioBuffer.getData(), static_cast<uint32_t>(std::max(n, 0)),
                     [self, exchange, n](uint64_t written, const CError* e) {
                       self->onChunkedDataWritten(exchange, std::max(n, 0), static_cast<int64_t>(written), e);
                     });
}

void CNetRequest::onChunkedDataWritten(uint64_t exchange, int64_t given, int64_t written, const CError* error) {
  {
    basq::CMutexLock lk(m_lock);
    if (isCurrent(exchange) && !error && (given == 0 || written < given)) m_chunkedUploadOver = true;
  }
  onSendDataFinished(exchange, error ? 0 : written, error);
}

void CNetRequest::onSendDataFinished(uint64_t exchange, int64_t written, const CError* error) {
  basq::CMutexLock lk(m_lock);
  if (!isCurrent(exchange)) return;
  m_writePending = false;
  if (error) {
    // Once the final answer is in, a write it cut short does not matter:
    // the answer decides the run.
    if (m_state == SendingData) onRequestFinished(error);
    return;
  }
  m_uploadedBytes += written;
  if (m_state == SendingData) m_needContinueEvent->set();
}

void CNetRequest::continueReceiveHeaders() {
  P<WinHttpRequest> request;
  uint64_t exchange;
  {
    basq::CMutexLock lk(m_lock);
    if (m_state == SendingData) m_state = ReceivingHeaders;
    if (m_state != ReceivingHeaders || m_uses100Continue || m_receiveStarted) return;
    m_receiveStarted = true;
    request = m_winHttpRequest;
    exchange = m_exchange;
  }
  if (!request) return;
  P<CNetRequest> self(this);
  request->receiveResponse([self, exchange](const CError* e) { self->onReceiveHeadersFinished(exchange, e); }, {});
}

void CNetRequest::onReceiveHeadersFinished(uint64_t exchange, const CError* error) {
  basq::CMutexLock lk(m_lock);
  if (!isCurrent(exchange)) return;
  if (error) {
    onRequestFinished(error);
    return;
  }
  m_state = ProcessingHeaders;
  m_needContinueEvent->set();
}

void CNetRequest::continueProcessHeaders() {
  P<WinHttpRequest> request;
  {
    basq::CMutexLock lk(m_lock);
    if (m_state != ProcessingHeaders) return;
    request = m_winHttpRequest;
  }
  if (!request) return;
  int code = request->getStatusCode();
  String reason = request->getStatusText();
  std::list<std::pair<String, String>> received;
  request->getResponseHeaders(received);
  {
    basq::CMutexLock lk(m_lock);
    m_responseCode = code;
    m_responseReason = reason;
    m_responseHeaders.clear();
    m_responseHeaderMap.clear();
    for (const auto& [name, value] : received) m_responseHeaders.add(name, value);
    m_responseHeaders.fillMap(m_responseHeaderMap);
    m_downloadSize = -1;
    if (const String* length = m_responseHeaderMap.find("content-length")) {
      try {
        m_downloadSize = basq::parseInt64(*length, false);
      } catch (const std::exception& e) {
        doLogError(e, "Error parsing Content-Length header value from response: " + *length);
      }
    }
    // The login goes out only as the answer to the server's challenge:
    // once, digest where the server offers it, else basic (also to a bare
    // 401); this answer's body is never read. Later requests to the origin
    // send the basic login at once.
    const String* challenge = m_responseHeaderMap.find("www-authenticate");
    const String offered = challenge ? challenge->Lower() : String();
    if (code == 401 && !m_digestActive && !m_basicActive && !m_leftOrigin && !m_basicLoginUser.isEmpty() &&
        (offered.isEmpty() || offered.contains("digest") || offered.contains("basic"))) {
      if (offered.contains("digest")) {
        m_digestActive = true;
      } else {
        CBasicLoginOrigins::get().add(basq::CURI(m_currentURL));
        m_basicActive = true;
      }
      m_loginRestartPending = true;
      m_state = NotStarted;
      m_needContinueEvent->set();
      return;
    }
  }
  continueWaitingForData();
}

void CNetRequest::continueWaitingForData() {
  P<WinHttpRequest> request;
  uint64_t exchange;
  uint64_t deliver = 0;
  {
    basq::CMutexLock lk(m_lock);
    if (m_state != ProcessingHeaders && m_state != WaitingForData) return;
    if (m_queryPending) return;
    m_state = WaitingForData;
    deliver = m_bytesToDeliver;
    m_bytesToDeliver = 0;
  }
  if (deliver > 0) {
    // Sinks run on the driving thread, not under WinHTTP's lock: a slow one
    // holds up this request only.
    if (!m_receiveSink) throw CError("The response has a body, but the request has no receive sink", String(), -1, getErrorParams());
    if (usesDefaultReceiveBuffer() &&
        static_cast<int64_t>(m_defaultReceiveBuffer->getUsed() + deliver) > m_defaultReceiveBufferLimit) {
      basq::CProps props = getErrorParams();
      props.set("receiveBufferLimit", basq::toString(m_defaultReceiveBufferLimit));
      throw CError("The response body is larger than the default receive buffer takes (" +
                       basq::toString(m_defaultReceiveBufferLimit) + " bytes)",
                   String(), -1, props);
    }
    m_receiveSink->write(m_readTarget, static_cast<int32_t>(deliver), m_responseCode, m_responseHeaderMap);
  }
  {
    basq::CMutexLock lk(m_lock);
    if (m_state != WaitingForData) return;
    if (m_downloadSize != -1 && m_downloadedBytes >= m_downloadSize) {
      onRequestFinished(nullptr);
      return;
    }
    request = m_winHttpRequest;
    exchange = m_exchange;
    if (request) m_queryPending = true;
  }
  if (!request) return;
  P<CNetRequest> self(this);
  request->queryDataAvailable(
      [self, exchange](uint64_t available, const CError* e) { self->onWaitForDataFinished(exchange, available, e); });
}

void CNetRequest::onWaitForDataFinished(uint64_t exchange, uint64_t available, const CError* error) {
  basq::CMutexLock lk(m_lock);
  if (!isCurrent(exchange)) return;
  m_queryPending = false;
  m_availableBytes = available;
  if (error) {
    onRequestFinished(error);
  } else if (available > 0) {
    m_state = ReadingAvailableData;
    m_needContinueEvent->set();
  } else {
    onRequestFinished(nullptr);
  }
}

void CNetRequest::continueReadingAvailableData() {
  P<WinHttpRequest> request;
  uint64_t exchange;
  unsigned char* target;
  uint32_t size;
  {
    basq::CMutexLock lk(m_lock);
    if (m_state != ReadingAvailableData || m_readPending) return;
    // A write of an answered upload may still hold the I/O buffer.
    basq::TBuffer<unsigned char>& buffer = m_writePending ? m_overlapBuffer : m_ioBuffer;
    if (buffer.getUsed() < kIOBufferSize) buffer.setUsed(kIOBufferSize);
    if (m_availableBytes > buffer.getUsed())
      buffer.setUsed(static_cast<size_t>(std::min<uint64_t>(2 * m_availableBytes, kMaxIOBufferSize)));
    target = buffer.getData();
    size = static_cast<uint32_t>(buffer.getUsed());
    m_readTarget = target;
    request = m_winHttpRequest;
    exchange = m_exchange;
    if (request) m_readPending = true;
  }
  if (!request) return;
  P<CNetRequest> self(this);
  request->readData(target, size,
                    [self, exchange](uint64_t n, const CError* e) { self->onReadAvailableDataFinished(exchange, n, e); });
}

void CNetRequest::onReadAvailableDataFinished(uint64_t exchange, uint64_t read, const CError* error) {
  basq::CMutexLock lk(m_lock);
  if (!isCurrent(exchange)) return;
  m_readPending = false;
  m_downloadedBytes += static_cast<int64_t>(read);
  if (error) {
    onRequestFinished(error);
  } else if (read > 0) {
    m_bytesToDeliver = read;
    m_state = WaitingForData;
    m_needContinueEvent->set();
  } else {
    onRequestFinished(nullptr);
  }
}

void CNetRequest::onRequestFinished(const std::exception* exception) {
  basq::CMutexLock lk(m_lock);
  if (m_state == Finished || m_state == Done) return;
  P<CError> raised;
  if (!exception) {
    switch (m_responseCode) {
      case 301: case 302: case 303: case 307: case 308:
        try {
          handleRedirect();
          return;
        } catch (const std::exception& e) {
          raised = basq::CStdExceptionError::exceptionToError(e)->clone();
          exception = raised.get();
        }
        break;

      default:
        break;
    }
  }
  if (m_responseCode >= 400 && usesDefaultReceiveBuffer())
    m_serverErrorMessage = getServerErrorMessageFromResponseData(
        m_defaultReceiveBuffer->getData(), static_cast<int32_t>(std::min<size_t>(m_defaultReceiveBuffer->getUsed(), INT32_MAX)),
        m_responseHeaderMap);
  if (exception) {
    if (const auto* nre = dynamic_cast<const CNetRequestError*>(exception))
      m_error = new CNetRequestError(*nre);
    else if (const auto* ce = dynamic_cast<const CError*>(exception))
      m_error = new CNetRequestError(*ce);
    else
      m_error = new CNetRequestError(*basq::CStdExceptionError::exceptionToError(*exception));
  }
  if (!m_error && (m_responseCode < 200 || m_responseCode > 299))
    m_error = new CNetRequestError(m_responseCode, m_responseReason, m_serverErrorMessage, m_currentURL,
                                   getEffectiveCurrentMethod());
  m_state = Finished;
  m_needContinueEvent->set();
}

void CNetRequest::handleRedirect() {
  const String* location = m_responseHeaderMap.find("location");
  if (!location || location->isEmpty()) throw CError("Received redirect but location header is missing.");
  if (m_redirectCount >= kMaxRedirects)
    throw CError("Too many redirects: more than " + basq::toString(kMaxRedirects) + " in one run", String(), -1,
                 getErrorParams());
  String from = basq::CURI(m_currentURL).getScheme().Lower();
  String to = basq::CURI(*location).getScheme().Lower();
  if (from == "https" && to == "http")
    throw CError("Redirect from https to http refused: " + *location, String(), -1, getErrorParams());
  // The driving thread drops this exchange and begins the next one.
  m_redirectLocation = *location;
  m_redirectCode = m_responseCode;
  m_redirectPending = true;
  ++m_redirectCount;
  m_state = NotStarted;
  m_needContinueEvent->set();
}

void CNetRequest::followRedirect() {
  {
    basq::CMutexLock lk(m_lock);
    ++m_exchange;
  }
  clearRequest();
  {
    basq::CMutexLock lk(m_lock);
    m_redirectPending = false;
    basq::CURI current(m_currentURL), next(m_redirectLocation);
    String currentScheme = current.getScheme().Lower(), nextScheme = next.getScheme().Lower();
    auto port = [](const basq::CURI& u, const String& scheme) { return u.getPort() > 0 ? u.getPort() : defaultPort(scheme); };
    bool sameOrigin = currentScheme == nextScheme && current.getHost().Lower() == next.getHost().Lower() &&
                      port(current, currentScheme) == port(next, nextScheme);
    bool seeOther = m_redirectCode == 303;
    if (seeOther) m_currentHTTPMethod = "GET";
    if (m_currentCustomHeaders) {
      P<CNetHeaders> kept = new CNetHeaders();
      for (const auto& [name, value] : m_currentCustomHeaders->getList()) {
        String lower = name.Lower();
        bool credential = lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
        bool bodyField = lower == "content-length" || lower == "content-type";
        if ((credential && !sameOrigin) || (bodyField && seeOther)) continue;
        kept->add(name, value);
      }
      m_currentCustomHeaders = kept;
    }
    if (!sameOrigin) m_leftOrigin = true;
    m_currentURL = m_redirectLocation;
  }
  resetForPerform(false);
}

void CNetRequest::restartForLogin() {
  {
    basq::CMutexLock lk(m_lock);
    ++m_exchange;
    m_loginRestartPending = false;
  }
  clearRequest();
  resetForPerform(false);
}

void CNetRequest::finalizeAsync() {
  {
    basq::CMutexLock lk(m_lock);
    if (m_state == Done) return;
    m_state = Done;
  }
  clearRequest();
  m_doneSignal->set();
  // The listener may reset or reconfigure the request while it runs.
  P<IDoneListener> listener = m_doneListener;
  P<CNetRequestError> error = m_error;
  if (listener) listener->onRequestDone(this, error.get());
}

void CNetRequest::handleManualTimeout(const CTime& now) {
  P<WinHttpRequest> request;
  {
    basq::CMutexLock lk(m_lock);
    if (now < m_nextManualTimeoutCheck) return;
    // The manual time-outs are looked at no more than every 200 ms per request.
    m_nextManualTimeoutCheck = now + CTimeSpan::fromMillis(200);
    if (m_state == WaitingFor100Continue && m_100ContinueDeadline.isValid() && now >= m_100ContinueDeadline) {
      waitingFor100ContinueHadTimeout();
      return;
    }
    switch (m_state) {
      case SendingHeaders: case SendingData: case ReceivingHeaders: case WaitingForData: case ReadingAvailableData:
        request = m_winHttpRequest;
        break;
      default:
        break;
    }
  }
  if (!request) return;
  CTime last = request->getLastActivityTime();
  if (last.isValid() && now >= last + m_nothingHappeningTimeout) nothingHappeningTimeout();
}

void CNetRequest::nothingHappeningTimeout() {
  basq::logError(addDetailsToLogMessage("Aborting net request because nothing has happened for a long time."));
  P<WinHttpRequest> request;
  {
    basq::CMutexLock lk(m_lock);
    request = m_winHttpRequest;
  }
  if (request) request->dispose();
}

}  // namespace netloom
