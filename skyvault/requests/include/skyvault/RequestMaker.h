#pragma once
// CRequestMaker: one logical cloud HTTP request, a chain of sub-requests,
// each attempted as often as its policy allows. It holds what a provider
// sets up (URI, method, headers, body, login, sink, rate-limit parameters),
// borrows a pooled HTTP request from its recycler for every attempt, asks
// the service's rate limiter before every attempt and reports each answer
// to it, and runs synchronously (make) or on a request thread or manager
// (beginAsync). After each attempt its policy operations (onSuccess,
// onError) decide: done, next sub-request, retry, restart, or fail.
// Provider makers derive from it and override the policy.
//
// Threads: make runs wholly on the caller's thread, rate-limiter waits
// included. An asynchronous run's completions, policy calls, restarts
// (with their waits) and onFullyDone run on the thread that drives the
// request. Whoever runs a maker keeps a reference to it while the run lasts.

#include <cstdint>
#include <functional>
#include <string>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/Signal.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "netloom/AsyncNetRequestManager.h"
#include "netloom/AsyncNetRequestThread.h"
#include "netloom/NetRequest.h"
#include "skyvault/Receiver.h"
#include "skyvault/RecyclableRequest.h"
#include "skyvault/RequestRateLimiter.h"
#include "skyvault/RequestRecycler.h"

namespace skyvault {

class CRequestMaker : public basq::CBase, public virtual IIsAsyncDone {
 public:
  enum ErrorAction : int32_t { Fail = 0, Retry = 1, RestartSubRequest = 2, TreatAsSuccess = 3 };
  enum SuccessAction : int32_t { Done = 0, NextSubRequest = 1 };

  using Headers = basq::TMap<basq::String, basq::String>;

  // Tells its maker of the end of the current attempt, until detached.
  class CAsyncRequestDoneListener : public basq::CBase, public netloom::CNetRequest::IDoneListener {
   public:
    explicit CAsyncRequestDoneListener(CRequestMaker* maker) : m_maker(maker) {}
    void onRequestDone(netloom::CNetRequest* request, const basq::CError* error) override;
    // Waits for a notification in progress; later ones reach nobody.
    void detach();

   private:
    basq::CMutex m_mutex;
    CRequestMaker* m_maker GUARDED_BY(m_mutex);  // not counted: the maker detaches before it goes
  };

  CRequestMaker(CRequestRecycler* recycler, const basq::CURI& uri, const basq::String& method);
  ~CRequestMaker() override;

  // Set-up, before make or beginAsync.
  void setHeader(const basq::String& name, const basq::String& value);
  void removeHeader(const basq::String& name);
  void setContentType(const basq::String& type);
  void ensureNoContentTypeHeaderIsSent();
  void setJSONSendData(const std::string& jsonUTF8);
  void setSendDataEncoded(const std::string& body);
  void setSendSource(netloom::CNetRequest::IDataSource* source);
  void setSendSize(int64_t size);
  void setReceiveDataSink(netloom::CNetRequest::IDataSink* sink);
  // The most an answer body may hold in the default receive buffer; -1:
  // the request's own bound.
  void setReceiveBufferLimit(int64_t bytes) { receiveBufferLimit = bytes; }
  // Length -1: to the end.
  void setRange(int64_t offset, int64_t length);
  // A download into the receiver (also its sink) that resumes: an attempt
  // after one whose body broke off asks only for the bytes the receiver
  // still lacks, from its receive position to the end of the range, so a
  // cut transfer is neither shortened nor fed its first bytes again.
  void setResumingReceiver(CReceiver* receiver);
  void setEnable100Continue(bool enable);
  void setUserNameAndPassword(const basq::String& user, const basq::String& password);
  void setServiceKeyForRateLimiter(const basq::String& key);
  void setTemporaryErrorRetriesEnabled(bool enabled);
  void setDoneListener(netloom::CNetRequest::IDoneListener* listener);
  // After a lost answer (an attempt cut off once it may have reached the
  // server) a retry can fail only because the first try was done. A run
  // that fails after one asks check whether the service's state shows the
  // request done: then it counts as success, with a warning; else its error
  // says so. what names the request for people ("the move of A to B").
  void setLostAnswerCheck(std::function<bool()> check, const basq::String& what);
  // Whether an attempt of this run lost its answer.
  bool answerWasLost() const { return !lostAnswerMethod.isEmpty(); }

  // Running. make returns the last attempt's request with its response.
  basq::P<CRecyclableRequest> make();
  void beginAsync(netloom::CAsyncNetRequestThread* thread, bool isRetry);
  void beginAsync(netloom::CAsyncNetRequestManager* manager, bool isRetry);
  bool isAsyncDone() override;
  bool waitAsyncDone(int32_t timeoutMillis);
  // Throws the error that ended the run; nothing while it still runs.
  void checkAsyncResult();
  // Abandons the asynchronous run: no end is signalled, onFullyDone is not
  // called, a completion that still arrives changes nothing.
  void abortAsync();

  basq::P<CRecyclableRequest> getRequest() const { return request; }
  basq::P<CRecyclableRequest> getAsyncRequest();
  basq::CURI getURI() const { return uri; }
  basq::String getMethod() const { return method; }

  // Response headers by their lower-case name; the default when absent,
  // empty (numbers) or unreadable.
  static basq::String getHeaderValue(const Headers& headers, const basq::String& name,
                                     const basq::String& defaultValue);
  static double getHeaderValue(const Headers& headers, const basq::String& name, double defaultValue);
  static int64_t getHeaderValue(const Headers& headers, const basq::String& name, int64_t defaultValue);
  static basq::String getHeaderValue(const netloom::CNetRequest* request, const basq::String& name,
                                     const basq::String& defaultValue);
  static double getHeaderValue(const netloom::CNetRequest* request, const basq::String& name, double defaultValue);
  static int64_t getHeaderValue(const netloom::CNetRequest* request, const basq::String& name, int64_t defaultValue);

