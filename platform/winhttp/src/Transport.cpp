#include "Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <pthread.h>

namespace winhttp::detail {

namespace {

// Received body bytes kept per request before curl is paused.
constexpr size_t kReceiveBufferLimit = 1 << 20;
// Response header blocks larger than this fail with 12182.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr long kTransferBufferSize = 256 * 1024;

std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// A status line's code is three digits, or 0: unreadable. curl reads only
// the first three, so more (or fewer) would make ours differ from curl's.
int statusCodeOf(std::string_view s) {
  if (s.size() != 3 || s[0] < '1' || s[0] > '9' || s[1] < '0' || s[1] > '9' || s[2] < '0' || s[2] > '9') return 0;
  return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

uint32_t toDWORD(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max())); }

uintptr_t apiOfPending(const Request& r) {
  if (r.writePending) return API_WRITE_DATA;
  if (r.readPending) return API_READ_DATA;
  if (r.queryPending) return API_QUERY_DATA_AVAILABLE;
  if (r.receivePending) return API_RECEIVE_RESPONSE;
  return API_SEND_REQUEST;
}

Request* requestOf(void* p) { return static_cast<Request*>(p); }

}  // namespace

size_t ByteQueue::take(unsigned char* out, size_t max) {
  size_t done = 0;
  while (done < max && !m_pieces.empty()) {
    const std::string& front = m_pieces.front();
    size_t n = std::min(max - done, front.size() - m_frontOffset);
    std::memcpy(out + done, front.data() + m_frontOffset, n);
    done += n;
    m_frontOffset += n;
    if (m_frontOffset == front.size()) {
      m_pieces.pop_front();
      m_frontOffset = 0;
    }
  }
  m_size -= done;
  return done;
}

Request::~Request() {
  if (headerList) curl_slist_free_all(headerList);
  if (easy) curl_easy_cleanup(easy);
}

// ---------------------------------------------------------------- callbacks
// They run inside curl calls on the transport thread, with the mutex held.

namespace {

// The active set holds every request that curl knows, so this never fails.
std::shared_ptr<Request> sharedOf(Request* r) { return r->shared_from_this(); }

// curl sends a request again by itself on a new connection when a kept one
// died before any answer came; the server may have done it already. Only
// a safe method goes again unseen: another ends as a dropped connection,
// whose answer the callers know may have been lost.
bool sentAgainUnseen(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PROPFIND" || method == "OPTIONS";
}

int prereqCallback(void* p, char*, char*, int, int) {
  Request* r = requestOf(p);
  if (r->requestSent && !r->answerSinceSend && !sentAgainUnseen(r->method)) {
    r->abortReason = ERROR_WINHTTP_CONNECTION_ERROR;
    return CURL_PREREQFUNC_ABORT;
  }
  r->answerSinceSend = false;
  r->requestSent = true;
  Transport::get().service(sharedOf(r));
  return CURL_PREREQFUNC_OK;
}

// A header block starts anew: an interim or challenge block's lines are
// not the next block's.
void clearBlock(Request& r) {
  r.block.clear();
  r.blockFields.clear();
  r.blockCode = 0;
  r.blockReason.clear();
}

}  // namespace

