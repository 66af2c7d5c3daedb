#pragma once
// One HTTP request as the listener received it, and the answer to it. The
// server writes ordinary answers itself; a handler that streams (event
// streams, forwarding) sets the status and headers, then writes the body
// in pieces, each sent at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lampwick/Cancellation.h"

namespace Lampwick::LightServer {

// A write to a client that has gone away (or to a closed response).
class ClientDisconnectedError : public std::runtime_error {
 public:
  explicit ClientDisconnectedError(const std::string& what) : std::runtime_error(what) {}
};

class HttpRequest {
 public:
  HttpRequest(std::string method, std::string target, std::multimap<std::string, std::string> headers,
              std::string body);
  // As the client sent it ("GET", "get", ...).
  const std::string& Method() const { return m_method; }
  // The request target as sent: path and query, percent escapes intact.
  const std::string& Target() const { return m_target; }
  std::string Path() const;
  // The text behind "?", or none.
  std::optional<std::string> Query() const;
  // Header names compare without regard to case; the first value.
  std::optional<std::string> Header(const std::string& name) const;
  std::optional<std::string> ContentType() const { return Header("Content-Type"); }
  const std::string& Body() const { return m_body; }

 private:
  std::string m_method, m_target;
  std::multimap<std::string, std::string> m_headers;  // names lower-cased
  std::string m_body;
};

// The answer's wire side, written by the server or by a streaming handler.
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  // Before the first Write only.
  virtual void SetStatus(int status, const std::string& reason) = 0;
  virtual void SetHeader(const std::string& name, const std::string& value) = 0;
  // Sends the status and headers (once) and the bytes, at once.
  virtual void Write(std::string_view bytes) = 0;
  // Ends the answer; idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Whether anything was sent yet.
  virtual bool HasStarted() const = 0;
  // Whether the client closed its end while the answer streamed (the
  // request's token is then cancelled too).
  virtual bool ClientGone() const { return false; }
};

// The listener context of one request.
struct ListenerContext {
  const HttpRequest& Request;
  HttpResponse& Response;
};

}  // namespace Lampwick::LightServer
