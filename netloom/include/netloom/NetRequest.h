#pragma once
// CNetRequest: one HTTP or HTTPS request over WinHTTP, reused for many
// exchanges. It holds the configuration (URL, method, custom headers, body
// source, receive sink, time-outs, basic login), runs the exchange and keeps
// the response (status, reason, headers, body in a buffer or a caller's
// sink) with its byte counters.
//
// A run is synchronous (perform, on the caller's thread) or asynchronous
// (handed to a request manager, which drives it from its thread). Either
// way one thread drives the steps, and WinHTTP's thread runs the
// completions; they hand over through the need-continue event. The step
// state is changed under the request's own lock, which is never held across
// a call into the WinHTTP layer (whose completions run under its lock).
// Configuration and results belong to the caller's thread while no run is
// in progress; the byte counters and the done signal may be read at any
// time.

#include <atomic>
#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/List.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/Props.h"
#include "basq/Signal.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/WindowsEvent.h"
#include "netloom/NetHeaders.h"
#include "netloom/NetRequestError.h"

namespace netloom {

class WinHttpConnection;
class WinHttpRequest;
class WinHttpSession;
class CAsyncNetRequestManager;

class CNetRequest : public basq::CBase {
 public:
  // Supplies the request body.
  class IDataSource : public virtual basq::IBase {
   public:
    IDataSource() = default;
    IDataSource(const IDataSource&) = default;
    IDataSource(IDataSource&&) = default;
    IDataSource& operator=(const IDataSource&) = default;
    IDataSource& operator=(IDataSource&&) = default;
    virtual ~IDataSource() = default;
    // The number of bytes placed; 0 at the end of the data.
    virtual int32_t read(void* buffer, int32_t size, const basq::TMap<basq::String, basq::String>& responseHeaders) = 0;
    virtual int64_t getLength() = 0;
    virtual void seek(int64_t position) = 0;
    virtual int64_t getPosition() = 0;
  };

  // Receives the response body, each piece with the code and headers of its
  // response (so the body of an error answer can be told apart).
  class IDataSink : public virtual basq::IBase {
   public:
    IDataSink() = default;
    IDataSink(const IDataSink&) = default;
    IDataSink(IDataSink&&) = default;
    IDataSink& operator=(const IDataSink&) = default;
    IDataSink& operator=(IDataSink&&) = default;
    virtual ~IDataSink() = default;
    virtual void write(const void* data, int32_t size, int32_t responseCode,
                       const basq::TMap<basq::String, basq::String>& responseHeaders) = 0;
  };

  // Told once when a run is over; the error is null when it succeeded.
  class IDoneListener : public virtual basq::IBase {
   public:
    virtual void onRequestDone(CNetRequest* request, const basq::CError* error) = 0;
  };

  class CStreamDataSource : public basq::CBase, public IDataSource {
   public:
    explicit CStreamDataSource(basq::IInStream* stream) : m_stream(stream) {}
    int32_t read(void* buffer, int32_t size, const basq::TMap<basq::String, basq::String>&) override;
    int64_t getLength() override { return m_stream->getLength(); }
    void seek(int64_t position) override { m_stream->seek(position); }
    int64_t getPosition() override { return m_stream->getPosition(); }

   private:
    basq::P<basq::IInStream> m_stream;
  };

  // The window [start, start + length) of another source, seen as a body of
  // its own (one part of a file uploaded in pieces).
  class CSubDataSource : public basq::CBase, public IDataSource {
   public:
    CSubDataSource(IDataSource* source, int64_t start, int64_t length);
    int32_t read(void* buffer, int32_t size, const basq::TMap<basq::String, basq::String>& responseHeaders) override;
    int64_t getLength() override { return m_length; }
    void seek(int64_t position) override { m_source->seek(m_start + position); }
    int64_t getPosition() override { return m_source->getPosition() - m_start; }

