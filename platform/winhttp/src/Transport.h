#pragma once
// The handles and the transport thread behind the API. Everything here is
// guarded by Transport::mutex; curl is touched only on the transport thread.

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "winhttp/WinHttp.h"

namespace winhttp::detail {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// WinHTTP's own defaults, in milliseconds: resolve, connect, send, receive.
struct Timeouts {
  int resolve = 0, connect = 60000, send = 30000, receive = 30000;
};

enum class Kind { session, connection, request };

struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  virtual ~Handle() = default;
  Kind kind;
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  uint32_t notificationMask = 0;
  uintptr_t context = 0;
  Timeouts timeouts;
  bool http2 = false;
  uint32_t decompression = 0;
};

struct Connection : Handle {
  Connection() : Handle(Kind::connection) {}
  std::string host;
  uint16_t port = 0;
};

// Received body bytes, kept as the pieces curl delivered, so reading the
// front never moves the rest.
class ByteQueue {
 public:
  size_t size() const { return m_size; }
  void append(const char* data, size_t n) {
    if (!n) return;
    m_pieces.emplace_back(data, n);
    m_size += n;
  }
  // Moves up to max bytes from the front to out; returns how many.
  size_t take(unsigned char* out, size_t max);

 private:
  std::deque<std::string> m_pieces;
  size_t m_frontOffset = 0;
  size_t m_size = 0;
};

struct Request : Handle, std::enable_shared_from_this<Request> {
  Request() : Handle(Kind::request) {}
  ~Request() override;

  std::string url, method;
  Fields headers;
  std::string caFile;  // extra trusted roots named by the machine, or empty
  // Digest credentials (WinHttpSetCredentials); empty user: none.
  std::string digestUser, digestPassword;
  bool digestChallengeSeen = false;  // curl answers the first 401 itself

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char curlError[CURL_ERROR_SIZE] = {};

  bool closed = false;
  bool sendCalled = false;
  bool requestSent = false;  // the request is on its way: sending may begin
  bool answerSinceSend = false;  // a byte of an answer came since it was last sent
  uint64_t totalLength = 0;
  // A body of unknown length ("Transfer-Encoding: chunked" with a total of
  // 0): curl frames the chunks, and a write of 0 bytes ends the body.
  bool chunked = false;
  bool endWritten = false;  // the caller's write of 0 bytes was accepted
  bool bodyEnded = false;   // curl has been told the body ended
  uint64_t uploaded = 0;   // body bytes handed to curl
  uint64_t accepted = 0;   // body bytes the caller gave
  bool sentExpect = false;
  // A final status of 300 or more (of any status for a body of unknown
  // length) came before the body was all handed over: sending stops, and
  // what the caller still writes is dropped.
  bool uploadAbandoned = false;

  // Accepted operations whose notification has not been queued.
  bool sendPending = false, writePending = false, receivePending = false, queryPending = false, readPending = false;
  const unsigned char* writeData = nullptr;
  uint32_t writeLength = 0, writeDone = 0;
  unsigned char* readBuffer = nullptr;
  uint32_t readLength = 0;
  Clock::time_point sendDeadline = Clock::time_point::max();
  Clock::time_point receiveDeadline = Clock::time_point::max();

  // The header block being received.
  std::string block;
  Fields blockFields;
  int blockCode = 0;
  std::string blockReason;
  size_t blockBytes = 0;
  bool interim100 = false;  // a "100" arrived and was not reported yet

  bool headersComplete = false, headersDelivered = false;
  int statusCode = 0;
  std::string statusText, rawHeaders;
  Fields responseFields;

  ByteQueue body;
  bool receivePaused = false, sendPaused = false;

  bool transferDone = false;
  uint32_t error = 0;          // what ends every later operation
  uint32_t abortReason = 0;    // why a callback of ours stopped curl
  bool stoppedAfterHeaders = false;  // a complete answer without body

  size_t buffered() const { return body.size(); }
  bool uploadFinished() const {
    return (chunked ? bodyEnded : totalLength == uploaded) || uploadAbandoned || transferDone;
  }
  bool anyPending() const { return sendPending || writePending || receivePending || queryPending || readPending; }
};

struct Notification {
  std::shared_ptr<Request> request;
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  uintptr_t context = 0;
  uint32_t status = 0;
  uint32_t value = 0;               // what DWORD-valued information holds
  WINHTTP_ASYNC_RESULT result{};
  void* info = nullptr;             // read buffer of a read-complete
  uint32_t infoLength = 0;
};

class Transport {
 public:
  static Transport& get();

  std::mutex mutex;
  std::unordered_map<void*, std::shared_ptr<Handle>> handles;

  // With the mutex held.
  HINTERNET add(std::shared_ptr<Handle> h);
  std::shared_ptr<Handle> find(HINTERNET h);
  void start(const std::shared_ptr<Request>& r);
  void close(const std::shared_ptr<Request>& r);
  void unpause(const std::shared_ptr<Request>& r);
  // Moves a request's pending operations on as far as they can go now.
  void service(const std::shared_ptr<Request>& r);
  void queue(const std::shared_ptr<Request>& r, uint32_t status, uint32_t value = 0, void* info = nullptr,
             uint32_t infoLength = 0);
  void failPending(const std::shared_ptr<Request>& r, uint32_t error);

  // Without the mutex: the transport thread looks at its queues.
  void wake();
  bool running() const { return m_running; }

 private:
  Transport();
  void run();
  void stop();
  void startTransfer(const std::shared_ptr<Request>& r);
  void finishTransfer(const std::shared_ptr<Request>& r, CURLcode result);
  void dropEasy(const std::shared_ptr<Request>& r);
  void checkDeadlines(Clock::time_point now);
  int pollTimeoutMillis(Clock::time_point now);

  CURLM* m_multi = nullptr;
  std::thread m_thread;
  bool m_running = false;
  bool m_stopping = false;
  std::vector<std::shared_ptr<Request>> m_toStart, m_toUnpause, m_toDrop;
  std::unordered_map<CURL*, std::shared_ptr<Request>> m_active;
  std::deque<Notification> m_notifications;
};

// curl's callbacks for a response's header lines and body bytes (p is the
// Request), on the transport thread with the mutex held; the fuzz harness
// feeds them hostile answers directly.
size_t headerCallback(char* data, size_t size, size_t count, void* p);
size_t writeCallback(char* data, size_t size, size_t count, void* p);

// Text conversions at the API's edge. Unpaired surrogates and invalid UTF-8
// become U+FFFD.
std::string toUTF8(const char16_t* s, size_t n);
std::string toUTF8(const char16_t* s);
std::u16string fromUTF8(const std::string& s);
bool equalsNoCase(const std::string& a, const std::string& b);

}  // namespace winhttp::detail
