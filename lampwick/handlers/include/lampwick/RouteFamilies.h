#pragma once
// The family handlers of the API by name (the first path segment of their
// routes), each built with what it needs. The root handler mounts them in
// its own order; a family that is not built yet is left out.

#include <functional>
#include <memory>
#include <string>

#include "lampwick/Api.h"
#include "lampwick/Handler.h"

namespace Lampwick::Handlers {

class RootHandler;

struct RouteFamilyArgs {
  std::shared_ptr<LampwickLib::Api::Api> Api;
  RootHandler& Root;
  std::function<void()> StopServer;
};

// Null for a family without handler.
std::shared_ptr<LightServer::IHandler> MakeRouteFamily(const std::string& name, const RouteFamilyArgs& args);

// "devTest/**" of development builds: routes that raise each error code and
// that need administrator rights (echo, event streams, a broken stream),
// for the tests of the running program.
std::shared_ptr<LightServer::IHandler> MakeDevelopmentTestRoutes(const RouteFamilyArgs& args);

}  // namespace Lampwick::Handlers
