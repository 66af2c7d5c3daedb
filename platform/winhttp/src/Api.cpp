#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>

#include "Transport.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace winhttp {

using namespace detail;

namespace {

thread_local uint32_t t_lastError = 0;

bool fail(uint32_t error) {
  t_lastError = error;
  return false;
}

HINTERNET failNull(uint32_t error) {
  t_lastError = error;
  return nullptr;
}

bool succeed() {
  t_lastError = 0;
  return true;
}

// The handle of the wanted kind, or null with the error number set.
template <class T>
std::shared_ptr<T> lookup(Transport& t, HINTERNET h, Kind kind) {
  std::shared_ptr<Handle> found = h ? t.find(h) : nullptr;
  if (!found) {
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (found->kind != kind) {
    t_lastError = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
    return nullptr;
  }
  return std::static_pointer_cast<T>(found);
}

void inherit(Handle& child, const Handle& parent) {
  child.callback = parent.callback;
  child.notificationMask = parent.notificationMask;
  child.timeouts = parent.timeouts;
  child.http2 = parent.http2;
  child.decompression = parent.decompression;
}

// Extra trusted roots that the machine names, besides the system's own:
// [tls] caFile= in winhttp.ini of the machine root.
std::string configuredCAFile() {
  try {
    return win::CIniFile::load(win::machineRootFile("winhttp.ini")).get("tls", "caFile", "");
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

void arm(Clock::time_point& deadline, int millis) {
  deadline = millis > 0 ? Clock::now() + std::chrono::milliseconds(millis) : Clock::time_point::max();
}

}  // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

HINTERNET WinHttpOpen(const char16_t*, uint32_t, const char16_t*, const char16_t*, uint32_t flags) {
  if (!(flags & WINHTTP_FLAG_ASYNC)) return failNull(ERROR_INVALID_PARAMETER);
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  t_lastError = 0;
  return t.add(std::make_shared<Handle>(Kind::session));
}

HINTERNET WinHttpConnect(HINTERNET session, const char16_t* serverName, uint16_t port, uint32_t) {
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto s = lookup<Handle>(t, session, Kind::session);
  if (!s) return nullptr;
  std::string host = serverName ? toUTF8(serverName) : std::string();
  if (host.empty()) return failNull(ERROR_WINHTTP_INVALID_URL);
  auto c = std::make_shared<Connection>();
  inherit(*c, *s);
  c->host = host;
  c->port = port;
  t_lastError = 0;
  return t.add(c);
}

HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* objectName, const char16_t*,
                             const char16_t*, const char16_t* const* acceptTypes, uint32_t flags) {
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto c = lookup<Connection>(t, connection, Kind::connection);
  if (!c) return nullptr;
  bool secure = flags & WINHTTP_FLAG_SECURE;
  std::string path = objectName ? toUTF8(objectName) : std::string();
  uint16_t defaultPort = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  std::string url = secure ? "https://" : "http://";
  bool bracket = c->host.find(':') != std::string::npos && c->host[0] != '[';
  if (bracket) url += '[';
  url += c->host;
  if (bracket) url += ']';
  if (c->port != INTERNET_DEFAULT_PORT && c->port != defaultPort) {
    url += ':';
    url += std::to_string(c->port);
  }
  if (path.empty() || path[0] != '/') url += '/';
  url += path;
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return failNull(ERROR_WINHTTP_INVALID_URL);

  auto r = std::make_shared<Request>();
  inherit(*r, *c);
  r->url = url;
  r->method = verb && *verb ? toUTF8(verb) : std::string("GET");
  if (acceptTypes && *acceptTypes) {
    std::string accept;
    for (auto p = acceptTypes; *p; ++p) accept += (accept.empty() ? "" : ", ") + toUTF8(*p);
    r->headers.emplace_back("Accept", accept);
  }
  t_lastError = 0;
  return t.add(r);
}

bool WinHttpCloseHandle(HINTERNET handle) {
  Transport& t = Transport::get();
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    auto h = handle ? t.find(handle) : nullptr;
    if (!h) return fail(ERROR_INVALID_HANDLE);
    t.handles.erase(handle);
    if (h->kind == Kind::request) t.close(std::static_pointer_cast<Request>(h));
  }
  t.wake();
  return succeed();
}

bool WinHttpSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length) {
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto h = handle ? t.find(handle) : nullptr;
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (!buffer) return fail(ERROR_INVALID_PARAMETER);
  auto dword = [&](uint32_t& out) {
    if (length != sizeof(uint32_t)) return false;
    std::memcpy(&out, buffer, sizeof out);
    return true;
  };
  uint32_t v = 0;
  switch (option) {
    case WINHTTP_OPTION_CONTEXT_VALUE:
      if (length != sizeof(uintptr_t)) return fail(ERROR_INVALID_PARAMETER);
      std::memcpy(&h->context, buffer, sizeof h->context);
      return succeed();
    case WINHTTP_OPTION_DISABLE_FEATURE:
      // Cookies are never kept and redirects never followed here.
      if (h->kind != Kind::request) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
      return dword(v) ? succeed() : fail(ERROR_INVALID_PARAMETER);
    case WINHTTP_OPTION_DECOMPRESSION:
      if (!dword(v)) return fail(ERROR_INVALID_PARAMETER);
      h->decompression = v & (WINHTTP_DECOMPRESSION_FLAG_GZIP | WINHTTP_DECOMPRESSION_FLAG_DEFLATE);
      return succeed();
    case WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL:
      if (!dword(v)) return fail(ERROR_INVALID_PARAMETER);
      h->http2 = v & WINHTTP_PROTOCOL_FLAG_HTTP2;
      return succeed();
    case WINHTTP_OPTION_DISABLE_GLOBAL_POOLING:
      return dword(v) ? succeed() : fail(ERROR_INVALID_PARAMETER);
    default:
      return fail(ERROR_WINHTTP_INVALID_OPTION);
  }
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 uint32_t notificationFlags, uintptr_t) {
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto h = handle ? t.find(handle) : nullptr;
  if (!h) {
    t_lastError = ERROR_INVALID_HANDLE;
    return WINHTTP_INVALID_STATUS_CALLBACK;
  }
  WINHTTP_STATUS_CALLBACK previous = h->callback;
  h->callback = callback;
  h->notificationMask = notificationFlags;
  t_lastError = 0;
  return previous;
}