size_t headerCallback(char* data, size_t size, size_t count, void* p) {
  Request* r = requestOf(p);
  const size_t len = size * count;
  if (r->headersComplete) return len;  // trailers
  r->answerSinceSend = true;
  std::string_view line(data, len);
  r->blockBytes += len;
  if (r->blockBytes > kMaxHeaderBytes) {
    r->abortReason = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
    return 0;
  }
  std::string text = trimmed(line);
  if (!text.empty()) {
    if (text.rfind("HTTP/", 0) == 0) {
      clearBlock(*r);
      size_t sp = text.find(' ');
      if (sp != std::string::npos) {
        size_t sp2 = text.find(' ', sp + 1);
        r->blockCode = statusCodeOf(
            std::string_view(text).substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1));
        if (sp2 != std::string::npos) r->blockReason = trimmed(std::string_view(text).substr(sp2 + 1));
      }
    } else if (size_t colon = text.find(':'); colon != std::string::npos) {
      r->blockFields.emplace_back(trimmed(std::string_view(text).substr(0, colon)),
                                  trimmed(std::string_view(text).substr(colon + 1)));
    }
    r->block += text;
    r->block += "\r\n";
    return len;
  }

  // The end of a header block. Each block is read from its own status line:
  // one without a readable code is no answer.
  r->blockBytes = 0;
  if (r->blockCode == 0) {
    r->abortReason = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    return 0;
  }
  if (r->blockCode < 200) {
    if (r->blockCode == 100) r->interim100 = true;
    clearBlock(*r);
    Transport::get().service(sharedOf(r));
    return len;
  }
  if (r->blockCode == 401 && !r->digestUser.empty() && !r->digestChallengeSeen) {
    // The challenge: curl sends the request again with its answer (and the
    // body only then), so this answer is not the caller's.
    r->digestChallengeSeen = true;
    clearBlock(*r);
    return len;
  }
  r->statusCode = r->blockCode;
  r->statusText = r->blockReason;
  r->responseFields = r->blockFields;
  if (r->decompression) {
    // curl decodes the body, so its encoded length and coding are not ours
    // to report.
    bool encoded = false;
    for (const auto& [n, v] : r->responseFields)
      if (equalsNoCase(n, "Content-Encoding") && !equalsNoCase(v, "identity")) encoded = true;
    if (encoded)
      std::erase_if(r->responseFields, [](const auto& f) {
        return equalsNoCase(f.first, "Content-Length") || equalsNoCase(f.first, "Content-Encoding");
      });
  }
  r->rawHeaders = r->block.substr(0, r->block.find("\r\n") + 2);
  for (const auto& [n, v] : r->responseFields) r->rawHeaders += n + ": " + v + "\r\n";
  r->rawHeaders += "\r\n";
  r->headersComplete = true;
  bool uploadOpen = !r->uploadFinished();
  // A body of unknown length that the server answered before its end would
  // otherwise be read from the caller to its end and dropped unseen.
  if ((r->statusCode >= 300 || r->chunked) && uploadOpen) r->uploadAbandoned = true;
  auto shared = sharedOf(r);
  if (r->chunked && uploadOpen && r->sendPaused) Transport::get().unpause(shared);
  Transport::get().service(shared);
  if (r->statusCode == 417 && r->sentExpect && uploadOpen) {
    // curl would send the request again without asking; the answer stands.
    r->stoppedAfterHeaders = true;
    return 0;
  }
  return len;
}

size_t writeCallback(char* data, size_t size, size_t count, void* p) {
  Request* r = requestOf(p);
  const size_t len = size * count;
  if (r->closed) return len;
  if (r->buffered() >= kReceiveBufferLimit) {
    r->receivePaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t direct = 0;
  auto shared = sharedOf(r);
  if (r->readPending && r->body.size() == 0 && r->headersDelivered) {
    // A read waits: the bytes go straight into its buffer.
    direct = std::min<size_t>(len, r->readLength);
    std::memcpy(r->readBuffer, data, direct);
    r->readPending = false;
    r->receiveDeadline = Clock::time_point::max();
    Transport::get().queue(shared, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, 0, r->readBuffer, static_cast<uint32_t>(direct));
  }
  r->body.append(data + direct, len - direct);
  Transport::get().service(shared);
  return len;
}

namespace {

size_t readCallback(char* buffer, size_t size, size_t count, void* p) {
  Request* r = requestOf(p);
  const size_t room = size * count;
  if (r->chunked && (r->uploadAbandoned || (r->writePending && r->writeLength == 0))) {
    // The end of a body of unknown length: curl sends the last chunk.
    r->bodyEnded = true;
    if (r->writePending && r->writeLength == 0) {
      r->writePending = false;
      r->sendDeadline = Clock::time_point::max();
      auto shared = sharedOf(r);
      Transport::get().queue(shared, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, 0);
      Transport::get().service(shared);
    }
    return 0;
  }
  if (!r->closed && !r->uploadAbandoned && r->writePending && r->writeDone < r->writeLength) {
    size_t n = std::min<size_t>(room, r->writeLength - r->writeDone);
    std::memcpy(buffer, r->writeData + r->writeDone, n);
    r->writeDone += static_cast<uint32_t>(n);
    r->uploaded += n;
    if (r->writeDone == r->writeLength) {
      r->writePending = false;
      r->sendDeadline = Clock::time_point::max();
      auto shared = sharedOf(r);
      Transport::get().queue(shared, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, r->writeLength);
      Transport::get().service(shared);
    }
    return n;
  }
  r->sendPaused = true;
  return CURL_READFUNC_PAUSE;
}

}  // namespace

// ---------------------------------------------------------------- transport

Transport& Transport::get() {
  // Never destroyed: the thread is stopped at exit instead, and handles
  // closed after that still find their tables.
  static Transport* t = new Transport();
  return *t;
}

Transport::Transport() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  m_multi = curl_multi_init();
  curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  m_running = true;
  m_thread = std::thread([this] { run(); });
  std::atexit([] { Transport::get().stop(); });
}

