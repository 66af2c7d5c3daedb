#pragma once
// The only code of the HTTP client that calls WinHTTP. It owns every
// WinHTTP handle: one session for the process, one connection per started
// request, and the request handle with its status callback. WinHTTP's
// notifications become calls of completion functions, and WinHTTP failures
// become system errors (domain "sys", the Windows number) whose properties
// name the failing call.
//
// Threads: the request object begins operations on the thread that drives
// it; completions run on WinHTTP's thread, under the request's
// operationLock, or on the calling thread when an operation fails before
// WinHTTP accepts it. No WinHTTP call is made with operationLock held.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <utility>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/ThreadSafety.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "winhttp/WinHttp.h"

namespace netloom {

class WinHttpConnection;
class WinHttpRequest;

// Owns one WinHTTP handle; destroying it closes a handle still open.
class WinHttpHandle : public basq::CBase {
 public:
  explicit WinHttpHandle(winhttp::HINTERNET handle = nullptr) : m_handle(handle) {}
  WinHttpHandle(const WinHttpHandle&) = delete;
  WinHttpHandle& operator=(const WinHttpHandle&) = delete;
  ~WinHttpHandle() override;

  winhttp::HINTERNET get() const { return m_handle; }
  void close();
  // Throws the system error of the last WinHTTP error, with "action",
  // "func" and "option".
  void setOption(uint32_t option, bool value);
  void setOption(uint32_t option, uint32_t value);
  void setOption(uint32_t option, const void* buffer, uint32_t length);

 private:
  winhttp::HINTERNET m_handle;
};

class WinHttpSession : public basq::CBase {
 public:
  // An asynchronous session with automatic proxy settings.
  static basq::P<WinHttpSession> open();
  // Asks for no global pooling, HTTP/2 and gzip and deflate decoding; an
  // option refused is logged and ignored.
  explicit WinHttpSession(winhttp::HINTERNET handle);

  // A port of 0 or less is the default port of the scheme.
  basq::P<WinHttpConnection> connect(const basq::String& host, int port);
  WinHttpHandle& getHandle() { return m_handle; }

 private:
  WinHttpHandle m_handle;
};

// Holds no reference to its session.
class WinHttpConnection : public basq::CBase {
 public:
  explicit WinHttpConnection(winhttp::HINTERNET handle) : m_handle(handle) {}

  // secure: 1 for "https", 0 for "http".
  basq::P<WinHttpRequest> openRequest(int secure, const basq::String& method, const basq::CURI& url,
                                      uint32_t extraFlags);
  WinHttpHandle& getHandle() { return m_handle; }

 private:
  WinHttpHandle m_handle;
};

class WinHttpRequest : public basq::CBase {
 public:
  enum State : int32_t {
    Created = 0,
    SendingRequest = 1,
    RequestSent = 2,
    WritingData = 3,
    DataWritten = 4,
    ReceivingResponse = 5,
    ResponseReady = 6,
    QueryingDataAvailable = 7,
    DataAvailable = 8,
    ReadingData = 9,
    Failed = 10,
  };
  // The error is null on success.
  using Completion = std::function<void(const basq::CError*)>;
  using CountingCompletion = std::function<void(uint64_t, const basq::CError*)>;
  using InterimHandler = std::function<void(int)>;

  // A null handle (WinHTTP refused to open one) fails at the first option.
  WinHttpRequest(winhttp::HINTERNET handle, const basq::CURI& url, const basq::String& method);
  WinHttpRequest(const WinHttpRequest&) = delete;
  WinHttpRequest& operator=(const WinHttpRequest&) = delete;

  // Asynchronous operations. They never throw: every failure reaches the
  // completion, before they return when WinHTTP refuses at once. Buffers
  // stay the caller's and valid until the completion has run.
  void sendRequest(uint64_t totalLength, Completion completion);
  void writeData(const void* buffer, uint32_t length, Completion completion);
  // The same, told how many of the bytes WinHTTP took (fewer once the
  // server has answered a body of unknown length; 0 ends such a body).
  void writeData(const void* buffer, uint32_t length, CountingCompletion completion);
  // The interim handler (may be empty) is called at most once, with the
  // status of an intermediate (1xx) response.
  void receiveResponse(Completion completion, InterimHandler interimHandler);
  void queryDataAvailable(CountingCompletion completion);
  void readData(void* buffer, uint32_t size, CountingCompletion completion);