bool WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
  if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1)
    return fail(ERROR_INVALID_PARAMETER);
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto h = handle ? t.find(handle) : nullptr;
  if (!h) return fail(ERROR_INVALID_HANDLE);
  h->timeouts = Timeouts{resolveTimeout, connectTimeout, sendTimeout, receiveTimeout};
  return succeed();
}

bool WinHttpSetCredentials(HINTERNET request, uint32_t target, uint32_t scheme, const char16_t* user,
                           const char16_t* password, void*) {
  if (!user || !password || target != WINHTTP_AUTH_TARGET_SERVER || scheme != WINHTTP_AUTH_SCHEME_DIGEST)
    return fail(ERROR_INVALID_PARAMETER);
  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto r = lookup<Request>(t, request, Kind::request);
  if (!r) return false;
  if (r->sendCalled) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  r->digestUser = toUTF8(user);
  r->digestPassword = toUTF8(password);
  return succeed();
}

bool WinHttpAddRequestHeaders(HINTERNET request, const char16_t* headers, uint32_t length, uint32_t modifiers) {
  if (!headers) return fail(ERROR_INVALID_PARAMETER);
  std::string text = length == static_cast<uint32_t>(-1) ? toUTF8(headers) : toUTF8(headers, length);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  // One field per call: a line break or NUL would let a value add another.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return fail(ERROR_WINHTTP_INVALID_HEADER);
  size_t colon = text.find(':');
  if (colon == std::string::npos) return fail(ERROR_WINHTTP_INVALID_HEADER);
  std::string name = trim(text.substr(0, colon));
  std::string value = trim(text.substr(colon + 1));
  if (name.empty()) return fail(ERROR_WINHTTP_INVALID_HEADER);
  for (unsigned char ch : name)
    if (ch <= 32 || ch >= 127 || ch == ':') return fail(ERROR_WINHTTP_INVALID_HEADER);

  Transport& t = Transport::get();
  std::lock_guard<std::mutex> lk(t.mutex);
  auto r = lookup<Request>(t, request, Kind::request);
  if (!r) return false;
  if (r->sendCalled) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  auto existing = std::find_if(r->headers.begin(), r->headers.end(),
                               [&](const auto& f) { return equalsNoCase(f.first, name); });
  if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
    if (existing != r->headers.end()) {
      if (value.empty()) r->headers.erase(existing);
      else existing->second = value;
      return succeed();
    }
    if (value.empty() || !(modifiers & WINHTTP_ADDREQ_FLAG_ADD)) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
  } else if ((modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) && existing != r->headers.end()) {
    return fail(ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
  }
  r->headers.emplace_back(name, value);
  return succeed();
}

