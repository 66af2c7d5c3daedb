// Route patterns and method dispatch, in process: what matches, what the
// sub-handler sees, and the order routes are tried in.

#include <gtest/gtest.h>

#include "lampwick/FuncHandler.h"
#include "lampwick/RoutingHandler.h"
#include "lampwick/Util.h"

namespace {

using namespace Lampwick::Handlers::Util;
using Lampwick::LightServer::HttpRequest;
using Lampwick::LightServer::HttpResponse;
using Lampwick::LightServer::ListenerContext;

// Builds single patterns and small router trees in process and checks what they answer, with no
// socket or key segment involved. Paths are split into segments by the server's own utility, and
// Dispatch wraps them in a request context for a router. Leaves made by reporter answer with JSON
// of what they were handed, so a test reads the routing decision from the returned body. The last
// tests check the path utilities and the ready-made responses directly.
std::vector<std::string> split(const std::string& path) { return Lampwick::Util::SplitUrlPath(path); }

// Registers the pattern on a throwaway router and returns the parsed route by value, so it
// outlives that router. The null handler does no harm because the route is only matched, never
// dispatched to.
RoutingHandler::RouteSpec routeOf(const std::string& pattern) {
  RoutingHandler r;
  r.Route(pattern, nullptr);
  return r.Routes().front();
}

TEST(RoutePattern, MatchesAsTheSegmentsSay) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"{backupHandle}/image/revisions/{revisionId}/volumes", "h1/image/revisions/r7/volumes", true},
      {"{backupHandle}/image/revisions/{revisionId}/volumes", "h1/image/revisions/r7", false},
      {"plans/**", "plans", true},
      {"plans/**", "plans/a/b", true},
      {"plans", "plans", true},
      {"plans", "plans/a", false},
      {"plans", "Plans", false},
      {"", "", true},
      {"", "plans", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**/b", "a/**/b", true},  // "**" is a literal but at the end
      {"a/**/b", "a/x/b", false},
      {"plans/", "plans", false},  // an empty last segment never matches
      {"{}", "x", true},
      {"{", "{", true},
      {"{", "x", false},
  };
  // Pattern and path are parsed separately: split drops empty segments, while the pattern "plans/"
  // keeps its empty last one, so no split path can equal it.
  for (const Case& c : cases) EXPECT_EQ(routeOf(c.pattern).PathMatches(split(c.path)), c.matches) << c.pattern << " ~ " << c.path;
}

TEST(RoutePattern, ParametersAndCatchAll) {
  const auto route = routeOf("{backupHandle}/image/revisions/{revisionId}/volumes");
  const auto params = route.ExtractPathParams(split("h1/image/revisions/r7/volumes"));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"backupHandle", "h1"}, {"revisionId", "r7"}}));
  // A name used twice keeps the later segment: "x" is stored first, then replaced by "y".
  EXPECT_EQ(routeOf("{a}/{a}").ExtractPathParams(split("x/y")).at("a"), "y");
  EXPECT_TRUE(routeOf("plans/**").CatchAllTail);
  EXPECT_EQ(routeOf("{x}").Segs.front(), (RoutingHandler::RouteSeg{std::nullopt, "x"}));
  // The empty pattern has no segments rather than one empty segment, which is what lets it match
  // the empty path.
  EXPECT_EQ(routeOf("").Segs.size(), 0u);
}

// Swallows whatever is written and reports itself open and not started, so handlers meet a fresh
// response; tests look at the returned Response instead. Holding no state, one instance can serve
// several runs.
class NullResponse : public HttpResponse {
 public:
  void SetStatus(int, const std::string&) override {}
  void SetHeader(const std::string&, const std::string&) override {}
  void Write(std::string_view) override {}
  void Close() override {}
  bool IsClosed() const override { return false; }
  bool HasStarted() const override { return false; }
};

struct Dispatch {
  Response Run(RoutingHandler& router, const std::string& method, const std::string& path) {
    // The request's URL gets a leading slash, but the routers match on the split segments given to
    // the context.
    HttpRequest request(method, "/" + path, {}, "");
    HandlerContext context(ListenerContext{request, response}, split(path), Lampwick::CancellationToken());
    return router.HandleRequest(context);
  }
  NullResponse response;
};

// What a leaf saw: its remaining path and the parameters collected above.
std::shared_ptr<FuncHandler> reporter(const std::string& name) {
  auto report = [name](HandlerContext& c) {
    nlohmann::ordered_json j;
    j["leaf"] = name;
    j["path"] = c.Path;
    j["params"] = c.PathParams;
    return Response(200, "OK", j);
  };
  // Only Get and Put are filled in; the method test relies on the rest being absent to get its 405
  // answers.
  return std::make_shared<FuncHandler>(FuncHandler::Funcs{.Get = report, .Put = report});
}

