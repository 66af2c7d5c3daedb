#pragma once
// The leaf of the URL tree: the code to run chosen by the HTTP method
// ("GET", "POST", "PUT", "DELETE", compared case-sensitively); any other
// method, HEAD and OPTIONS among them, is 405.

#include <functional>
#include <map>
#include <string>

#include "lampwick/Handler.h"

namespace Lampwick::Handlers::Util {

using LightServer::HandlerContext;
using LightServer::Response;

class FuncHandler : public LightServer::IHandler {
 public:
  using Func = std::function<Response(HandlerContext&)>;

  struct Funcs {
    Func Get = nullptr, Post = nullptr, Put = nullptr, Delete = nullptr;
  };
  explicit FuncHandler(Funcs funcs);
  Response HandleRequest(HandlerContext& context) override;

 private:
  std::map<std::string, Func> m_funcs;
};

}  // namespace Lampwick::Handlers::Util