bool WinHttpSendRequest(HINTERNET request, const char16_t* headers, uint32_t headersLength, const void* optional,
                        uint32_t optionalLength, uint64_t totalLength, uintptr_t context) {
  // Extra headers and optional data go through WinHttpAddRequestHeaders
  // and WinHttpWriteData here.
  if ((headers && headersLength) || (optional && optionalLength)) return fail(ERROR_INVALID_PARAMETER);
  std::string caFile = configuredCAFile();
  Transport& t = Transport::get();
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    auto r = lookup<Request>(t, request, Kind::request);
    if (!r) return false;
    if (r->sendCalled) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!t.running()) return fail(ERROR_WINHTTP_INTERNAL_ERROR);
    r->sendCalled = true;
    r->sendPending = true;
    r->totalLength = totalLength;
    r->context = context;
    r->caFile = caFile;
    for (const auto& [n, v] : r->headers) {
      std::string lower = v;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (equalsNoCase(n, "Expect") && lower.find("100-continue") != std::string::npos) r->sentExpect = true;
      if (totalLength == 0 && equalsNoCase(n, "Transfer-Encoding") && lower.find("chunked") != std::string::npos)
        r->chunked = true;
    }
    t.start(r);
  }
  t.wake();
  return succeed();
}

namespace {

// Runs one asynchronous operation: checks its state, sets it pending and
// lets the transport move it on.
template <class Begin>
bool beginOperation(HINTERNET request, Begin begin) {
  Transport& t = Transport::get();
  {
    std::lock_guard<std::mutex> lk(t.mutex);
    auto r = lookup<Request>(t, request, Kind::request);
    if (!r) return false;
    uint32_t refused = begin(*r);
    if (refused) return fail(refused);
    t.service(r);
    if (r->writePending) t.unpause(r);
  }
  t.wake();
  return succeed();
}

}  // namespace

bool WinHttpWriteData(HINTERNET request, const void* buffer, uint32_t length, uint32_t*) {
  return beginOperation(request, [&](Request& r) -> uint32_t {
    if (!r.sendCalled || r.sendPending || r.writePending) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    if (r.chunked) {
      if (r.endWritten) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
      if (length == 0) r.endWritten = true;
    } else if (r.accepted + length > r.totalLength) {
      return ERROR_INVALID_PARAMETER;
    }
    r.accepted += length;
    r.writePending = true;
    r.writeData = static_cast<const unsigned char*>(buffer);
    r.writeLength = length;
    r.writeDone = 0;
    arm(r.sendDeadline, r.timeouts.send);
    return 0;
  });
}