   private:
    basq::P<IDataSource> m_source;
    int64_t m_start;
    int64_t m_length;
  };

  class CStreamDataSink : public basq::CBase, public IDataSink {
   public:
    explicit CStreamDataSink(basq::IOutStream* stream) : m_stream(stream) {}
    void write(const void* data, int32_t size, int32_t, const basq::TMap<basq::String, basq::String>&) override;

   private:
    basq::P<basq::IOutStream> m_stream;
  };

  // Step states; the numbers appear in error texts.
  enum State : int32_t {
    NotStarted = 0,
    SendingHeaders = 1,
    WaitingFor100Continue = 2,
    SendingData = 3,
    ReceivingHeaders = 4,
    ProcessingHeaders = 5,
    WaitingForData = 6,
    ReadingAvailableData = 7,
    Finished = 8,
    Done = 9,
  };

  // The most redirects one run follows.
  // Chosen: more than any real service chains, few enough that a redirect loop ends quickly.
  static constexpr int kMaxRedirects = 10;
  // What the default receive buffer takes unless told otherwise.
  // Chosen: a response held in memory that grows past 64 MiB is an error, not a reply to keep.
  static constexpr int64_t kDefaultReceiveBufferLimit = 64 << 20;

  CNetRequest();
  CNetRequest(const CNetRequest&) = delete;
  // Copies every field; counted ones are shared afterwards.
  CNetRequest& operator=(const CNetRequest& o);
  ~CNetRequest() override;

  // Configuration, before a run begins.
  void setURL(const basq::String& url);
  void setHTTPMethod(const basq::String& method);
  void setCustomHTTPHeaders(CNetHeaders* headers);
  void setSendDataSource(IDataSource* source);
  void setSendDataStream(basq::IInStream* stream);
  void setSendDataBuffer(const basq::TBuffer<unsigned char>* buffer);
  void setSendDataAsUTF8(const basq::String& text);
  // -1: unknown.
  void setSendDataSize(int64_t size);
  void setReceiveDataSink(IDataSink* sink);
  void setReceiveDataStream(basq::IOutStream* stream);
  void setDefaultReceiveDataStream();
  // A body larger than this into the default receive buffer fails the run;
  // a caller's sink takes any length.
  void setDefaultReceiveBufferLimit(int64_t bytes) { m_defaultReceiveBufferLimit = bytes; }
  // An empty user means no login. The login goes out only once the
  // server asked for one: as the answer to a 401 (digest where offered),
  // and at once to an origin whose server asked for a basic login before.
  // A login that must go out with the first request (an account's login
  // to its own API server, which never challenges) says so by atOnce.
  void setBasicLogin(const basq::String& user, const basq::String& password, bool atOnce = false);
  void setConnectTimeout(const basq::CTimeSpan& t) { m_connectTimeout = t; }
  void setReceiveTimeout(const basq::CTimeSpan& t) { m_receiveTimeout = t; }
  void setMax100ContinueWaitTime(const basq::CTimeSpan& t) { m_max100ContinueWait = t; }
  // Bodies at least this long (and not empty) are sent with "Expect:
  // 100-continue"; negative turns it off.
  void setMin100ContinueContentLength(int64_t length) { m_min100ContinueContentLength = length; }
  void setDoneListener(IDoneListener* listener);
  void addDependencyObject(basq::IBase* object);
  void setUserData(basq::IBase* data);
  basq::P<basq::IBase> getUserData() const { return m_userData; }

