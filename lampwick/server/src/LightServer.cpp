#include "lampwick/LightServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "basq/PlainMutex.h"
#include "lampwick/PeerCredentials.h"
#include "lampwick/RequestHead.h"
#include "lampwick/Util.h"

namespace Lampwick::LightServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool validHeaderText(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// One request's cancellation: by the stop, or by its client's going away
// while its answer streams. The I/O thread sees the client's end close; the
// request thread says when its answer began to stream. Whichever comes
// second cancels (both flags are sequentially consistent, so one of the two
// sides sees the other's).
struct RequestWatch {
  CancellationSource cancellation;
  std::atomic<bool> peerGone{false}, streaming{false};
  void PeerLeft() {
    peerGone = true;
    if (streaming) cancellation.Cancel();
  }
  void StreamBegan() {
    streaming = true;
    if (peerGone) cancellation.Cancel();
  }
  bool StreamLost() const { return streaming && peerGone; }
};

// An answer written straight to the connection: with a Content-Length when
// the writer set one, else chunked (HTTP/1.1) or up to the connection's end
// (HTTP/1.0). Every Write goes out at once.
class SocketResponse : public HttpResponse {
 public:
  // An answer to HEAD carries its headers only.
  SocketResponse(tcp::socket& socket, RequestWatch& watch, unsigned version, bool keepAlive, bool headersOnly = false)
      : m_socket(socket), m_watch(watch), m_http11(version >= 11), m_headersOnly(headersOnly), m_keepAlive(keepAlive) {}

  void SetStatus(int status, const std::string& reason) override {
    if (m_started) throw std::logic_error("status set after the answer began");
    if (!validHeaderText(reason)) throw std::invalid_argument("reason phrase with a line break");
    m_status = status;
    m_reason = reason;
  }
  void SetHeader(const std::string& name, const std::string& value) override {
    if (m_started) throw std::logic_error("header set after the answer began");
    if (!validHeaderText(name) || !validHeaderText(value) || name.find(':') != std::string::npos)
      throw std::invalid_argument("invalid header " + name);
    for (auto& h : m_headers)
      if (beast::iequals(h.first, name)) {
        h.second = value;
        return;
      }
    m_headers.emplace_back(name, value);
    if (beast::iequals(name, "Content-Length")) m_fixedLength = true;
    if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) m_keepAlive = false;
  }
  void Write(std::string_view bytes) override {
    if (m_closed) throw ClientDisconnectedError("the answer is closed");
    if (m_watch.StreamLost()) throw ClientDisconnectedError("the client closed the connection");
    std::string out;
    if (!m_started) out = Head();
    if (m_headersOnly) {
      if (!out.empty()) Send(out);
      return;
    }
    if (m_chunked && !bytes.empty()) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      out += size;
      out.append(bytes);
      out += "\r\n";
    } else {
      out.append(bytes);
    }
    Send(out);
  }
  void Close() override {
    if (m_closed) return;
    std::string out;
    if (!m_started) {
      if (!m_fixedLength) SetHeader("Content-Length", "0");
      out = Head();
    }
    if (m_chunked && !m_headersOnly) out += "0\r\n\r\n";
    m_closed = true;
    if (!out.empty()) Send(out);
  }
  bool IsClosed() const override { return m_closed; }
  bool HasStarted() const override { return m_started; }
  bool ClientGone() const override { return m_watch.StreamLost(); }
  // Whether the connection can carry the next request.
  bool ConnectionReusable() const { return m_keepAlive && m_closed && !m_broken && (m_fixedLength || m_chunked); }

 private:
  std::string Head() {
    m_started = true;
    if (!m_fixedLength) {
      if (m_http11)
        m_chunked = true;
      else
        m_keepAlive = false;
      // A stream lasts for as long as its client stays.
      m_watch.StreamBegan();
    }
    std::string head = std::string(m_http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(m_status) + " " + m_reason +
                       "\r\n";
    for (const auto& [name, value] : m_headers) head += name + ": " + value + "\r\n";
    if (m_chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!m_keepAlive) head += "Connection: close\r\n";
    return head + "\r\n";
  }
  void Send(const std::string& bytes) {
    beast::error_code ec;
    asio::write(m_socket, asio::buffer(bytes), ec);
    if (ec) {
      m_broken = m_closed = true;
      throw ClientDisconnectedError("writing to the client failed: " + ec.message());
    }
  }

  tcp::socket& m_socket;
  RequestWatch& m_watch;
  const bool m_http11, m_headersOnly;
  bool m_keepAlive;
  int m_status = 200;
  std::string m_reason = "OK";
  std::vector<std::pair<std::string, std::string>> m_headers;
  bool m_fixedLength = false, m_chunked = false, m_started = false, m_closed = false, m_broken = false;
};

