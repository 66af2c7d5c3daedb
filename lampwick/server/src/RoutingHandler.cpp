#include "lampwick/RoutingHandler.h"

#include "lampwick/FuncHandler.h"

namespace Lampwick::Handlers::Util {

std::ostream& operator<<(std::ostream& out, const RoutingHandler::RouteSeg& s) {
  return out << "RouteSeg { LiteralValue = " << s.LiteralValue.value_or("") << ", ParamName = " << s.ParamName.value_or("")
             << " }";
}

std::ostream& operator<<(std::ostream& out, const RoutingHandler::RouteSpec& s) {
  out << "RouteSpec { Segs = [";
  for (size_t i = 0; i < s.Segs.size(); ++i) out << (i ? ", " : " ") << s.Segs[i];
  return out << " ], CatchAllTail = " << (s.CatchAllTail ? "True" : "False") << ", SubHandler = " << s.SubHandler.get()
             << " }";
}

RoutingHandler::RouteSeg RoutingHandler::MakeRouteSeg(const std::string& segment) {
  if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}')
    return RouteSeg{std::nullopt, segment.substr(1, segment.size() - 2)};
  return RouteSeg{segment, std::nullopt};
}

void RoutingHandler::Route(const std::string& pattern, std::shared_ptr<IHandler> subHandler) {
  std::vector<std::string> parts;
  if (!pattern.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t slash = pattern.find('/', start);
      parts.push_back(pattern.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  RouteSpec route;
  if (!parts.empty() && parts.back() == "**") {
    parts.pop_back();
    route.CatchAllTail = true;
  }
  for (const std::string& part : parts) route.Segs.push_back(MakeRouteSeg(part));
  route.SubHandler = std::move(subHandler);
  m_routes.push_back(std::move(route));
}

bool RoutingHandler::RouteSpec::PathMatches(const std::vector<std::string>& path) const {
  if (path.size() < Segs.size()) return false;
  if (!CatchAllTail && path.size() > Segs.size()) return false;
  for (size_t i = 0; i < Segs.size(); ++i)
    if (Segs[i].LiteralValue && *Segs[i].LiteralValue != path[i]) return false;
  return true;
}

std::map<std::string, std::string> RoutingHandler::RouteSpec::ExtractPathParams(
    const std::vector<std::string>& path) const {
  std::map<std::string, std::string> params;
  for (size_t i = 0; i < Segs.size() && i < path.size(); ++i)
    if (Segs[i].ParamName) params[*Segs[i].ParamName] = path[i];
  return params;
}

Response RoutingHandler::HandleRequest(HandlerContext& context) {
  try {
    for (const RouteSpec& route : m_routes)
      if (route.PathMatches(context.Path)) return HandleWithRoute(context, route);
    return Response::InvalidUrlPath();
  } catch (const std::exception& e) {
    if (auto answer = HandleRequestException(context, e)) return *answer;
    throw;
  }
}

Response RoutingHandler::HandleWithRoute(HandlerContext& context, const RouteSpec& route) {
  for (auto& [name, value] : route.ExtractPathParams(context.Path)) context.PathParams[name] = value;
  HandlerContext sub = context.NewSubHandlerContext(route.Segs.size());
  return route.SubHandler->HandleRequest(sub);
}

std::optional<Response> RoutingHandler::HandleRequestException(HandlerContext&, const std::exception&) {
  return std::nullopt;
}

FuncHandler::FuncHandler(Funcs funcs) {
  if (funcs.Get) m_funcs["GET"] = std::move(funcs.Get);
  if (funcs.Post) m_funcs["POST"] = std::move(funcs.Post);
  if (funcs.Put) m_funcs["PUT"] = std::move(funcs.Put);
  if (funcs.Delete) m_funcs["DELETE"] = std::move(funcs.Delete);
}

Response FuncHandler::HandleRequest(HandlerContext& context) {
  auto it = m_funcs.find(context.Method);
  if (it == m_funcs.end()) return Response::MethodNotAllowed();
  return it->second(context);
}

}  // namespace Lampwick::Handlers::Util