bool WinHttpReceiveResponse(HINTERNET request, void*) {
  return beginOperation(request, [&](Request& r) -> uint32_t {
    if (!r.sendCalled || r.sendPending || r.receivePending || r.headersDelivered)
      return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    r.receivePending = true;
    return 0;
  });
}

bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t*) {
  return beginOperation(request, [&](Request& r) -> uint32_t {
    if (!r.headersDelivered || r.queryPending || r.readPending) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    r.queryPending = true;
    arm(r.receiveDeadline, r.timeouts.receive);
    return 0;
  });
}

bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t length, uint32_t*) {
  return beginOperation(request, [&](Request& r) -> uint32_t {
    if (!r.headersDelivered || r.queryPending || r.readPending) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    r.readPending = true;
    r.readBuffer = static_cast<unsigned char*>(buffer);
    r.readLength = length;
    arm(r.receiveDeadline, r.timeouts.receive);
    return 0;
  });
}

bool WinHttpQueryHeaders(HINTERNET request, uint32_t infoLevel, const char16_t* name, void* buffer,
                         uint32_t* bufferLength, uint32_t* index) {
  if (!bufferLength) return fail(ERROR_INVALID_PARAMETER);
  std::string text;
  {
    Transport& t = Transport::get();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto r = lookup<Request>(t, request, Kind::request);
    if (!r) return false;
    if (!r->headersDelivered) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    switch (infoLevel) {
      case WINHTTP_QUERY_STATUS_CODE:
        text = std::to_string(r->statusCode);
        break;
      case WINHTTP_QUERY_STATUS_TEXT:
        text = r->statusText;
        break;
      case WINHTTP_QUERY_RAW_HEADERS_CRLF:
        text = r->rawHeaders;
        break;
      case WINHTTP_QUERY_CUSTOM: {
        if (!name) return fail(ERROR_INVALID_PARAMETER);
        std::string wanted = toUTF8(name);
        uint32_t skip = index ? *index : 0;
        bool found = false;
        for (const auto& [n, v] : r->responseFields)
          if (equalsNoCase(n, wanted) && skip-- == 0) {
            text = v;
            found = true;
            break;
          }
        if (!found) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
        break;
      }
      default:
        return fail(ERROR_INVALID_PARAMETER);
    }
  }
  std::u16string wide = fromUTF8(text);
  if (wide.empty() && (!buffer || *bufferLength < sizeof(char16_t))) {
    *bufferLength = 0;
  } else {
    uint32_t needed = static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t));
    if (!buffer || *bufferLength < needed) {
      *bufferLength = needed;
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, wide.c_str(), needed);
    *bufferLength = needed - sizeof(char16_t);
  }
  if (index && infoLevel == WINHTTP_QUERY_CUSTOM) ++*index;
  return succeed();
}

bool WinHttpTimeToSystemTime(const char16_t* time, SYSTEMTIME* systemTime) {
  if (!time || !systemTime) return fail(ERROR_INVALID_PARAMETER);
  std::string text = toUTF8(time);
  // curl_getdate's -1 is also 1969-12-31 23:59:59, before any HTTP date.
  time_t secs = curl_getdate(text.c_str(), nullptr);
  if (secs == -1) return fail(ERROR_INVALID_PARAMETER);
  struct tm tm {};
  if (!gmtime_r(&secs, &tm)) return fail(ERROR_INVALID_PARAMETER);
  systemTime->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  systemTime->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  systemTime->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  systemTime->wDay = static_cast<uint16_t>(tm.tm_mday);
  systemTime->wHour = static_cast<uint16_t>(tm.tm_hour);
  systemTime->wMinute = static_cast<uint16_t>(tm.tm_min);
  systemTime->wSecond = static_cast<uint16_t>(tm.tm_sec);
  systemTime->wMilliseconds = 0;
  return succeed();
}

uint32_t errorFromCurlCode(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
    // A kept connection the peer closed: the body could not go again.
    case CURLE_SEND_FAIL_REWIND:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

}  // namespace winhttp