// A refused client that still sends would lose the answer to a reset if
// the connection closed at once: what it sends is dropped until it is
// quiet this long, or for at most the limit.
constexpr auto kDrainQuiet = std::chrono::seconds(2);
constexpr auto kDrainLimit = std::chrono::seconds(10);
// Connections beside those served: waiting for their first head, or
// answered with a refusal and drained. They are shared by the peers' users:
// past them, a new connection ends the oldest waiting connection of the
// user who holds the most, its own user's when that one holds as many. A
// user's clients without the key can then end only their own connections,
// never another user's keyed one, however slowly its head comes.
constexpr size_t kMaxWaitingConnections = 64;
// Bytes of a client's next request read while its answer is being sent, so
// that its end closing is seen behind them: a head's worth. Past them the
// end is looked for this often.
constexpr size_t kMaxReadAheadBytes = kMaxRequestHeadBytes;
constexpr auto kPeerCheckInterval = std::chrono::seconds(1);

Response busy(const std::string& why) {
  return Response::Error(503, "Service Unavailable", ErrorCodes::unknownError, why + " Try again later.");
}
// Out of descriptors, the acceptor waits this long before it tries again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

// Whatever reads a connection: its deadline, its buffer and the parser of
// its current request. Touched by the I/O thread only, except while a
// request thread serves it (Busy), when that thread alone writes the
// socket and the I/O thread only waits for it to turn readable.
//
// A connection is served (admitted, at most MaxConnections) from its first
// head with the key until it ends or is refused; the others wait (their
// first head, or the drain of a refusal). Waiting connections give way to
// new ones, the oldest of the peer's user who holds the most first; an idle
// served one (between requests, no byte of the next yet) gives way to a
// keyed head when all are served.
class LightServer::Session : public std::enable_shared_from_this<LightServer::Session> {
 public:
  // peer: the user of the other end, when this machine's.
  Session(Listener& listener, tcp::socket socket, std::optional<uid_t> peer);
  void Start();
  // Ends a connection that is not busy; the stop closes every one of them.
  void Close();
  bool Busy() const { return m_busy; }
  // The stop, or a failed I/O thread: the request being served is cancelled.
  void CancelRequest() {
    if (m_watch) m_watch->cancellation.Cancel();
  }
  enum class Queue { None, Waiting, Idle };

 private:
  void WaitForNextRequest();
  void ReadHead();
  void OnHead(beast::error_code ec);
  void ReadBody();
  void RunRequest();
  // On a request thread: serves the request; whether the connection can
  // carry the next one.
  bool Serve();
  void AfterAnswer(bool reusable);
  // Sends the answer with "Connection: close", then drops what the client
  // still sends until it stops, so that it reads the answer.
  void Refuse(const Response& answer);
  void Drain();
  void Arm(std::chrono::steady_clock::duration deadline);
  // Counts bytes of this request's body against the listener's bound;
  // false when they do not fit.
  bool Hold(uint64_t bytes);
  void ReleaseHeld();
  // Into the listener's queue of that kind, at its end; out of it.
  void Enqueue(Queue queue);
  void Dequeue();
  // Counts this connection as served, an idle one giving way when all are;
  // false when every served one is busy.
  bool Admit();
  void Unadmit();
  // While a request is served: the client's end closing cancels a stream.
  void WatchPeer(uint64_t request);
  // The same once a head's worth of the next request is read ahead.
  void CheckPeerLater(uint64_t request);

