#pragma once
// A request being handled at one level of the URL tree, and the handler
// interface. Each request runs on a thread of its own, so handlers are
// plain calls that may block (event streams run for as long as they last);
// they must be safe for concurrent calls.

#include <map>
#include <string>
#include <vector>

#include "lampwick/Cancellation.h"
#include "lampwick/HttpExchange.h"
#include "lampwick/Response.h"

namespace Lampwick::LightServer {

class HandlerContext {
 public:
  HandlerContext(ListenerContext context, std::vector<std::string> path, CancellationToken token)
      : Context(context), Method(context.Request.Method()), Path(std::move(path)), CancellationToken(std::move(token)) {}

  // The same request and token, without the first n segments, with a copy
  // of the parameters.
  HandlerContext NewSubHandlerContext(size_t n) const;

  ListenerContext Context;
  std::string Method;
  // The segments not yet consumed, still percent-encoded.
  std::vector<std::string> Path;
  std::map<std::string, std::string> PathParams;
  // Cancelled when the server stops, and when the client closes its end
  // while the answer streams.
  Lampwick::CancellationToken CancellationToken;
};

class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual Response HandleRequest(HandlerContext& context) = 0;
};

}  // namespace Lampwick::LightServer
