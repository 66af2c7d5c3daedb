#pragma once
// An asynchronous HTTP client shaped like WinHTTP, over libcurl's multi
// interface. One transport thread per process drives every transfer; other
// threads' calls reach it through curl_multi_wakeup, and every status
// callback runs on it. Functions report failure by returning false (or a
// null handle) and leaving the error number in GetLastError, which is per
// thread; the numbers are the Windows ones.
//
// What differs from Windows is written in this folder's README.

#include <cstdint>

namespace winhttp {

using HINTERNET = void*;

// The context value (option 45) of a request comes back with every status
// callback; status is one WINHTTP_CALLBACK_STATUS_* value.
using WINHTTP_STATUS_CALLBACK = void (*)(HINTERNET handle, uintptr_t context, uint32_t status, void* info,
                                         uint32_t infoLength);

// What a request-error notification's information points to.
struct WINHTTP_ASYNC_RESULT {
  uintptr_t dwResult;  // the API_* number of the failed operation
  uint32_t dwError;    // the error number
};

struct SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

inline const WINHTTP_STATUS_CALLBACK WINHTTP_INVALID_STATUS_CALLBACK =
    reinterpret_cast<WINHTTP_STATUS_CALLBACK>(static_cast<intptr_t>(-1));

constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr uint32_t WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;
constexpr uint32_t WINHTTP_FLAG_ASYNC = 0x10000000;

constexpr uint32_t WINHTTP_FLAG_ESCAPE_DISABLE = 0x00000040;
constexpr uint32_t WINHTTP_FLAG_ESCAPE_DISABLE_QUERY = 0x00000080;
constexpr uint32_t WINHTTP_FLAG_SECURE = 0x00800000;

constexpr uint16_t INTERNET_DEFAULT_PORT = 0;
constexpr uint16_t INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr uint16_t INTERNET_DEFAULT_HTTPS_PORT = 443;

constexpr uint32_t WINHTTP_OPTION_CONTEXT_VALUE = 45;
constexpr uint32_t WINHTTP_OPTION_DISABLE_FEATURE = 63;
constexpr uint32_t WINHTTP_OPTION_DECOMPRESSION = 118;
constexpr uint32_t WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL = 133;
constexpr uint32_t WINHTTP_OPTION_DISABLE_GLOBAL_POOLING = 195;
constexpr uint32_t WINHTTP_DISABLE_COOKIES = 0x1;
constexpr uint32_t WINHTTP_DISABLE_REDIRECTS = 0x2;
constexpr uint32_t WINHTTP_PROTOCOL_FLAG_HTTP2 = 0x1;
constexpr uint32_t WINHTTP_DECOMPRESSION_FLAG_GZIP = 0x1;
constexpr uint32_t WINHTTP_DECOMPRESSION_FLAG_DEFLATE = 0x2;

constexpr uint32_t WINHTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr uint32_t WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr uint32_t WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

constexpr uint32_t WINHTTP_QUERY_STATUS_CODE = 19;
constexpr uint32_t WINHTTP_QUERY_STATUS_TEXT = 20;
constexpr uint32_t WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
// By the header name given.
constexpr uint32_t WINHTTP_QUERY_CUSTOM = 65535;

constexpr uint32_t WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE = 0x00008000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE = 0x00040000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE = 0x01000000;
constexpr uint32_t WINHTTP_CALLBACK_STATUS_GETPROXYSETTINGS_COMPLETE = 0x08000000;
constexpr uint32_t WINHTTP_CALLBACK_FLAG_INTERMEDIATE_RESPONSE = WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE;

// dwResult of a request error: the operation that failed.
constexpr uintptr_t API_RECEIVE_RESPONSE = 1;
constexpr uintptr_t API_QUERY_DATA_AVAILABLE = 2;
constexpr uintptr_t API_READ_DATA = 3;
constexpr uintptr_t API_WRITE_DATA = 4;
constexpr uintptr_t API_SEND_REQUEST = 5;

constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
constexpr uint32_t ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr uint32_t ERROR_WINHTTP_INVALID_URL = 12005;
constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr uint32_t ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr uint32_t ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr uint32_t ERROR_WINHTTP_INVALID_HEADER = 12153;
constexpr uint32_t ERROR_WINHTTP_HEADER_ALREADY_EXISTS = 12155;
constexpr uint32_t ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr uint32_t ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;

uint32_t GetLastError();
void SetLastError(uint32_t error);

// Sessions and connections only hold settings; requests hold transfers.
HINTERNET WinHttpOpen(const char16_t* agent, uint32_t accessType, const char16_t* proxyName,
                      const char16_t* proxyBypass, uint32_t flags);
HINTERNET WinHttpConnect(HINTERNET session, const char16_t* serverName, uint16_t port, uint32_t reserved);
// Only "http" and "https" (WINHTTP_FLAG_SECURE); the object name is taken
// as it stands (path, query and fragment).
HINTERNET WinHttpOpenRequest(HINTERNET connection, const char16_t* verb, const char16_t* objectName,
                             const char16_t* version, const char16_t* referrer, const char16_t* const* acceptTypes,
                             uint32_t flags);
// Works from any thread, a status callback included. A request that still
// has accepted operations ends them all with one request error 12017.
bool WinHttpCloseHandle(HINTERNET handle);

bool WinHttpSetOption(HINTERNET handle, uint32_t option, const void* buffer, uint32_t length);
// The previous callback; WINHTTP_INVALID_STATUS_CALLBACK for a bad handle.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 uint32_t notificationFlags, uintptr_t reserved);
// Milliseconds; 0 or less means no limit.
bool WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);
// One "Name: value" field per call (length -1: up to the null character).
// CR, LF and NUL in it are refused with 12153.
bool WinHttpAddRequestHeaders(HINTERNET request, const char16_t* headers, uint32_t length, uint32_t modifiers);