  // Results.
  basq::String getURL() const { return m_url; }
  basq::P<CNetHeaders> getCustomHTTPHeaders() const { return m_customHeaders; }
  basq::P<basq::IInStream> getSendDataStream() const { return m_sendStream; }
  basq::PC<basq::TBuffer<unsigned char>> getDefaultReceiveBuffer() const { return m_defaultReceiveBuffer; }
  bool usesDefaultReceiveBuffer() const { return m_receiveSink.get() == m_defaultReceiveSink.get(); }
  int32_t getResponseCode() const { return m_responseCode; }
  basq::String getResponseReason() const { return m_responseReason; }
  const CNetHeaders& getResponseHeaders() const { return m_responseHeaders; }
  const basq::TMap<basq::String, basq::String>& getResponseHeaderMap() const { return m_responseHeaderMap; }
  int64_t getUploadSize() const { return m_uploadSize; }
  int64_t getUploadedBytes() const { return m_uploadedBytes; }
  int64_t getDownloadSize() const { return m_downloadSize; }
  int64_t getDownloadedBytes() const { return m_downloadedBytes; }
  // The process-wide WinHTTP session, made on first use.
  static basq::P<WinHttpSession> getGlobalSession();

  // Running.
  void reset();
  // Throws the run's error; the done listener is told first.
  void perform();
  bool waitAsyncDone(int32_t millis);
  bool isAsyncDone() const { return m_doneSignal->isSet(); }
  basq::P<basq::CSignal> getAsyncDoneSignal() const { return m_doneSignal; }
  // Throws the stored error once the run is done; returns otherwise.
  void checkAsyncResult();

  // The server's message in an error response body, fit for an error
  // message: the first 4096 bytes as UTF-8, with tags and surplus white
  // space taken out when the body is HTML ("content-type" beginning
  // "text/html", or "<html" in the text). Never throws; empty on failure.
  static basq::String getServerErrorMessageFromResponseData(const void* data, int32_t count,
                                                            const basq::TMap<basq::String, basq::String>& headers);

  int32_t getState() const;

 protected:
  friend class CAsyncNetRequestManager;

  void beginAsync();
  bool continueAsync();
  bool continueAsyncStep();
  void finalizeAsync();
  void handleManualTimeout(const basq::CTime& now);
  bool needsContinue() const { return m_needContinueEvent->isSet(); }
  // The event object is the handle: request managers wait on many at once.
  basq::CWindowsEvent* getNeedContinueEventHandle() const { return m_needContinueEvent.get(); }
  void resetForPerform(bool restart);

 private:
  using Map = basq::TMap<basq::String, basq::String>;

  void continueWaitingFor100Continue();
  void continueSendData();
  void continueSendChunkedData(const basq::P<WinHttpRequest>& request, uint64_t exchange);
  void onChunkedDataWritten(uint64_t exchange, int64_t given, int64_t written, const basq::CError* error);
  void continueReceiveHeaders();
  void continueProcessHeaders();
  void continueWaitingForData();
  void continueReadingAvailableData();
  void onSendHeadersFinished(uint64_t exchange, const basq::CError* error);
  void onInterimResponseReceived(uint64_t exchange, int32_t code);
  void onSendDataFinished(uint64_t exchange, int64_t written, const basq::CError* error);
  void onReceiveHeadersFinished(uint64_t exchange, const basq::CError* error);
  void onWaitForDataFinished(uint64_t exchange, uint64_t available, const basq::CError* error);
  void onReadAvailableDataFinished(uint64_t exchange, uint64_t read, const basq::CError* error);
  void onRequestFinished(const std::exception* error);
  void handleRedirect();
  void followRedirect();
  void restartForLogin();
  void clearRequest();
  void waitingFor100ContinueHadTimeout();
  void nothingHappeningTimeout();
  // True when the completion belongs to the exchange under way and the run
  // is not settled yet; with the lock held.
  bool isCurrent(uint64_t exchange) const;
  int64_t millisToNextDeadline() const;

  basq::String getEffectiveCurrentMethod() const;
  basq::CProps getErrorParams() const;
  basq::String addDetailsToLogMessage(const basq::String& text) const;
  void doLogError(const basq::String& text) const;
  void doLogError(const std::exception& e, const basq::String& text) const;