  Listener& m_listener;
  tcp::socket m_socket;
  const std::optional<uid_t> m_peer;
  asio::steady_timer m_deadline, m_peerCheck;
  // What the client sent of its next request while this one was served.
  std::string m_ahead;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  std::string m_out;
  std::chrono::steady_clock::time_point m_drainEnd{}, m_bodyStart{};
  // Of the current body: bytes read, bytes counted against the bound.
  uint64_t m_bodyRead = 0, m_held = 0;
  // Only the latest deadline counts: one that fired before it was moved
  // or put off finds a newer number.
  uint64_t m_deadlineNumber = 0;
  bool m_busy = false, m_closed = false, m_admitted = false;
  Queue m_queue = Queue::None;
  uint64_t m_queuePlace = 0;
  // Of the request being served (or the last one).
  std::shared_ptr<RequestWatch> m_watch;
  uint64_t m_requestNumber = 0;
};

struct LightServer::Listener {
  explicit Listener(LightServer& s) : server(s) {}
  LightServer& server;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  // I/O thread only.
  bool stopping = false, acceptFailing = false;
  std::set<std::shared_ptr<Session>> sessions;
  // Of the sessions: those served, the waiting ones by their peer's user
  // and the idle ones, each in the order they began to wait (the oldest
  // first), the request body bytes held.
  size_t admitted = 0;
  std::map<std::optional<uid_t>, std::map<uint64_t, Session*>> waiting;
  std::map<uint64_t, Session*> idle;
  uint64_t nextQueuePlace = 0;
  uint64_t heldBodyBytes = 0;
  struct RequestThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<RequestThread> requests;
  // What a refused client still sends goes here, unread; one I/O thread
  // writes it. 16 KiB is chosen: only the count of reads depends on it.
  std::array<char, 16384> sink{};
  // WorkLoop's run, for the destructor.
  basq::CPlainMutex runMutex;
  std::condition_variable_any runEnded;
  bool running GUARDED_BY(runMutex) = false;

  void Accept();
  // The waiting connection that gives way to a new one of that peer: the
  // oldest of the peer that holds the most, the peer's own when it holds
  // as many; none when none waits.
  Session* GivingWayTo(const std::optional<uid_t>& peer);
  void BeginStop();
  void ReapRequests() {
    for (auto it = requests.begin(); it != requests.end();) {
      if (it->done) {
        it->thread.join();
        it = requests.erase(it);
      } else {
        ++it;
      }
    }
  }
};

LightServer::Session::Session(Listener& listener, tcp::socket socket, std::optional<uid_t> peer)
    : m_listener(listener),
      m_socket(std::move(socket)),
      m_peer(peer),
      m_deadline(listener.io),
      m_peerCheck(listener.io) {}

void LightServer::Session::Enqueue(Queue queue) {
  Dequeue();
  m_queue = queue;
  m_queuePlace = ++m_listener.nextQueuePlace;
  (queue == Queue::Waiting ? m_listener.waiting[m_peer] : m_listener.idle)[m_queuePlace] = this;
}

void LightServer::Session::Dequeue() {
  if (m_queue == Queue::None) return;
  if (m_queue == Queue::Waiting) {
    const auto own = m_listener.waiting.find(m_peer);
    own->second.erase(m_queuePlace);
    if (own->second.empty()) m_listener.waiting.erase(own);
  } else {
    m_listener.idle.erase(m_queuePlace);
  }
  m_queue = Queue::None;
}

bool LightServer::Session::Admit() {
  if (m_admitted) return true;
  if (m_listener.admitted >= m_listener.server.m_settings.MaxConnections) {
    if (m_listener.idle.empty()) return false;
    m_listener.idle.begin()->second->Close();
  }
  m_admitted = true;
  ++m_listener.admitted;
  return true;
}

void LightServer::Session::Unadmit() {
  if (!m_admitted) return;
  m_admitted = false;
  --m_listener.admitted;
}

bool LightServer::Session::Hold(uint64_t bytes) {
  if (bytes <= m_held) return true;
  const uint64_t more = bytes - m_held;
  if (m_listener.heldBodyBytes + more > m_listener.server.m_settings.MaxHeldBodyBytes) return false;
  m_listener.heldBodyBytes += more;
  m_held = bytes;
  return true;
}