void Transport::stop() {
  {
    std::lock_guard<std::mutex> lk(mutex);
    if (!m_running) return;
    m_stopping = true;
  }
  wake();
  m_thread.join();
  std::lock_guard<std::mutex> lk(mutex);
  m_running = false;
  for (auto& [easy, r] : m_active) {
    curl_multi_remove_handle(m_multi, easy);
    curl_easy_cleanup(easy);
    r->easy = nullptr;
  }
  m_active.clear();
  m_notifications.clear();
}

void Transport::wake() { curl_multi_wakeup(m_multi); }

HINTERNET Transport::add(std::shared_ptr<Handle> h) {
  HINTERNET key = h.get();
  handles.emplace(key, std::move(h));
  return key;
}

std::shared_ptr<Handle> Transport::find(HINTERNET h) {
  auto it = handles.find(h);
  return it == handles.end() ? nullptr : it->second;
}

void Transport::start(const std::shared_ptr<Request>& r) { m_toStart.push_back(r); }
void Transport::unpause(const std::shared_ptr<Request>& r) { m_toUnpause.push_back(r); }

void Transport::close(const std::shared_ptr<Request>& r) {
  if (r->anyPending()) failPending(r, ERROR_WINHTTP_OPERATION_CANCELLED);
  r->closed = true;
  m_toDrop.push_back(r);
}

void Transport::queue(const std::shared_ptr<Request>& r, uint32_t status, uint32_t value, void* info,
                      uint32_t infoLength) {
  Notification n;
  n.request = r;
  n.callback = r->callback;
  n.context = r->context;
  n.status = status;
  n.value = value;
  n.info = info;
  n.infoLength = infoLength;
  m_notifications.push_back(std::move(n));
}

void Transport::failPending(const std::shared_ptr<Request>& r, uint32_t error) {
  Notification n;
  n.request = r;
  n.callback = r->callback;
  n.context = r->context;
  n.status = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
  n.result.dwResult = apiOfPending(*r);
  n.result.dwError = error;
  m_notifications.push_back(std::move(n));
  r->sendPending = r->writePending = r->receivePending = r->queryPending = r->readPending = false;
  r->sendDeadline = r->receiveDeadline = Clock::time_point::max();
}