  basq::CTimeSpan m_resolveTimeout;
  basq::CTimeSpan m_connectTimeout;
  basq::CTimeSpan m_sendTimeout;
  basq::CTimeSpan m_receiveTimeout;
  basq::CTimeSpan m_max100ContinueWait;
  basq::P<basq::TBuffer<unsigned char>> m_defaultReceiveBuffer;
  basq::P<basq::IOutStream> m_defaultReceiveStream;
  basq::P<IDataSink> m_defaultReceiveSink;
  basq::P<IDataSink> m_receiveSink;
  basq::P<IDataSource> m_sendSource;
  basq::P<basq::IInStream> m_sendStream;
  basq::String m_httpMethod;
  basq::String m_currentHTTPMethod;
  basq::String m_url;
  basq::String m_currentURL;
  basq::P<CNetHeaders> m_customHeaders;
  basq::P<CNetHeaders> m_currentCustomHeaders;
  int64_t m_min100ContinueContentLength = -1;
  bool m_uses100Continue = false;
  basq::CTime m_100ContinueDeadline;
  basq::P<basq::IBase> m_userData;
  basq::TList<basq::P<basq::IBase>> m_dependencyObjects;
  basq::P<IDoneListener> m_doneListener;
  basq::P<WinHttpConnection> m_winHttpConnection;
  basq::P<WinHttpRequest> m_winHttpRequest;
  int64_t m_sendDataSize = -1;
  std::atomic<int64_t> m_uploadSize{-1};
  std::atomic<int64_t> m_uploadedBytes{0};
  CNetHeaders m_responseHeaders;
  Map m_responseHeaderMap;
  int32_t m_responseCode = 0;
  basq::String m_responseReason;
  basq::String m_serverErrorMessage;
  basq::String m_basicLoginUser;
  basq::String m_basicLoginPassword;
  bool m_basicLoginAtOnce = false;
  int32_t m_state = NotStarted;
  basq::P<basq::CWindowsEvent> m_needContinueEvent;
  basq::P<CNetRequestError> m_error;
  basq::P<basq::CSignal> m_doneSignal;
  basq::CTime m_nextManualTimeoutCheck;
  basq::CTimeSpan m_nothingHappeningTimeout;
  basq::TBuffer<unsigned char> m_ioBuffer;
  std::atomic<int64_t> m_downloadSize{-1};
  std::atomic<int64_t> m_downloadedBytes{0};
  uint64_t m_availableBytes = 0;

  // Guards the step state and what the completions change.
  mutable basq::CMutex m_lock;
  // Tells completions of an earlier exchange from those of this one.
  uint64_t m_exchange = 0;
  bool m_receiveStarted = false;
  // A step may run again before the WinHTTP call it made has completed;
  // a second call of the same kind would find the request busy.
  bool m_writePending = false;
  bool m_queryPending = false;
  bool m_readPending = false;
  // A body of unknown length goes chunked and ends with an empty write; it
  // is over once that write completed or a write was cut short (the server
  // answered first).
  bool m_chunkedUpload = false;
  bool m_chunkedUploadOver = false;
  // Reads go here while a write still holds the I/O buffer.
  basq::TBuffer<unsigned char> m_overlapBuffer;
  unsigned char* m_readTarget = nullptr;
  // Body bytes read and not yet handed to the sink.
  uint64_t m_bytesToDeliver = 0;
  int64_t m_defaultReceiveBufferLimit = kDefaultReceiveBufferLimit;
  // A redirect recorded by a completion, followed by the driving thread.
  bool m_redirectPending = false;
  // The server asked for a login: the next exchange answers it, with a
  // digest login where it offered one, else a basic one.
  bool m_loginRestartPending = false, m_digestActive = false, m_basicActive = false;
  basq::String m_redirectLocation;
  int32_t m_redirectCode = 0;
  int m_redirectCount = 0;
  // A redirect of this run left the origin: no basic login any more.
  bool m_leftOrigin = false;
};

}  // namespace netloom