void LightServer::Session::ReleaseHeld() {
  m_listener.heldBodyBytes -= m_held;
  m_held = 0;
}

void LightServer::Session::Arm(std::chrono::steady_clock::duration deadline) {
  const uint64_t number = ++m_deadlineNumber;
  m_deadline.expires_after(deadline);
  m_deadline.async_wait([self = shared_from_this(), number](beast::error_code ec) {
    if (!ec && number == self->m_deadlineNumber && !self->m_busy) self->Close();
  });
}

void LightServer::Session::Start() {
  const auto& settings = m_listener.server.m_settings;
  if (settings.OnlyPeerUid) {
    if (m_peer != settings.OnlyPeerUid) {
      m_listener.server.m_logger->Log(
          LogLevel::Warning, "Refused a connection of " +
                                 (m_peer ? "the user with uid " + std::to_string(*m_peer) : "an unknown peer") +
                                 ": only the launching user's are served");
      Close();
      return;
    }
  }
  Enqueue(Queue::Waiting);
  ReadHead();
}

void LightServer::Session::Close() {
  if (m_closed) return;
  m_closed = true;
  const auto keep = shared_from_this();
  ReleaseHeld();
  Dequeue();
  Unadmit();
  ++m_deadlineNumber;
  m_deadline.cancel();
  m_peerCheck.cancel();
  beast::error_code ec;
  m_socket.shutdown(tcp::socket::shutdown_both, ec);
  m_socket.close(ec);
  m_listener.sessions.erase(keep);
}

void LightServer::Session::WaitForNextRequest() {
  if (m_buffer.size() > 0) return ReadHead();
  m_buffer.shrink_to_fit();
  Arm(m_listener.server.m_settings.IdleDeadline);
  Enqueue(Queue::Idle);
  m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (!ec && !self->m_closed) self->ReadHead();
  });
}