void Transport::service(const std::shared_ptr<Request>& rp) {
  Request& r = *rp;
  if (r.closed || !r.anyPending()) return;
  if (r.error) {
    // Body bytes that arrived before the failure are read first, also by a
    // caller that has not yet taken the answer's head: a download cut in
    // the middle keeps what came, however late its reader looks.
    const bool answerWaits = r.headersComplete && r.buffered() > 0 && !r.writePending &&
                             (!r.sendPending || r.requestSent);
    if (!answerWaits) {
      failPending(rp, r.error);
      return;
    }
  }
  if (r.sendPending && r.requestSent) {
    r.sendPending = false;
    queue(rp, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  }
  if (r.receivePending) {
    if (r.interim100) {
      r.interim100 = false;
      queue(rp, WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE, 100);
    }
    if (r.headersComplete) {
      r.receivePending = false;
      r.headersDelivered = true;
      r.receiveDeadline = Clock::time_point::max();
      queue(rp, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
    } else if (r.receiveDeadline == Clock::time_point::max() && r.uploadFinished() && r.timeouts.receive > 0) {
      r.receiveDeadline = Clock::now() + std::chrono::milliseconds(r.timeouts.receive);
    }
  }
  const bool endWrite = r.chunked && r.writeLength == 0;
  if (r.writePending && (r.uploadAbandoned || r.transferDone || (!endWrite && r.writeDone == r.writeLength))) {
    r.writePending = false;
    r.sendDeadline = Clock::time_point::max();
    // Known lengths report the whole write, as before; a body of unknown
    // length reports what curl took, so the caller stops.
    queue(rp, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, r.chunked ? r.writeDone : r.writeLength);
  }
  if (r.queryPending && (r.buffered() > 0 || r.transferDone)) {
    r.queryPending = false;
    r.receiveDeadline = Clock::time_point::max();
    queue(rp, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, toDWORD(r.buffered()));
  }
  if (r.readPending && (r.buffered() > 0 || r.transferDone)) {
    size_t n = r.body.take(r.readBuffer, r.readLength);
    r.readPending = false;
    r.receiveDeadline = Clock::time_point::max();
    queue(rp, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, 0, r.readBuffer, static_cast<uint32_t>(n));
    if (r.receivePaused && r.buffered() < kReceiveBufferLimit) {
      r.receivePaused = false;
      unpause(rp);
    }
  }
}

void Transport::startTransfer(const std::shared_ptr<Request>& r) {
  if (r->closed || r->easy) return;
  CURL* e = curl_easy_init();
  if (!e) {
    r->error = ERROR_NOT_ENOUGH_MEMORY;
    r->transferDone = true;
    service(r);
    return;
  }
  r->easy = e;
  Request* raw = r.get();
  curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r->caFile.empty()) {
    // The machine's extra roots beside the system's folder of roots.
    curl_easy_setopt(e, CURLOPT_CAINFO, r->caFile.c_str());
    char* systemFolder = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAPATH, &systemFolder) == CURLE_OK && systemFolder && *systemFolder)
      curl_easy_setopt(e, CURLOPT_CAPATH, systemFolder);
    else
      curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (!r->digestUser.empty()) {
    // curl answers the challenge on its own, the body sent only then.
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(e, CURLOPT_USERNAME, r->digestUser.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, r->digestPassword.c_str());
    // curl sends its answer as a follow-up of the same request, which the
    // limit of 0 would refuse; redirects stay unfollowed (FOLLOWLOCATION).
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, r->http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Over TLS, wait for a connection that may multiplex rather than open
  // another; plain HTTP stays HTTP/1.1 and never multiplexes.
  if (r->http2 && r->url.rfind("https:", 0) == 0) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  if (r->decompression) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  else curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kTransferBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);
  // Our caller decides when to send the body after "Expect: 100-continue".
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  int connect = r->timeouts.connect;
  if (connect > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect) + std::max(0, r->timeouts.resolve));

  if (r->method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  else if (r->method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->method.c_str());
  if (r->totalLength > 0 || r->chunked) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    if (!r->chunked) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r->totalLength));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, readCallback);
    curl_easy_setopt(e, CURLOPT_READDATA, raw);
    // curl's own method for an upload is PUT; the verb set above stands.
    if (r->method == "GET" || r->method == "HEAD") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->method.c_str());
  }

  // Only our caller's fields, with curl's own defaults taken out.
  bool hasAccept = false, hasExpect = false;
  for (const auto& [n, v] : r->headers) {
    r->headerList = curl_slist_append(r->headerList, (n + ": " + v).c_str());
    if (equalsNoCase(n, "Accept")) hasAccept = true;
    if (equalsNoCase(n, "Expect")) hasExpect = true;
  }
  if (!hasAccept) r->headerList = curl_slist_append(r->headerList, "Accept:");
  if (!hasExpect) r->headerList = curl_slist_append(r->headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headerList);

  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, raw);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->curlError);
  curl_easy_setopt(e, CURLOPT_PRIVATE, raw);
  if (const char* v = std::getenv("WINHTTP_CURL_VERBOSE"); v && *v == '1') curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  m_active.emplace(e, r);
  curl_multi_add_handle(m_multi, e);
}

void Transport::dropEasy(const std::shared_ptr<Request>& r) {
  if (!r->easy) return;
  curl_multi_remove_handle(m_multi, r->easy);
  m_active.erase(r->easy);
  curl_easy_cleanup(r->easy);
  r->easy = nullptr;
  if (r->headerList) {
    curl_slist_free_all(r->headerList);
    r->headerList = nullptr;
  }
}