  // Synchronous; they throw.
  void setTimeouts(int resolveMillis, int connectMillis, int sendMillis, int receiveMillis);
  // Each replaces a field of the same name; an empty value removes it.
  void addRequestHeaders(const std::list<std::pair<basq::String, basq::String>>& headers);
  void addRequestHeader(const basq::String& name, const basq::String& value);
  void setBasicAuthorization(const basq::String& user, const basq::String& password);
  // The server's digest challenge is answered with these.
  void setDigestCredentials(const basq::String& user, const basq::String& password);
  void disableRedirects();
  basq::String queryHeader(uint32_t infoLevel, const char16_t* name);
  int getStatusCode();
  basq::String getStatusText();
  void getResponseHeaders(std::list<std::pair<basq::String, basq::String>>& headers);
  basq::CTime getLastActivityTime() const;

  // Closes the request and ends a pending operation with 12017.
  void dispose();

  int32_t getState() const;
  int32_t getPendingCallbackCount() const;
  const basq::String& getOperationName() const { return m_operationName; }

 private:
  enum class Slot { main, headers };

  static void statusCallback(winhttp::HINTERNET handle, uintptr_t context, uint32_t status, void* info,
                             uint32_t infoLength);
  void callbackHandler(uint32_t status, void* info, uint32_t infoLength);
  // Sets the state, pending count and slot, then runs the WinHTTP call
  // (false: it refused, and GetLastError tells why).
  void beginOperation(const char* func, std::initializer_list<int32_t> allowed, int32_t pendingState, Slot slot,
                      Completion completion, const std::function<bool()>& call, InterimHandler* interim = nullptr);
  enum class Count { available, read, written };
  Completion wrapCounting(CountingCompletion completion, Count what);
  void reportOutsideCallback(Slot slot, const basq::CError& error);
  void finishInCallback(int32_t newState, const basq::CError* error, Slot slot) REQUIRES(m_operationLock);
  void checkStateOrThrow(std::initializer_list<int32_t> allowed) const;
  bool checkStateOrLog(std::initializer_list<int32_t> allowed) const REQUIRES(m_operationLock);
  basq::CProps getErrorProps(bool withFunc) const;
  basq::String details() const;
  void recordActivity();
  Completion& slotRef(Slot slot) REQUIRES(m_operationLock) {
    return slot == Slot::main ? m_mainCompletion : m_headersCompletion;
  }

  WinHttpHandle m_handle;
  // Guards the state of the operation in flight and its completions: the
  // caller's thread begins an operation, WinHTTP's thread ends it in the
  // status callback, and a completion may begin the next one from there.
  mutable basq::CMutex m_operationLock;
  int32_t m_state GUARDED_BY(m_operationLock) = Created;
  // Set when an operation begins, before WinHTTP can call back for it.
  basq::String m_operationName;
  Completion m_headersCompletion GUARDED_BY(m_operationLock);
  Completion m_mainCompletion GUARDED_BY(m_operationLock);
  InterimHandler m_interimHandler GUARDED_BY(m_operationLock);
  int32_t m_pendingCallbacks GUARDED_BY(m_operationLock) = 0;
  bool m_disposed GUARDED_BY(m_operationLock) = false;
  uint64_t m_bytesAvailable GUARDED_BY(m_operationLock) = 0;
  uint64_t m_bytesRead GUARDED_BY(m_operationLock) = 0;
  uint64_t m_bytesWritten GUARDED_BY(m_operationLock) = 0;
  // Guards the time of the last call or callback, which a watchdog reads.
  mutable basq::CMutex m_activityLock;
  basq::CTime m_lastActivity GUARDED_BY(m_activityLock);
  const basq::String m_url;
  const basq::String m_method;
};

// The error of a WinHTTP error number, in domain "sys" with the Windows
// number as its code.
basq::P<basq::CError> createWinHttpError(uint32_t code, const basq::CProps& props);

}  // namespace netloom