// Credentials of the server for the next send: with the digest scheme the
// request answers the server's challenge itself (the basic scheme is the
// caller's own "Authorization" field). Before WinHttpSendRequest.
constexpr uint32_t WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr uint32_t WINHTTP_AUTH_SCHEME_BASIC = 0x1;
constexpr uint32_t WINHTTP_AUTH_SCHEME_DIGEST = 0x8;
bool WinHttpSetCredentials(HINTERNET request, uint32_t target, uint32_t scheme, const char16_t* user,
                           const char16_t* password, void* reserved);

// Asynchronous: true means accepted, and the outcome comes as a
// notification. The total length is the body's, 64 bits wide; 0 sends no
// body.
bool WinHttpSendRequest(HINTERNET request, const char16_t* headers, uint32_t headersLength, const void* optional,
                        uint32_t optionalLength, uint64_t totalLength, uintptr_t context);
bool WinHttpWriteData(HINTERNET request, const void* buffer, uint32_t length, uint32_t* written);
bool WinHttpReceiveResponse(HINTERNET request, void* reserved);
bool WinHttpQueryDataAvailable(HINTERNET request, uint32_t* available);
bool WinHttpReadData(HINTERNET request, void* buffer, uint32_t length, uint32_t* read);

// Synchronous, once the headers are available. Text comes back as UTF-16;
// lengths are in bytes. Without room for the text and its null character
// the call fails with 122 and sets the length needed.
bool WinHttpQueryHeaders(HINTERNET request, uint32_t infoLevel, const char16_t* name, void* buffer,
                         uint32_t* bufferLength, uint32_t* index);

// An HTTP date in any of its forms.
bool WinHttpTimeToSystemTime(const char16_t* time, SYSTEMTIME* systemTime);

// The error number a failed libcurl transfer stands for.
uint32_t errorFromCurlCode(int curlCode);

}  // namespace winhttp