void LightServer::Session::ReadHead() {
  // A served connection's next request has begun: it no longer gives way.
  if (m_admitted) Dequeue();
  m_parser.emplace();
  m_parser->header_limit(kMaxRequestHeadBytes);
  m_parser->body_limit(m_listener.server.m_settings.MaxRequestBodyBytes);
  Arm(m_listener.server.m_settings.HeadDeadline);
  http::async_read_header(m_socket, m_buffer, *m_parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void LightServer::Session::OnHead(beast::error_code ec) {
  if (m_closed) return;
  const LightServer& server = m_listener.server;
  const HeadVerdict verdict =
      JudgeRequestHead(ec, std::string_view(static_cast<const char*>(m_buffer.data().data()), m_buffer.size()),
                       *m_parser, server.m_port, server.m_settings.AllAddresses, server.m_settings.MaxRequestBodyBytes);
  if (verdict.Answer) return Refuse(*verdict.Answer);
  if (!verdict.Serve) return Close();
  // Only a request for the server's key gets its body read.
  if (!server.HasPathPrefix(std::string(m_parser->get().target()))) return Refuse(Response::InvalidUrlPath());
  Dequeue();
  if (!Admit())
    return Refuse(busy("The server has " + std::to_string(server.m_settings.MaxConnections) +
                       " connections open, as many as it serves at once."));
  if (const auto length = m_parser->content_length(); length && !Hold(*length))
    return Refuse(busy("The server holds as many request bodies as it takes at once."));
  m_bodyStart = std::chrono::steady_clock::now();
  m_bodyRead = 0;
  if (!m_parser->is_done() && beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
    m_out = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(m_socket, asio::buffer(m_out), [self = shared_from_this()](beast::error_code e, size_t) {
      if (e || self->m_closed) return self->Close();
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

void LightServer::Session::ReadBody() {
  if (m_parser->is_done()) return RunRequest();
  // The whole body has the head deadline and a second for each
  // MinBodyBytesPerSecond that came: a trickle does not put it off.
  const auto& settings = m_listener.server.m_settings;
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(m_bodyRead) /
                                    static_cast<double>(std::max<uint64_t>(settings.MinBodyBytesPerSecond, 1))));
  Arm(m_bodyStart + settings.HeadDeadline + earned - std::chrono::steady_clock::now());
  http::async_read_some(m_socket, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->m_closed) return;
    if (ec == http::error::body_limit)
      return self->Refuse(BodyTooLarge(self->m_listener.server.m_settings.MaxRequestBodyBytes));
    if (ClientLeft(ec)) return self->Close();
    if (ec) return self->Refuse(Response::BadRequest("The request body is no HTTP body: " + ec.message() + "."));
    self->m_bodyRead += n;
    // A body of no declared length counts as it grows.
    if (!self->Hold(self->m_parser->get().body().size()))
      return self->Refuse(busy("The server holds as many request bodies as it takes at once."));
    self->ReadBody();
  });
}

void LightServer::Session::RunRequest() {
  ++m_deadlineNumber;
  m_deadline.cancel();
  m_busy = true;
  m_watch = std::make_shared<RequestWatch>();
  if (m_listener.stopping) m_watch->cancellation.Cancel();
  WatchPeer(++m_requestNumber);
  m_listener.ReapRequests();
  try {
    auto& slot = m_listener.requests.emplace_back();
    slot.thread = std::thread([self = shared_from_this(), guard = asio::make_work_guard(m_listener.io),
                               &slot]() mutable {
      const bool reusable = self->Serve();
      Listener& listener = self->m_listener;
      asio::post(listener.io, [self = std::move(self), reusable] { self->AfterAnswer(reusable); });
      guard.reset();
      slot.done = true;
    });
  } catch (const std::exception& e) {
    m_listener.requests.pop_back();
    m_listener.server.m_logger->Log(LogLevel::Error, "No thread for a request: " + std::string(e.what()));
    m_busy = false;
    Close();
  }
}

void LightServer::Session::WatchPeer(uint64_t request) {
  // Only waits and reads ahead: the request thread alone writes the socket.
  m_socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), request](beast::error_code ec) {
    if (ec || self->m_closed || !self->m_busy || request != self->m_requestNumber) return;
    if (self->m_ahead.size() >= kMaxReadAheadBytes) return self->CheckPeerLater(request);
    // The client's next request waits for this answer: what came of it is
    // kept for then, and its end closing is seen behind it.
    char chunk[16384];
    const ssize_t n = ::recv(self->m_socket.native_handle(), chunk,
                             std::min(sizeof chunk, kMaxReadAheadBytes - self->m_ahead.size()), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return self->m_watch->PeerLeft();
    if (n > 0) self->m_ahead.append(chunk, static_cast<size_t>(n));
    self->WatchPeer(request);
  });
}

void LightServer::Session::CheckPeerLater(uint64_t request) {
  m_peerCheck.expires_after(kPeerCheckInterval);
  m_peerCheck.async_wait([self = shared_from_this(), request](beast::error_code ec) {
    if (ec || self->m_closed || !self->m_busy || request != self->m_requestNumber) return;
    pollfd end{self->m_socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&end, 1, 0) > 0 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR))) return self->m_watch->PeerLeft();
    self->CheckPeerLater(request);
  });
}

bool LightServer::Session::Serve() {
  LightServer& server = m_listener.server;
  try {
    const CancellationToken token = m_watch->cancellation.Token();
    http::request<http::string_body> message = m_parser->release();
    std::multimap<std::string, std::string> headers;
    for (const auto& field : message) headers.emplace(std::string(field.name_string()), std::string(field.value()));
    const HttpRequest request(std::string(message.method_string()), std::string(message.target()),
                              std::move(headers), std::move(message.body()));
    SocketResponse response(m_socket, *m_watch, message.version(),
                            message.keep_alive() && !token.IsCancellationRequested(),
                            message.method() == http::verb::head);
    server.ProcessRequest(token, ListenerContext{request, response});
    if (!response.IsClosed()) {
      try {
        response.Close();
      } catch (const ClientDisconnectedError&) {
      }
    }
    return response.ConnectionReusable() && !token.IsCancellationRequested();
  } catch (const std::exception& e) {
    server.m_logger->Log(LogLevel::Error, "Unexpected exception during request processing or response sending: " +
                                              Util::ExceptionTypeName(e) + " - " + e.what());
    return false;
  }
}