namespace {

// A handshake that the peer or the network broke off (the connection
// closed or reset) is a dropped connection, which the callers retry, and
// not a refused one: neither a certificate nor a protocol was turned down.
bool handshakeBrokeOff(Request& r) {
  long osErrno = 0;
  if (r.easy) curl_easy_getinfo(r.easy, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno == ECONNRESET || osErrno == EPIPE || osErrno == ECONNABORTED) return true;
  const std::string_view text(r.curlError);
  for (const char* broken : {"SSL_ERROR_SYSCALL", "unexpected eof", "Connection reset", "non-properly terminated",
                             "Error in the pull function", "Error in the push function"})
    if (text.find(broken) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void Transport::finishTransfer(const std::shared_ptr<Request>& r, CURLcode result) {
  r->transferDone = true;
  if (r->abortReason) {
    r->error = r->abortReason;
  } else if (r->stoppedAfterHeaders) {
    // The answer is complete; its body was not read.
  } else if (result != CURLE_OK) {
    // A send failure after a final answer ends only the sending.
    if (!(r->headersComplete && result == CURLE_SEND_ERROR)) r->error = errorFromCurlCode(result);
    if (result == CURLE_SSL_CONNECT_ERROR && handshakeBrokeOff(*r)) r->error = ERROR_WINHTTP_CONNECTION_ERROR;
  } else if (!r->headersComplete) {
    // The peer closed inside the head: the connection broke, as one that
    // ends inside the body does; a head that came whole but cannot be read
    // is curl's own failure above.
    r->error = ERROR_WINHTTP_CONNECTION_ERROR;
  }
  dropEasy(r);
  service(r);
}

void Transport::checkDeadlines(Clock::time_point now) {
  std::vector<std::shared_ptr<Request>> late;
  for (auto& [easy, r] : m_active)
    if ((r->writePending && now >= r->sendDeadline) ||
        ((r->receivePending || r->queryPending || r->readPending) && now >= r->receiveDeadline))
      late.push_back(r);
  for (auto& r : late) {
    r->transferDone = true;
    r->error = ERROR_WINHTTP_TIMEOUT;
    dropEasy(r);
    service(r);
  }
}

int Transport::pollTimeoutMillis(Clock::time_point now) {
  long curlTimeout = -1;
  curl_multi_timeout(m_multi, &curlTimeout);
  int64_t ms = curlTimeout < 0 ? 1000 : std::min<long>(curlTimeout, 1000);
  for (auto& [easy, r] : m_active)
    for (auto d : {r->sendDeadline, r->receiveDeadline})
      if (d != Clock::time_point::max())
        ms = std::min<int64_t>(ms, std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(d - now).count()));
  return static_cast<int>(ms);
}

void Transport::run() {
  pthread_setname_np(pthread_self(), "winhttp.transp");
  std::unique_lock<std::mutex> lk(mutex);
  while (!m_stopping) {
    for (auto& r : m_toDrop) dropEasy(r);
    m_toDrop.clear();
    auto starting = std::move(m_toStart);
    m_toStart.clear();
    for (auto& r : starting) startTransfer(r);
    auto unpausing = std::move(m_toUnpause);
    m_toUnpause.clear();
    for (auto& r : unpausing)
      if (r->easy && !r->closed) curl_easy_pause(r->easy, CURLPAUSE_CONT);

    checkDeadlines(Clock::now());
    int running = 0;
    curl_multi_perform(m_multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = m_active.find(msg->easy_handle);
      if (it == m_active.end()) continue;
      auto r = it->second;
      finishTransfer(r, msg->data.result);
    }

    if (!m_notifications.empty()) {
      std::deque<Notification> batch;
      batch.swap(m_notifications);
      lk.unlock();
      for (auto& n : batch) {
        if (!n.callback || !(n.request->notificationMask & n.status)) continue;
        void* info = nullptr;
        uint32_t infoLength = 0;
        switch (n.status) {
          case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            info = &n.result;
            infoLength = sizeof n.result;
            break;
          case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            info = n.info;
            infoLength = n.infoLength;
            break;
          case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
          case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
          case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE:
            info = &n.value;
            infoLength = sizeof n.value;
            break;
          default:
            break;
        }
        n.callback(static_cast<Handle*>(n.request.get()), n.context, n.status, info, infoLength);
      }
      batch.clear();  // the last references to closed requests go here, unlocked
      lk.lock();
      continue;
    }
    if (!m_toStart.empty() || !m_toUnpause.empty() || !m_toDrop.empty()) continue;
    int timeout = pollTimeoutMillis(Clock::now());
    lk.unlock();
    curl_multi_poll(m_multi, nullptr, 0, timeout, nullptr);
    lk.lock();
  }
}

}  // namespace winhttp::detail