TEST(RoutingHandler, NestedRoutersHandOnTheRestAndTheParameters) {
  auto plans = std::make_shared<RoutingHandler>();
  plans->Route("", reporter("list"));
  // Its place before "{planId}" does not matter, since three segments and one segment never match
  // the same path.
  plans->Route("{planId}/reports/{reportId}", reporter("report"));
  plans->Route("{planId}", reporter("byParam"));
  plans->Route("special", reporter("shadowed"));
  RoutingHandler root;
  // The inner router sees only what follows "plans": "plans/p1/reports/r2" reaches it as p1,
  // reports, r2, and plain "plans" as an empty path, which its "" route takes.
  root.Route("plans/**", plans);
  root.Route("tail/**", reporter("tail"));

  Dispatch d;
  EXPECT_EQ(std::get<nlohmann::ordered_json>(d.Run(root, "GET", "plans").Body())["leaf"], "list");
  const auto report = std::get<nlohmann::ordered_json>(d.Run(root, "GET", "plans/p1/reports/r2").Body());
  EXPECT_EQ(report["params"]["planId"], "p1");
  EXPECT_EQ(report["params"]["reportId"], "r2");
  // An earlier parameter route shadows a later literal of the same length.
  EXPECT_EQ(std::get<nlohmann::ordered_json>(d.Run(root, "GET", "plans/special").Body())["leaf"], "byParam");
  EXPECT_EQ(std::get<nlohmann::ordered_json>(d.Run(root, "GET", "tail/a/b").Body())["path"],
            (nlohmann::ordered_json{"a", "b"}));
  EXPECT_EQ(d.Run(root, "GET", "nothing"), Response::InvalidUrlPath());
  // The inner router gets p1, reports, and none of its routes has two segments, so its own refusal
  // is the final answer.
  EXPECT_EQ(d.Run(root, "GET", "plans/p1/reports"), Response::InvalidUrlPath());
}

TEST(FuncHandler, PicksByMethodCaseSensitively) {
  RoutingHandler root;
  root.Route("x", reporter("x"));
  Dispatch d;
  for (const char* method : {"GET", "PUT"}) EXPECT_EQ(d.Run(root, method, "x").Status(), 200) << method;
  // HEAD is not served by the Get function, and lower-case "get" is a different method.
  for (const char* method : {"get", "POST", "DELETE", "HEAD", "OPTIONS", "PATCH"})
    EXPECT_EQ(d.Run(root, method, "x"), Response::MethodNotAllowed()) << method;
}

class AnsweringRouter : public RoutingHandler {
 public:
  // A returned response replaces the exception; nullopt declines it, and it goes on to the caller.
  std::optional<Response> HandleRequestException(HandlerContext&, const std::exception& e) override {
    if (std::string(e.what()) == "answer me") return Response::BadRequest("answered");
    return std::nullopt;
  }
};

TEST(RoutingHandler, ExceptionHookAnswersOrLetsTheExceptionTravel) {
  auto thrower = [](const char* text) {
    // The lambda's return type is spelled out because a body that only throws would be deduced as
    // void.
    return std::make_shared<FuncHandler>(
        FuncHandler::Funcs{.Get = [text](HandlerContext&) -> Response { throw std::runtime_error(text); }});
  };
  AnsweringRouter root;
  auto inner = std::make_shared<RoutingHandler>();
  // The inner router has no hook of its own, so this exception must pass through it to reach the
  // root's.
  inner->Route("deep", thrower("answer me"));
  root.Route("in/**", inner);
  root.Route("other", thrower("travel on"));
  Dispatch d;
  EXPECT_EQ(d.Run(root, "GET", "in/deep"), Response::BadRequest("answered"));
  EXPECT_THROW(d.Run(root, "GET", "other"), std::runtime_error);
}

TEST(ServerUtil, PrefixAndPathSplitting) {
  using Lampwick::Util::StringArrayHasPrefix;
  EXPECT_TRUE(StringArrayHasPrefix({"k", "a"}, {"k"}));
  EXPECT_TRUE(StringArrayHasPrefix({}, {}));
  EXPECT_FALSE(StringArrayHasPrefix({"K"}, {"k"}));
  EXPECT_FALSE(StringArrayHasPrefix({}, {"k"}));
  // Empty segments vanish, the query is cut off even though it holds a slash, and %2F stays
  // encoded, so it cannot split a segment.
  EXPECT_EQ(split("//k//a/%2F/?x=/y"), (std::vector<std::string>{"k", "a", "%2F"}));
  EXPECT_EQ(split("http://127.0.0.1:5/k/a"), (std::vector<std::string>{"k", "a"}));
}

TEST(ResponseFactories, ErrorBodiesAndTexts) {
  EXPECT_EQ(Response::BadRequest().MakeBodyString(),
            R"({"error":{"message":"Bad Request","code":"invalidRequestData","log":[]}})");
  // Without a message the reason phrase stands in for it, while the given code and log are kept.
  EXPECT_EQ(Response::FailedDependency("adminElevationDeclined", std::nullopt, nlohmann::ordered_json::array({1}))
                .MakeBodyString(),
            R"({"error":{"message":"Failed Dependency","code":"adminElevationDeclined","log":[1]}})");
  // A 200 without a body is written as JSON null, but a 204 as no text at all.
  EXPECT_EQ(Response(200, "OK").MakeBodyString(), "null");
  EXPECT_EQ(Response::NoContent().MakeBodyString(), "");
  EXPECT_TRUE(Response::AlreadySent().WasAlreadySent());
  // The exception's text is made of status and reason; the message "x" is not in it.
  EXPECT_STREQ(Lampwick::LightServer::ResponseException(Response::BadRequest("x")).what(), "400 Bad Request");
  std::ostringstream debug;
  debug << Response::NoContent();
  EXPECT_EQ(debug.str(), "Response { Status = 204, Reason = No Content, Body = , WasAlreadySent = False }");
}

}  // namespace