void LightServer::Session::AfterAnswer(bool reusable) {
  m_busy = false;
  // The watch of the client's end ends with the request.
  beast::error_code ignored;
  m_socket.cancel(ignored);
  m_peerCheck.cancel();
  ReleaseHeld();
  // What was read ahead follows what the request's reads left.
  if (!m_ahead.empty()) {
    m_buffer.commit(asio::buffer_copy(m_buffer.prepare(m_ahead.size()), asio::buffer(m_ahead)));
    m_ahead.clear();
    m_ahead.shrink_to_fit();
  }
  if (!reusable || m_listener.stopping) return Close();
  WaitForNextRequest();
}

void LightServer::Session::Refuse(const Response& answer) {
  const std::string body = answer.MakeBodyString();
  const bool head = m_parser && m_parser->is_header_done() && m_parser->get().method() == http::verb::head;
  // No read is under way: what the body held goes now.
  m_parser.reset();
  ReleaseHeld();
  // A refused connection is served no more; it waits for its drain's end.
  Unadmit();
  Enqueue(Queue::Waiting);
  m_out = "HTTP/1.1 " + std::to_string(answer.Status()) + " " + answer.Reason() +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + (head ? std::string() : body);
  m_drainEnd = std::chrono::steady_clock::now() + kDrainLimit;
  Arm(kDrainQuiet);
  asio::async_write(m_socket, asio::buffer(m_out), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec || self->m_closed) return self->Close();
    beast::error_code ignored;
    self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    self->Drain();
  });
}

void LightServer::Session::Drain() {
  Arm(std::min<std::chrono::steady_clock::duration>(kDrainQuiet, m_drainEnd - std::chrono::steady_clock::now()));
  m_socket.async_read_some(asio::buffer(m_listener.sink), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (self->m_closed) return;
    if (ec) return self->Close();
    self->Drain();
  });
}

void LightServer::Listener::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, mostly: the connection waits in the backlog
      // while others end.
      if (!acceptFailing && !server.m_stopping)
        server.m_logger->Log(LogLevel::Error, "Exception while receiving http request: " + ec.message());
      acceptFailing = true;
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e && !stopping) Accept();
      });
      return;
    }
    acceptFailing = false;
    const std::optional<uid_t> peer = LocalPeerUidOfTcpConnection(socket.native_handle());
    if (sessions.size() >= server.m_settings.MaxConnections + kMaxWaitingConnections) {
      Session* giving = GivingWayTo(peer);
      if (!giving) {
        // Every served connection and more: none that waits gives way.
        beast::error_code ignored;
        socket.close(ignored);
        return Accept();
      }
      giving->Close();
    }
    auto session = std::make_shared<Session>(*this, std::move(socket), peer);
    sessions.insert(session);
    session->Start();
    Accept();
  });
}

LightServer::Session* LightServer::Listener::GivingWayTo(const std::optional<uid_t>& peer) {
  const auto own = waiting.find(peer);
  const std::map<uint64_t, Session*>* most = own == waiting.end() ? nullptr : &own->second;
  for (const auto& [user, queue] : waiting)
    if (!most || queue.size() > most->size()) most = &queue;
  return most ? most->begin()->second : nullptr;
}

void LightServer::Listener::BeginStop() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  // Connections that wait for a request go; those being answered finish
  // their answer first.
  std::vector<std::shared_ptr<Session>> notBusy;
  for (const auto& s : sessions) {
    if (s->Busy())
      s->CancelRequest();
    else
      notBusy.push_back(s);
  }
  for (const auto& s : notBusy) s->Close();
}

LightServer::LightServer(LightServerSettings settings, std::vector<std::string> pathPrefix,
                         std::shared_ptr<IHandler> rootHandler, std::shared_ptr<IApiLogger> logger)
    : m_settings(settings),
      m_pathPrefix(std::move(pathPrefix)),
      m_rootHandler(std::move(rootHandler)),
      m_logger(std::move(logger)),
      m_listener(std::make_unique<Listener>(*this)) {}

