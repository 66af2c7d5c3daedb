#include "lampwick/LightServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "lampwick/PeerCredentials.h"
#include "lampwick/Util.h"

namespace Lampwick::LightServer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LightServer::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int stopEvent = -1;
  ~Listener() {
    if (stopEvent >= 0) ::close(stopEvent);
  }
};

struct LightServer::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::mutex mutex;     // guards closing against the shutdown at stop
  bool closed = false;  // guarded by mutex
  std::thread thread;
  std::atomic<bool> done{false};

  void Close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  void DrainThenClose();
  // Ends a wait for the next request; an answer in progress can still be
  // written.
  void ShutdownReading() {
    std::lock_guard lock(mutex);
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RD);
  }
};

namespace {

bool validHeaderText(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// An answer written straight to the connection: with a Content-Length when
// the writer set one, else chunked (HTTP/1.1) or up to the connection's end
// (HTTP/1.0). Every Write goes out at once.
class SocketResponse : public HttpResponse {
 public:
  // An answer to HEAD carries its headers only.
  SocketResponse(tcp::socket& socket, unsigned version, bool keepAlive, bool headersOnly = false)
      : m_socket(socket), m_http11(version >= 11), m_headersOnly(headersOnly), m_keepAlive(keepAlive) {}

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
  const bool m_http11, m_headersOnly;
  bool m_keepAlive;
  int m_status = 200;
  std::string m_reason = "OK";
  std::vector<std::pair<std::string, std::string>> m_headers;
  bool m_fixedLength = false, m_chunked = false, m_started = false, m_closed = false, m_broken = false;
};

// Closing while the client still sends would reset the connection and
// lose the answer it has not read yet: the answer is ended first, and what
// the client still sends is read and dropped until it stops (a few seconds
// of silence end the wait).
void drainAndClose(tcp::socket& socket) {
  ::shutdown(socket.native_handle(), SHUT_WR);
  timeval quiet{2, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  char sink[65536];
  while (::recv(socket.native_handle(), sink, sizeof sink, 0) > 0) {
  }
}

void writeRaw(tcp::socket& socket, const std::string& bytes) {
  beast::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
}

}  // namespace

void LightServer::Connection::DrainThenClose() {
  drainAndClose(socket);
  Close();
}

LightServer::LightServer(LightServerSettings settings, std::vector<std::string> pathPrefix,
                         std::shared_ptr<IHandler> rootHandler, std::shared_ptr<IApiLogger> logger)
    : m_settings(settings),
      m_pathPrefix(std::move(pathPrefix)),
      m_rootHandler(std::move(rootHandler)),
      m_logger(std::move(logger)),
      m_listener(std::make_unique<Listener>()) {}

LightServer::~LightServer() {
  StopListening();
  std::list<std::shared_ptr<Connection>> left;
  {
    std::lock_guard lock(m_connectionsMutex);
    left.swap(m_connections);
  }
  m_requestCancellation.Cancel();
  for (auto& c : left) c->ShutdownReading();
  for (auto& c : left)
    if (c->thread.joinable()) c->thread.join();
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
  acceptor.non_blocking(true);
  m_listener->stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_listener->stopEvent < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  m_port = acceptor.local_endpoint().port();
  return m_port;
}

void LightServer::StopListening() {
  if (m_listener && m_listener->stopEvent >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_listener->stopEvent, &one, sizeof one);
  }
}

void LightServer::ReapFinishedConnections() {
  std::list<std::shared_ptr<Connection>> finished;
  {
    std::lock_guard lock(m_connectionsMutex);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void LightServer::WorkLoop() {
  auto& acceptor = m_listener->acceptor;
  std::exception_ptr failure;
  try {
    for (;;) {
      ReapFinishedConnections();
      pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {m_listener->stopEvent, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (fds[1].revents) break;
      try {
        tcp::socket socket(m_listener->io);
        beast::error_code ec;
        acceptor.accept(socket, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) throw beast::system_error(ec);
        socket.non_blocking(false);
        auto connection = std::make_shared<Connection>(std::move(socket));
        std::lock_guard lock(m_connectionsMutex);
        m_connections.push_back(connection);
        connection->thread = std::thread([this, connection] {
          ServeConnection(connection);
          connection->done = true;
        });
      } catch (const std::exception& e) {
        if (!m_stopping)
          m_logger->Log(LogLevel::Error, "Exception while receiving http request: " + Util::ExceptionTypeName(e) +
                                             ": " + e.what());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  beast::error_code ec;
  acceptor.close(ec);
  m_requestCancellation.Cancel();
  std::list<std::shared_ptr<Connection>> left;
  {
    std::lock_guard lock(m_connectionsMutex);
    left.swap(m_connections);
  }
  for (auto& c : left) c->ShutdownReading();
  for (auto& c : left) c->thread.join();
  if (failure) std::rethrow_exception(failure);
}

void LightServer::ServeConnection(const std::shared_ptr<Connection>& connection) {
  tcp::socket& socket = connection->socket;
  if (m_settings.OnlyPeerUid) {
    const auto peer = LocalPeerUidOfTcpConnection(socket.native_handle());
    if (peer != m_settings.OnlyPeerUid) {
      m_logger->Log(LogLevel::Warning, "Refused a connection of " +
                                           (peer ? "the user with uid " + std::to_string(*peer) : "an unknown peer") +
                                           ": only the launching user's are served");
      connection->Close();
      return;
    }
  }
  const CancellationToken token = m_requestCancellation.Token();
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(m_settings.MaxRequestBodyBytes);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      // The parser refuses a declared length above the limit with the
      // header already read.
      bool tooLarge = ec == http::error::body_limit;
      if (ec && !tooLarge) break;
      if (!tooLarge) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue"))
          writeRaw(socket, "HTTP/1.1 100 Continue\r\n\r\n");
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::body_limit)
          tooLarge = true;
        else if (ec)
          break;
      }
      if (tooLarge) {
        // The body is left unread, so the connection cannot go on.
        SocketResponse response(socket, parser.get().version(), false);
        const Response answer = Response::PayloadTooLarge(
            "The request body is larger than " + std::to_string(m_settings.MaxRequestBodyBytes) + " bytes.");
        const std::string body = answer.MakeBodyString();
        response.SetStatus(answer.Status(), answer.Reason());
        response.SetHeader("Content-Type", "application/json");
        response.SetHeader("Content-Length", std::to_string(body.size()));
        response.SetHeader("Connection", "close");
        response.Write(body);
        response.Close();
        connection->DrainThenClose();
        return;
      }
      http::request<http::string_body> message = parser.release();
      std::multimap<std::string, std::string> headers;
      for (const auto& field : message)
        headers.emplace(std::string(field.name_string()), std::string(field.value()));
      const HttpRequest request(std::string(message.method_string()), std::string(message.target()),
                                std::move(headers), std::move(message.body()));
      SocketResponse response(socket, message.version(), message.keep_alive() && !token.IsCancellationRequested(),
                              message.method() == http::verb::head);
      ProcessRequest(token, ListenerContext{request, response});
      if (!response.IsClosed()) {
        try {
          response.Close();
        } catch (const ClientDisconnectedError&) {
        }
      }
      if (!response.ConnectionReusable() || token.IsCancellationRequested()) break;
    }
  } catch (const std::exception& e) {
    m_logger->Log(LogLevel::Error, "Unexpected exception during request processing or response sending: " +
                                       Util::ExceptionTypeName(e) + " - " + e.what());
  }
  connection->Close();
}

void LightServer::ProcessRequest(const CancellationToken& token, ListenerContext context) {
  try {
    Response response = Response::InvalidUrlPath();
    try {
      const std::vector<std::string> segments = Util::SplitUrlPath(context.Request.Target());
      if (!context.Request.Target().empty() && Util::StringArrayHasPrefix(segments, m_pathPrefix)) {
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
