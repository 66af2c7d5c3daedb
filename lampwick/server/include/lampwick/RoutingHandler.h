#pragma once
// One level of the API's URL tree: path patterns mapped to sub-handlers,
// tried in registration order. A pattern is split at "/"; "{name}" matches
// any segment and records it, a last segment "**" takes any rest of the
// path (also none), everything else must match exactly (case-sensitive).

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lampwick/Handler.h"

namespace Lampwick::Handlers::Util {

using LightServer::HandlerContext;
using LightServer::IHandler;
using LightServer::Response;

class RoutingHandler : public IHandler {
 public:
  // Exactly one member is set.
  struct RouteSeg {
    std::optional<std::string> LiteralValue;
    std::optional<std::string> ParamName;
    bool operator==(const RouteSeg&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const RouteSeg& s);
  };

  struct RouteSpec {
    std::vector<RouteSeg> Segs;
    bool CatchAllTail = false;
    std::shared_ptr<IHandler> SubHandler;
    bool operator==(const RouteSpec&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const RouteSpec& s);

    bool PathMatches(const std::vector<std::string>& path) const;
    // A name that occurs twice keeps the later segment.
    std::map<std::string, std::string> ExtractPathParams(const std::vector<std::string>& path) const;
  };

  void Route(const std::string& pattern, std::shared_ptr<IHandler> subHandler);
  // 404 when no route matches. An exception of a route goes to
  // HandleRequestExceptionAsync; without an answer from it, it travels on
  // unchanged.
  Response HandleRequest(HandlerContext& context) override;
  Response HandleWithRoute(HandlerContext& context, const RouteSpec& route);
  // The answer to a failed request, or none to let the exception travel on.
  // Called inside the catch handler, so it may rethrow.
  virtual std::optional<Response> HandleRequestException(HandlerContext& context, const std::exception& exception);

  static RouteSeg MakeRouteSeg(const std::string& segment);
  const std::vector<RouteSpec>& Routes() const { return m_routes; }

 private:
  std::vector<RouteSpec> m_routes;
};

}  // namespace Lampwick::Handlers::Util