  // The rate-limit headers of an answer: the share of the quota left and
  // the seconds until it resets (bounded: the numbers are the server's).
  static void readRateLimitHeaders(const Headers& headers, bool truncatedReset, double& remainingShare,
                                   int64_t& resetSeconds);
  // "Retry-After" in milliseconds, bounded to int32; -1 when absent or not above 0.
  static int32_t readRetryAfterMillis(const Headers& headers);

  // The status number of a failed attempt: its HTTP status, else the
  // negated code of a "sys" error, else -10000.
  static int32_t getStatusNumber(const basq::CError& error);
  // A URL fit for logs and error properties: no user information and no
  // query (upload-session URLs carry their credential there).
  static basq::String uriForLog(const basq::CURI& uri);

 protected:
  // Policy; the defaults are the standard retry policy.
  virtual SuccessAction onSuccess(netloom::CNetRequest* request);
  virtual ErrorAction onError(basq::CError& error, netloom::CNetRequest* request, int32_t status);
  virtual void onAsyncRequestDone(netloom::CNetRequest* request, const basq::CError* error);
  virtual void onSubRequestStarting(bool isRetry);
  // An attempt was answered without error (before onSuccess).
  virtual void onAnswered() {}
  virtual void onFullyDone(netloom::CNetRequest* request, const basq::CError* error);
  virtual void initNewSubRequest(const basq::CURI& newURI, const basq::String& newMethod);
  virtual bool isRateLimitError(const basq::CError& error, int32_t status, int32_t& waitMillis);
  virtual bool isNonRateLimitWaitAndRetryError(const basq::CError& error, int32_t status, int32_t& waitMillis,
                                               bool& onlyIfFirstTry);
  virtual int32_t getRateLimitErrorMaxRetrySeconds() { return 70; }
  virtual int32_t getNonRateLimitErrorMaxRetrySeconds() { return 15; }

  basq::P<CRecyclableRequest> createRequest();
  // Whether the body can be sent again from its start (a source of unknown
  // length lets its bytes go once sent); it is made ready to.
  bool rewindBody();
  void resetAsync();
  void detachAsyncRequestDoneListener();
  void callExternalDoneListener(netloom::CNetRequest* request, const basq::CError* error);

  bool temporaryErrorRetriesEnabled = true;
  basq::P<CRequestRecycler> recycler;
  Headers headers;
  bool enable100Continue = false;
  basq::P<basq::TBuffer<unsigned char>> sendBuffer;
  basq::P<netloom::CNetRequest::IDataSource> sendSource;
  int64_t sendSize = -1;
  basq::P<netloom::CNetRequest::IDataSink> receiveSink;
  basq::P<CReceiver> resumingReceiver;
  int64_t rangeOffset = 0;  // of the range asked for; 0 without one
  int64_t rangeEnd = -1;    // exclusive; -1: to the end
  basq::String userName, password;
  bool isRetry = false;
  basq::P<CRecyclableRequest> request;
  basq::P<netloom::CAsyncNetRequestManager> asyncManager;
  basq::P<netloom::CAsyncNetRequestThread> asyncThread;
  basq::CMutex asyncMutex;
  basq::P<CRecyclableRequest> asyncRequest GUARDED_BY(asyncMutex);
  basq::P<basq::CError> asyncError;
  basq::P<CAsyncRequestDoneListener> asyncDoneListener;
  basq::CMutex listenerMutex;
  basq::P<netloom::CNetRequest::IDoneListener> doneListener GUARDED_BY(listenerMutex);
  basq::P<basq::CSignal> asyncDoneSignal;
  bool noRequestNeeded = false;
  basq::P<CRequestRateLimiter::CRequest> limiterRequest;
  basq::String serviceKeyForRateLimiter;
  double initialRateLimit = -1.0;
  double minimumRateLimit = -1.0;
  basq::CTime firstRetryErrorTime;
  int32_t tryCount = 0;
  basq::CTimeSpan receiveTimeout = basq::CTimeSpan::invalid();
  int64_t receiveBufferLimit = -1;
  basq::CURI uri;
  basq::String method;
  std::string sendText;

 private:
  // Exactly one of thread and manager is given.
  void beginAsyncImpl(netloom::CAsyncNetRequestThread* thread, netloom::CAsyncNetRequestManager* manager, bool isRetry);
  void finishAsync(netloom::CNetRequest* finished);
  basq::P<CRequestRateLimiter> getLimiter();
  // "Range: bytes=from-" up to end (exclusive; -1: to the end of the file).
  void setRangeHeader(int64_t from, int64_t end);
  // Points the range of the next attempt at what the resuming receiver lacks.
  void resumeDownload();
  void noteFailedAttempt(int32_t status);
  // A run that ended on a connection that broke or timed out: the error
  // says which request to which URL, and how often it was tried.
  void nameBrokenAnswer(basq::CError& error) const;
  // True when the lost-answer check shows the request done; else error
  // says what was checked.
  bool settleLostAnswer(basq::CError& error);

  std::function<bool()> lostAnswerCheck;
  basq::String lostAnswerWhat;
  basq::String lostAnswerMethod;  // of the first attempt that lost its answer
  basq::CURI lostAnswerURI;
  bool lostAnswerSettled = false;  // the check showed the failed run's request done
};

}  // namespace skyvault