LightServer::~LightServer() {
  StopListening();
  basq::CPlainLock lock(m_listener->runMutex);
  while (m_listener->running) m_listener->runEnded.wait(lock);
}

std::string LightServer::ListenerPrefix() const {
  return std::string("http://") + (m_settings.AllAddresses ? "+" : "127.0.0.1") + ":" + std::to_string(m_port) + "/";
}

int LightServer::Start() {
  auto& acceptor = m_listener->acceptor;
  const tcp::endpoint endpoint(m_settings.AllAddresses ? asio::ip::address(asio::ip::address_v4::any())
                                                       : asio::ip::address(asio::ip::address_v4::loopback()),
                               static_cast<unsigned short>(m_settings.Port));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  m_port = acceptor.local_endpoint().port();
  return m_port;
}

void LightServer::StopListening() {
  asio::post(m_listener->io, [listener = m_listener.get()] { listener->BeginStop(); });
}

void LightServer::WorkLoop() {
  Listener& listener = *m_listener;
  {
    basq::CPlainLock lock(listener.runMutex);
    listener.running = true;
  }
  std::exception_ptr failure;
  try {
    listener.Accept();
    // Ends once the stop has closed the acceptor and every connection, and
    // the last request thread has handed its connection back.
    listener.io.run();
  } catch (...) {
    failure = std::current_exception();
    for (const auto& s : listener.sessions) s->CancelRequest();
  }
  for (auto& r : listener.requests) r.thread.join();
  listener.requests.clear();
  listener.sessions.clear();
  {
    basq::CPlainLock lock(listener.runMutex);
    listener.running = false;
  }
  listener.runEnded.notify_all();
  if (failure) std::rethrow_exception(failure);
}

bool LightServer::HasPathPrefix(const std::string& target) const {
  return !target.empty() && Util::StringArrayHasPrefix(Util::SplitUrlPath(target), m_pathPrefix);
}

void LightServer::ProcessRequest(const CancellationToken& token, ListenerContext context) {
  try {
    Response response = Response::InvalidUrlPath();
    try {
      if (HasPathPrefix(context.Request.Target())) {
        const std::vector<std::string> segments = Util::SplitUrlPath(context.Request.Target());
        HandlerContext handlerContext(
            context, std::vector<std::string>(segments.begin() + static_cast<ptrdiff_t>(m_pathPrefix.size()),
                                              segments.end()),
            token);
        response = m_rootHandler->HandleRequest(handlerContext);
      }
    } catch (const ResponseException& e) {
      response = e.GetResponse();
    } catch (const std::exception& e) {
      m_logger->Log(LogLevel::Error,
                    "HTTP Handler threw an exception: " + Util::ExceptionTypeName(e) + " - " + e.what());
      response = Response::InternalServerError();
    }
    if (response.WasAlreadySent()) return;
    if (context.Response.HasStarted()) {
      // A handler that began its own answer and then failed: nothing more
      // can be said on this connection.
      m_logger->Log(LogLevel::Error, "A handler began its answer and then returned one; the connection is closed.");
      context.Response.Close();
      return;
    }
    int status = response.Status();
    std::string reason = response.Reason(), contentType = "application/json", body;
    try {
      body = response.MakeBodyString();
    } catch (const std::exception& e) {
      m_logger->Log(LogLevel::Error, "Unexpected exception during reponse preparation and json serialization: " +
                                         Util::ExceptionTypeName(e) + " - " + e.what());
      status = 500;
      reason = "Internal Server Error";
      contentType = "text/plain";
      body = "Internal Server Error";
    }
    context.Response.SetStatus(status, reason);
    context.Response.SetHeader("Content-Type", contentType);
    context.Response.SetHeader("Content-Length", std::to_string(body.size()));
    context.Response.Write(body);
    context.Response.Close();
  } catch (const std::exception& e) {
    m_logger->Log(LogLevel::Error, "Unexpected exception during request processing or response sending: " +
                                       Util::ExceptionTypeName(e) + " - " + e.what());
  }
}

}  // namespace Lampwick::LightServer
