/*
 * Wraps asynchronous WinHTTP in session, connection and request objects and turns its
 * notifications into completion functions. An operation on a request passes through
 * beginOperation, which checks the state, stores the completion in a slot, takes a reference and
 * makes the WinHTTP call. The answer comes in through callbackHandler, which drops that reference,
 * moves the state on and runs the completion, from which the next operation can be started. The
 * usual order is send, write the body, receive the response, then query and read in turn. State,
 * slots and the pending count are guarded by m_operationLock, which is also held while completions
 * run and must be recursive.
 */
#include "netloom/WinHttp.h"

#include <exception>
#include <string>
#include <vector>

#include "basq/Base64.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "netloom/HTTPUtils.h"

namespace netloom {

using basq::CError;
using basq::CProps;
using basq::String;
using namespace winhttp;

namespace {

// Completion notifications, and intermediate responses.
constexpr uint32_t kNotificationMask = 0x097E8000;

// Windows numbers below 12000 share their values with errno numbers, whose
// texts and file-system problems would mislead; they get their own texts.
const char* smallWindowsErrorText(uint32_t code) {
  switch (code) {
    case 1: return "Incorrect function";
    case 5: return "Access is denied";
    case 6: return "The handle is invalid";
    case 8: return "Not enough memory is available to process this command";
    case 87: return "The parameter is incorrect";
    case 122: return "The data area passed to a system call is too small";
    default: return nullptr;
  }
}

[[noreturn]] void throwWinHttpError(uint32_t code, const CProps& props) { throw CError(*createWinHttpError(code, props)); }

[[noreturn]] void throwLastWinHttpError(const CProps& props) { throwWinHttpError(GetLastError(), props); }


String joinStates(std::initializer_list<int32_t> states) {
  String s;
  for (int32_t v : states) {
    if (!s.isEmpty()) s += ",";
    s += basq::toString(v);
  }
  return s;
}

bool allowed(int32_t state, std::initializer_list<int32_t> states) {
  for (int32_t v : states)
    if (v == state) return true;
  return false;
}

}  // namespace

basq::P<CError> createWinHttpError(uint32_t code, const CProps& props) {
  // Code 5, for example, becomes "Access is denied" here, while errno 5 stands for an input/output
  // error. Codes without a text of their own go to createSysError.
  if (const char* text = smallWindowsErrorText(code)) return new CError(text, basq::sysErrorDomain(), code, props);
  return basq::createSysError(static_cast<int>(code), String(), props);
}

// ---------------------------------------------------------------- handles

WinHttpHandle::~WinHttpHandle() { close(); }

// Clearing the handle makes a second call do nothing, so the destructor can run after dispose()
// has already closed it.
void WinHttpHandle::close() {
  if (m_handle) WinHttpCloseHandle(m_handle);
  m_handle = nullptr;
}

void WinHttpHandle::setOption(uint32_t option, bool value) { setOption(option, static_cast<uint32_t>(value ? 1 : 0)); }

// Numeric options are passed to WinHTTP as the address and size of a 32-bit value, which is why
// the bool overload converts to 0 or 1 first.
void WinHttpHandle::setOption(uint32_t option, uint32_t value) { setOption(option, &value, sizeof value); }

void WinHttpHandle::setOption(uint32_t option, const void* buffer, uint32_t length) {
  if (!WinHttpSetOption(m_handle, option, buffer, length))
    throwLastWinHttpError(
        CProps{{"action", "WinHttpObject::setOption"}, {"func", "WinHttpSetOption"}, {"option", basq::toString(option)}});
}

basq::P<WinHttpSession> WinHttpSession::open() {
  // The async flag carries over to the connections and requests made from this session: their
  // calls return before the work is done, and results arrive through the status callback.
  HINTERNET h = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  if (!h) throwLastWinHttpError(CProps{{"func", "WinHttpOpen"}});
  return new WinHttpSession(h);
}

WinHttpSession::WinHttpSession(HINTERNET handle) : m_handle(handle) {
  struct Option {
    uint32_t option, value;
    const char* warning;
  } options[] = {
      {WINHTTP_OPTION_DISABLE_GLOBAL_POOLING, 1, "Unable to disable global http connection pooling. Ignoring."},
      {WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2, "Unable to enable HTTP/2 protocol. Ignoring."},
      {WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE,
       "Unable to enable automatic HTTP decompression. Ignoring."},
  };
  // These options are optional: a Windows that lacks one refuses it, which is logged, and the
  // session works on without it. Each has its own try block, so one refusal does not skip the
  // rest.
  for (const auto& o : options) {
    try {
      m_handle.setOption(o.option, o.value);
    } catch (const std::exception& e) {
      basq::logWarning(e, o.warning);
    }
  }
}

basq::P<WinHttpConnection> WinHttpSession::connect(const String& host, int port) {
  // INTERNET_DEFAULT_PORT lets WinHTTP choose 80 or 443, depending on whether the request is
  // opened with the secure flag.
  uint16_t p = port <= 0 ? INTERNET_DEFAULT_PORT : static_cast<uint16_t>(port & 0xFFFF);
  HINTERNET h = WinHttpConnect(m_handle.get(), host.c_str(), p, 0);
  if (!h) throwLastWinHttpError(CProps{{"action", "WinHttpSession::connect"}, {"func", "WinHttpConnect"}});
  return new WinHttpConnection(h);
}

basq::P<WinHttpRequest> WinHttpConnection::openRequest(int secure, const String& method, const basq::CURI& url,
                                                       uint32_t extraFlags) {
  // WinHTTP wants just the part after the host here, as the host was given to connect(). The two
  // escape flags make it take this text as it stands, so that existing percent escapes are not
  // escaped again.
  basq::CURI object;
  object.setPath(url.getPath()).setQuery(url.getQuery()).setFragment(url.getFragment());
  String objectName = object.toString(false);
  uint32_t flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | extraFlags;
  if (secure == 1) flags |= WINHTTP_FLAG_SECURE;
  HINTERNET h = WinHttpOpenRequest(m_handle.get(), method.c_str(), objectName.c_str(), nullptr, nullptr, nullptr, flags);
  return new WinHttpRequest(h, url, method);
}

// ---------------------------------------------------------------- request

WinHttpRequest::WinHttpRequest(HINTERNET handle, const basq::CURI& url, const String& method)
    : m_handle(handle), m_url(url.toString(true)), m_method(method) {
  // WinHTTP hands this address back with each notification, and statusCallback casts it to the
  // request. It is set before the callback is registered, so that no notification can come without
  // it. The option's value is the pointer itself, hence the address of `self`.
  WinHttpRequest* self = this;
  m_handle.setOption(WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);
  recordActivity();
  if (WinHttpSetStatusCallback(m_handle.get(), &WinHttpRequest::statusCallback, kNotificationMask, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    throwLastWinHttpError(CProps{{"action", "WinHttpRequest constructor"}, {"func", "WinHttpSetStatusCallback"}});
  m_handle.setOption(WINHTTP_OPTION_DISABLE_FEATURE, static_cast<uint32_t>(WINHTTP_DISABLE_COOKIES));
}

// Pass withFunc as false when the error does not come from the operation begun last, because
// m_operationName would then name the wrong call.
CProps WinHttpRequest::getErrorProps(bool withFunc) const {
  CProps p{{"context", "WinHttpRequest"}};
  if (withFunc && !m_operationName.isEmpty()) p.set("func", m_operationName);
  p.set("url", m_url);
  p.set("method", m_method);
  return p;
}

String WinHttpRequest::details() const { return " (url: " + m_url + ", method: " + m_method + ")"; }

// The activity time has a lock of its own, so getLastActivityTime() need not wait for a completion
// that is running under m_operationLock.
void WinHttpRequest::recordActivity() {
  basq::CMutexLock lk(m_activityLock);
  m_lastActivity = basq::CTime::now();
}

basq::CTime WinHttpRequest::getLastActivityTime() const {
  basq::CMutexLock lk(m_activityLock);
  return m_lastActivity;
}

int32_t WinHttpRequest::getState() const {
  basq::CMutexLock lk(m_operationLock);
  return m_state;
}

int32_t WinHttpRequest::getPendingCallbackCount() const {
  basq::CMutexLock lk(m_operationLock);
  return m_pendingCallbacks;
}

// Meant for calls made by the user of the request, where a wrong state can be thrown back. Takes
// the operation lock itself, and beginOperation calls it with that lock already held.
void WinHttpRequest::checkStateOrThrow(std::initializer_list<int32_t> states) const {
  basq::CMutexLock lk(m_operationLock);
  if (allowed(m_state, states)) return;
  String text = "Internal error: WinHttpRequest is in unexpected state: " + basq::toString(m_state);
  basq::logError(text + details());
  throw CError(text, String(), -1, getErrorProps(false));
}

// The variant for notifications, which have no caller to throw to. It takes no lock, so the caller
// must hold m_operationLock. On a mismatch callbackHandler leaves the state and the stored
// completion as they are.
bool WinHttpRequest::checkStateOrLog(std::initializer_list<int32_t> states) const {
  if (allowed(m_state, states)) return true;
  basq::logError("Internal error: WinHttpRequest is in invalid state. Expected: " + joinStates(states) +
                 ", actual: " + basq::toString(m_state) + details());
  return false;
}

void WinHttpRequest::reportOutsideCallback(Slot slot, const CError& error) {
  basq::CMutexLock lk(m_operationLock);
  // The slot is emptied before the call, so a completion runs at most once and may start a new
  // operation that fills the slot again. An empty slot means the result was already reported or
  // nobody asked for it.
  Completion completion = std::move(slotRef(slot));
  slotRef(slot) = nullptr;
  if (!completion) return;
  try {
    completion(&error);
  } catch (const std::exception& e) {
    basq::logError(e, "Unexpected exception in WinHttpRequest finished handler " + details());
  }
}

// The order matters, as the completion may start the next operation at once. After a read, for
// example, the state must already be ResponseReady for queryDataAvailable to be accepted, and the
// slot must be free for its completion. The caller holds m_operationLock.
void WinHttpRequest::finishInCallback(int32_t newState, const CError* error, Slot slot) {
  m_state = newState;
  Completion completion = std::move(slotRef(slot));
  slotRef(slot) = nullptr;
  if (completion) completion(error);
}

// Common path of the asynchronous operations. Failures are given to the completion rather than
// thrown, whether the state is wrong or WinHTTP refuses the call, so callers have one place to
// handle errors. When `call` returns true the operation has merely started, and callbackHandler
// reports how it ended.
void WinHttpRequest::beginOperation(const char* func, std::initializer_list<int32_t> states, int32_t pendingState,
                                    Slot slot, Completion completion, const std::function<bool()>& call,
                                    InterimHandler* interim) {
  // Keeps the object alive to the end of this method, even if the notification comes on another
  // thread and drops the last other reference, or the release() below does.
  basq::P<WinHttpRequest> keep(this);
  m_operationName = func;
  recordActivity();
  {
    // The check and the new state are one step: a callback in between (final
    // headers during an upload) would otherwise have its state overwritten.
    basq::CMutexLock lk(m_operationLock);
    try {
      checkStateOrThrow(states);
    } catch (const CError& e) {
      CError error(e);
      error.setProp("func", m_operationName);
      error.setProp("url", m_url);
      error.setProp("method", m_method);
      try {
        if (completion) completion(&error);
      } catch (const std::exception& ex) {
        basq::logError(ex, "Unexpected exception in WinHttpRequest finished handler " + details());
      }
      return;
    }
    // Everything the notification needs is in place before `call` runs, since it may arrive before
    // `call` returns. The added reference stands for the pending operation: WinHTTP knows just a
    // raw address, so the object must live until callbackHandler releases it.
    m_state = pendingState;
    slotRef(slot) = std::move(completion);
    addRef();
    ++m_pendingCallbacks;
    if (interim) m_interimHandler = std::move(*interim);
  }
  // Called without the lock, so that a notification on another thread can be handled meanwhile.
  if (call()) return;
  uint32_t code = GetLastError();
  if (m_operationName == "WinHttpSendRequest" && code == ERROR_ACCESS_DENIED) {
    basq::logWarning(
        "WinHttpSendRequest failed with ERROR_ACCESS_DENIED, which happens when there is no internet connection. "
        "Changing error to ERROR_WINHTTP_CANNOT_CONNECT.");
    code = ERROR_WINHTTP_CANNOT_CONNECT;
  } else if (m_operationName == "WinHttpReceiveResponse" && code == ERROR_INVALID_FUNCTION) {
    // A first ERROR_INVALID_FUNCTION gets one more try half a second later: it is often a passing fault.
    basq::CThread::sleep(500);
    if (call()) return;
    code = GetLastError();
  }
  basq::P<CError> error = createWinHttpError(code, getErrorProps(true));
  // A call that failed to start brings no notification, so the reference and the count taken above
  // are given back here and the completion is run from here.
  basq::CMutexLock lk(m_operationLock);
  release();
  --m_pendingCallbacks;
  reportOutsideCallback(slot, *error);
}

// Adapts a completion that wants a byte count to the plain kind kept in a slot. The count is read
// when the completion runs, just after callbackHandler has stored it; on an error it is 0.
WinHttpRequest::Completion WinHttpRequest::wrapCounting(CountingCompletion completion, Count what) {
  // The wrapper must not keep the request alive: the request holds it.
  WinHttpRequest* self = this;
  // Runs as a completion, which is always called under the operation lock.
  return [self, completion = std::move(completion), what](const CError* error) NO_THREAD_SAFETY_ANALYSIS {
    uint64_t count = error                   ? 0
                     : what == Count::available ? self->m_bytesAvailable
                     : what == Count::read      ? self->m_bytesRead
                                                : self->m_bytesWritten;
    if (completion) completion(count, error);
  };
}

// Sends the headers and announces a body of totalLength bytes, which then follows through
// writeData. A request can be sent once, as no later step puts the state back to Created.
void WinHttpRequest::sendRequest(uint64_t totalLength, Completion completion) {
  beginOperation("WinHttpSendRequest", {Created}, SendingRequest, Slot::main, std::move(completion), [&] {
    return WinHttpSendRequest(m_handle.get(), nullptr, 0, nullptr, 0, totalLength, reinterpret_cast<uintptr_t>(this));
  });
}

// ReceivingResponse is accepted too, so an upload can go on while receiveResponse is already
// waiting. The buffer must stay valid until the completion runs, because WinHTTP reads from it
// after this call has returned.
void WinHttpRequest::writeData(const void* buffer, uint32_t length, Completion completion) {
  beginOperation("WinHttpWriteData", {RequestSent, DataWritten, ReceivingResponse}, WritingData, Slot::main,
                 std::move(completion), [&] { return WinHttpWriteData(m_handle.get(), buffer, length, nullptr); });
}

void WinHttpRequest::writeData(const void* buffer, uint32_t length, CountingCompletion completion) {
  writeData(buffer, length, wrapCounting(std::move(completion), Count::written));
}

// Uses the headers slot, so its completion can wait beside that of a writeData in the main slot.
// The interim handler is stored under the same lock as the state, before a notification can look
// for it.
void WinHttpRequest::receiveResponse(Completion completion, InterimHandler interimHandler) {
  beginOperation("WinHttpReceiveResponse", {RequestSent, DataWritten}, ReceivingResponse, Slot::headers,
                 std::move(completion), [&] { return WinHttpReceiveResponse(m_handle.get(), nullptr); },
                 &interimHandler);
}

// Needs ResponseReady and ends in DataAvailable, so a readData must come before the next query. A
// count of 0 means the end of the body.
void WinHttpRequest::queryDataAvailable(CountingCompletion completion) {
  beginOperation("WinHttpQueryDataAvailable", {ResponseReady}, QueryingDataAvailable, Slot::main,
                 wrapCounting(std::move(completion), Count::available),
                 [&] { return WinHttpQueryDataAvailable(m_handle.get(), nullptr); });
}

// Takes the state back to ResponseReady when done, which allows the next query. WinHTTP fills the
// buffer after this call has returned, so it must stay valid until the completion runs.
void WinHttpRequest::readData(void* buffer, uint32_t size, CountingCompletion completion) {
  beginOperation("WinHttpReadData", {DataAvailable}, ReadingData, Slot::main, wrapCounting(std::move(completion), Count::read),
                 [&] { return WinHttpReadData(m_handle.get(), buffer, size, nullptr); });
}

void WinHttpRequest::statusCallback(HINTERNET, uintptr_t context, uint32_t status, void* info, uint32_t infoLength) {
  reinterpret_cast<WinHttpRequest*>(context)->callbackHandler(status, info, infoLength);
}

// Takes notifications from WinHTTP, possibly on one of its own threads. The reference in `keep`
// comes first, because the release() below may give up the last one held for a pending operation
// while the object is still in use here.
void WinHttpRequest::callbackHandler(uint32_t status, void* info, uint32_t infoLength) {
  basq::P<WinHttpRequest> keep(this);
  recordActivity();
  basq::CMutexLock lk(m_operationLock);
  try {
    if (m_pendingCallbacks == 0) {
      basq::logError("WinHttpRequest::callbackHandler called, but pending callback count is 0" + details());
      return;
    }
    // An intermediate response finishes no operation, so it gives nothing back. Other
    // notifications end one operation, except an error, which ends all that are pending: if a
    // write and a receive are both waiting, one error takes the count from 2 to 0 and releases
    // twice.
    if (status != WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE) {
      do {
        --m_pendingCallbacks;
        release();
      } while (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && m_pendingCallbacks > 0);
    }
    // Checked after the count and references are settled, so they still come out even. The
    // completions are left to dispose(), which reports them as cancelled.
    if (m_disposed) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        uint32_t code = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
        // The same change of code as in beginOperation, for a send that started well and failed
        // later.
        if (m_state == SendingRequest && code == ERROR_ACCESS_DENIED) {
          basq::logWarning(
              "WinHttpSendRequest failed with ERROR_ACCESS_DENIED, which happens when there is no internet "
              "connection. Changing error to ERROR_WINHTTP_CANNOT_CONNECT.");
          code = ERROR_WINHTTP_CANNOT_CONNECT;
        }
        basq::P<CError> error = createWinHttpError(code, getErrorProps(true));
        // Both waiting completions get the error. The second slot is looked at after the first
        // completion has run, as that may have changed it.
        if (m_mainCompletion) finishInCallback(Failed, error, Slot::main);
        if (m_headersCompletion) finishInCallback(Failed, error, Slot::headers);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE: {
        // Moved out before the call, so the handler runs for the first intermediate response, such
        // as a 100, and not for later ones.
        InterimHandler handler = std::move(m_interimHandler);
        m_interimHandler = nullptr;
        if (handler) handler(static_cast<int>(*static_cast<const uint32_t*>(info)));
        break;
      }
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (checkStateOrLog({SendingRequest})) finishInCallback(RequestSent, nullptr, Slot::main);
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        m_bytesWritten = *static_cast<const uint32_t*>(info);
        if (checkStateOrLog({WritingData})) finishInCallback(DataWritten, nullptr, Slot::main);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        // A server may answer before the upload is finished, so the final headers are also
        // accepted in the two writing states.
        if (checkStateOrLog({ReceivingResponse, WritingData, DataWritten})) {
          m_interimHandler = nullptr;
          finishInCallback(ResponseReady, nullptr, Slot::headers);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        m_bytesAvailable = *static_cast<const uint32_t*>(info);
        if (checkStateOrLog({QueryingDataAvailable})) finishInCallback(DataAvailable, nullptr, Slot::main);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        // For this notification `info` points to the data that was read, and the number of bytes
        // comes in infoLength.
        m_bytesRead = infoLength;
        if (checkStateOrLog({ReadingData})) finishInCallback(ResponseReady, nullptr, Slot::main);
        break;
      default:
        basq::logError("WinHttpRequest callback called with unexpected status value: " + basq::toString(status) +
                       details());
        break;
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Unexpected exception in WinHttpRequest callback" + details());
  }
}

// Ends the request early and reports both waiting completions as cancelled. Further calls return
// at once.
void WinHttpRequest::dispose() {
  basq::P<WinHttpRequest> keep(this);
  recordActivity();
  {
    basq::CMutexLock lk(m_operationLock);
    if (m_disposed) return;
    // Set before the handle is closed, so notifications set off by closing just give back their
    // references and do not run the completions a second time.
    m_disposed = true;
  }
  m_handle.close();
  CProps props = getErrorProps(false);
  props.set("func", "WinHttpRequest::dispose");
  reportOutsideCallback(Slot::main, *createWinHttpError(ERROR_WINHTTP_OPERATION_CANCELLED, props));
  reportOutsideCallback(Slot::headers, *createWinHttpError(ERROR_WINHTTP_OPERATION_CANCELLED, props));
}

void WinHttpRequest::setTimeouts(int resolveMillis, int connectMillis, int sendMillis, int receiveMillis) {
  checkStateOrThrow({Created});
  if (!WinHttpSetTimeouts(m_handle.get(), resolveMillis, connectMillis, sendMillis, receiveMillis))
    throwLastWinHttpError(CProps{{"action", "WinHttpObject::setTimeouts"}, {"func", "WinHttpSetTimeouts"}});
}

// Adds a header or replaces the one of the same name. Must be called before sendRequest, while the
// state is still Created.
void WinHttpRequest::addRequestHeaders(const std::list<std::pair<String, String>>& headers) {
  checkStateOrThrow({Created});
  for (const auto& [name, value] : headers) {
    String text = name + ": " + value;
    // The length goes along, so a NUL inside is refused instead of cutting
    // the value short.
    if (WinHttpAddRequestHeaders(m_handle.get(), text.c_str(), static_cast<uint32_t>(text.length()),
                                 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      continue;
    uint32_t code = GetLastError();
    // Replacing with an empty value removes a header, so being told that there was none to remove
    // counts as success.
    if (code == ERROR_WINHTTP_HEADER_NOT_FOUND && value.isEmpty()) continue;
    // The error names the header but leaves out its value, which may be the login from
    // setBasicAuthorization.
    throwWinHttpError(code, CProps{{"func", "WinHttpAddRequestHeaders"},
                                   {"action", "WinHttpRequest::addRequestHeaders"},
                                   {"headerName", name}});
  }
}

void WinHttpRequest::addRequestHeader(const String& name, const String& value) { addRequestHeaders({{name, value}}); }

void WinHttpRequest::setBasicAuthorization(const String& user, const String& password) {
  // The login is joined as UTF-8 and then encoded: user "a" with password "b" gives "Basic YTpi".
  addRequestHeader("Authorization", "Basic " + [&] {
    const std::string login = (user + ":" + password).toUTF8();
    return basq::standardBase64Encode(login.data(), login.size());
  }());
}

void WinHttpRequest::setDigestCredentials(const String& user, const String& password) {
  if (!WinHttpSetCredentials(m_handle.get(), WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_DIGEST,
                             user.u16().c_str(), password.u16().c_str(), nullptr))
    throwLastWinHttpError(CProps{{"func", "WinHttpSetCredentials"}, {"action", "WinHttpRequest::setDigestCredentials"}});
}

void WinHttpRequest::disableRedirects() {
  // The cookie flag from the constructor is passed again, so cookies stay off along with
  // redirects.
  m_handle.setOption(WINHTTP_OPTION_DISABLE_FEATURE,
                     static_cast<uint32_t>(WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS));
}

// Asks twice, first for the size and then for the text. The accepted states begin with
// ResponseReady, since there are no final headers to read before that.
String WinHttpRequest::queryHeader(uint32_t infoLevel, const char16_t* name) {
  checkStateOrThrow({ResponseReady, QueryingDataAvailable, DataAvailable, ReadingData});
  const CProps props{{"func", "WinHttpQueryHeaders"}, {"action", "WinHttpRequest::queryHeader"}};
  uint32_t length = 0;
  // Success without a buffer means there is nothing to fetch. Otherwise the expected failure is
  // ERROR_INSUFFICIENT_BUFFER, with the needed size in `length`.
  if (WinHttpQueryHeaders(m_handle.get(), infoLevel, name, nullptr, &length, nullptr)) return String();
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) throwLastWinHttpError(props);
  // Lengths are in bytes, and a char16_t takes two. For "200" the first call asks for 8 bytes with
  // the terminator, giving a buffer of 5 units; the second sets 6, so the string gets 3
  // characters.
  std::vector<char16_t> buffer(length / 2 + 1);
  if (!WinHttpQueryHeaders(m_handle.get(), infoLevel, name, buffer.data(), &length, nullptr))
    throwLastWinHttpError(props);
  return String(buffer.data(), length / 2);
}

int WinHttpRequest::getStatusCode() {
  String text = queryHeader(WINHTTP_QUERY_STATUS_CODE, nullptr);
  try {
    // A text that is no number becomes an error that quotes it, so the log shows what WinHTTP
    // returned.
    return static_cast<int>(basq::parseInt64(text, false));
  } catch (const CError&) {
    String message = "WinHTTP returned a status code string in an unexpected format: " + text;
    basq::logError(message + details());
    throw CError(message);
  }
}

String WinHttpRequest::getStatusText() { return queryHeader(WINHTTP_QUERY_STATUS_TEXT, nullptr); }

void WinHttpRequest::getResponseHeaders(std::list<std::pair<String, String>>& headers) {
  checkStateOrThrow({ResponseReady, QueryingDataAvailable, DataAvailable, ReadingData});
  parseRawHeaderData(queryHeader(WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr), headers);
}

}  // namespace netloom
