/*
 * Exercises the router mostly by calling ServeHTTP directly, without a socket, and once through a
 * real server on a local port. The first tests flip named conditions and watch the readiness and
 * information pages follow. The later ones cover path and name handling, the validation of route
 * groups, the order in which middlewares run, and what a request without conditions yields. Most
 * tests build a router of their own, so no condition or route carries over from one to the next.
 */
#include "libs/kx_health/router.h"

#include <future>

#include <gtest/gtest.h>

#include "libs/async/server.h"
#include "libs/async/testing/raw_http_client.h"

namespace kx_health {
namespace {

async::Response serve(Router& router, std::string method, const std::string& path) {
  async::Request req;
  req.method = std::move(method);
  req.path = path;
  // Both path fields are set by hand, since no HTTP parser runs here to split a request line.
  req.target = path;
  async::Response res;
  router.ServeHTTP(req, res);
  return res;
}

std::shared_ptr<Router> newRouter() {
  auto router = NewRouter("tmx_orvel");
  // EXPECT and not ASSERT, because GoogleTest allows ASSERT only in functions that return void.
  EXPECT_TRUE(router.has_value());
  return *router;
}

TEST(RouterTest, HealthEndpointsFollowTheConditions) {
  auto router = newRouter();
  // A new condition starts as not ready, so the very first readiness request below already expects
  // 500.
  auto service = router->NewReadinessCondition("service");

  auto ready = serve(*router, "GET", "/readyz");
  EXPECT_EQ(ready.status, 500);
  EXPECT_EQ(ready.body, "");
  EXPECT_FALSE(ready.headers.Has("Content-Type"));

  // Liveness answers 200 while the service is not ready: conditions affect readiness alone.
  auto live = serve(*router, "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "");
  EXPECT_FALSE(live.headers.Has("Content-Type"));

  auto info = serve(*router, "GET", "/infoz");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(info.body, R"({"service_name":"tmx_orvel","readiness_conditions":{"service":false}})");

  service->SetConditionState(true);
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200);
  EXPECT_EQ(serve(*router, "GET", "/infoz").body,
            R"({"service_name":"tmx_orvel","readiness_conditions":{"service":true}})");

  // A second condition that is not ready makes the service not ready again;
  // the information page lists the names in byte order.
  auto amqp = router->NewReadinessCondition("amqp");
  // One false condition among several is enough: "service" is still true here and only "amqp" is
  // false.
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 500);
  EXPECT_EQ(serve(*router, "GET", "/infoz").body,
            R"({"service_name":"tmx_orvel","readiness_conditions":{"amqp":false,"service":true}})");
  amqp->SetConditionState(true);
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200);
  service->SetConditionState(false);  // the stop signal
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 500);
}

// With no condition there is nothing that could be unready, so an empty set answers 200.
TEST(RouterTest, NoConditionsMeansReady) {
  auto router = newRouter();
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200);
  EXPECT_EQ(serve(*router, "GET", "/infoz").body,
            R"({"service_name":"tmx_orvel","readiness_conditions":{}})");
}

TEST(RouterTest, InfoFieldsFollowTheFixedOnesAndAreReadPerRequest) {
  auto router = newRouter();
  int calls = 0;
  // The provider counts its own calls: the first request makes calls 1 and gives false, the second
  // makes it 2 and gives true. A value cached from the first request would fail the second check.
  router->AddInfoField("amqp", [&] { return nlohmann::ordered_json{{"connected", ++calls > 1}}; });
  // "a" is added after "amqp" and expected after it, which shows that fields keep the order of
  // adding, unlike the sorted condition names.
  router->AddInfoField("a", [] { return nlohmann::ordered_json("x"); });
  EXPECT_EQ(
      serve(*router, "GET", "/infoz").body,
      R"({"service_name":"tmx_orvel","readiness_conditions":{},"amqp":{"connected":false},"a":"x"})");
  EXPECT_EQ(
      serve(*router, "GET", "/infoz").body,
      R"({"service_name":"tmx_orvel","readiness_conditions":{},"amqp":{"connected":true},"a":"x"})");
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200) << "fields do not change readiness";
}

TEST(RouterTest, ANewConditionOfTheSameNameReplacesTheOld) {
  auto router = newRouter();
  auto first = router->NewReadinessCondition("service");
  auto second = router->NewReadinessCondition("service");
  second->SetConditionState(true);
  EXPECT_FALSE(first->GetConditionState());
  // The first condition is still false, so a 200 here proves that it no longer counts.
  EXPECT_EQ(serve(*router, "GET", "/readyz").status, 200);
}

TEST(RouterTest, HealthEndpointsAnswerGetOnly) {
  auto router = newRouter();
  EXPECT_EQ(serve(*router, "POST", "/readyz").status, 405);
  // HEAD is not served by the GET route. A known path with another method gives 405, an unknown
  // path 404.
  EXPECT_EQ(serve(*router, "HEAD", "/livez").status, 405);
  EXPECT_EQ(serve(*router, "GET", "/nothing").status, 404);
}

TEST(RouterTest, AServiceNameThatCannotBeEncodedGives500) {
  // The byte 0xff never occurs in valid UTF-8, so the name cannot be written as JSON. Creating the
  // router still succeeds; the failure appears only when the information page is requested.
  auto router = NewRouter(std::string("bad\xff", 4));
  ASSERT_TRUE(router.has_value());
  auto info = serve(**router, "GET", "/infoz");
  EXPECT_EQ(info.status, 500);
  EXPECT_EQ(info.body, "");
}

// `configured` goes into the config, `pattern` is the path that must answer, and `name` is the
// entry expected in routeNames().
struct PathCase {
  const char* configured;
  const char* pattern;
  const char* name;
};

class HealthPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(HealthPathTest, PatternGetsASlashNameStaysAsConfigured) {
  const auto& c = GetParam();
  // Only the liveness path varies; the other two stay fixed and distinct, so they cannot overwrite
  // the case being tested.
  auto router = NewRouterWithConfig("svc", {"infoz", c.configured, "readyz"});
  ASSERT_TRUE(router.has_value());
  EXPECT_EQ(serve(**router, "GET", c.pattern).status, 200);
  EXPECT_EQ((*router)->routeNames().at(TEST_RouteNameKey(c.pattern, "GET")), c.name);
}

// An empty name falls back to the name key.
INSTANTIATE_TEST_SUITE_P(Cases, HealthPathTest,
                         ::testing::Values(PathCase{"livez", "/livez", "livez"},
                                           PathCase{"/health/live", "/health/live", "/health/live"},
                                           PathCase{"", "/", "/-GET"}));

TEST(RouteGroupTest, ValidationErrors) {
  RouteGroup empty = NewRouteGroup();
  auto noRoutes = empty.Validate();
  ASSERT_FALSE(noRoutes);
  EXPECT_EQ(noRoutes.error().Text(), "route group validation error: no routes supplied");
  EXPECT_TRUE(noRoutes.error().Is(ErrRouteGroupValidation));

  // WithHandlerFunc without a function adds nothing.
  RouteGroup onlyNull = NewRouteGroup();
  onlyNull.WithHandlerFunc("/x", "GET", "x", nullptr);
  ASSERT_FALSE(onlyNull.Validate());
  EXPECT_EQ(onlyNull.Validate().error().Text(), "route group validation error: no routes supplied");

  RouteGroup noHandler = NewRouteGroup();
  // WithHandler stores the empty handler where WithHandlerFunc would drop it, so the group has a
  // route and fails with the other message.
  noHandler.WithHandler("/x", "GET", "x", nullptr);
  auto missing = noHandler.Validate();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "route group validation error: no handler or handlerFunc for route[/x - GET]");
  EXPECT_TRUE(missing.error().Is(ErrRouteGroupValidation));

  auto nil = Validate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "route group validation error: nil object");
  EXPECT_TRUE(nil.error().Is(ErrRouteGroupValidation));

  // A failed registration registers nothing.
  auto router = newRouter();
  RouteGroup bad = NewRouteGroup();
  // A good route beside a broken one: the 404 below shows that the good one was not added either.
  bad.WithHandlerFunc("/ok", "GET", "ok", [](async::Request&, async::Response&) {});
  bad.WithHandler("/broken", "GET", "broken", nullptr);
  ASSERT_FALSE(router->RegisterGroup(bad));
  EXPECT_EQ(serve(*router, "GET", "/ok").status, 404);
}

// Records the route name and the middleware order as the handler sees them.
TEST(RouteGroupTest, RegisteredRoutesCarryNamesAndRunTheirMiddlewares) {
  auto router = newRouter();
  std::vector<std::string> trace;
  // Makes a middleware that notes "<its name>:<route name>" before it calls the next one, so the
  // trace lists them in running order. A "-" would mean that the name middleware had not run yet.
  auto mark = [&trace](const std::string& name) -> async::Middleware {
    return [&trace, name](const async::Handler& next) -> async::Handler {
      // Takes `name` and `next` by value, because the returned handler runs long after these
      // enclosing calls have ended.
      return [&trace, name, next](async::Request& req, async::Response& res) {
        const std::any* routeName = req.Value(kRouteNameKey);
        trace.push_back(name + ":" +
                        (routeName ? std::any_cast<std::string>(*routeName) : std::string("-")));
        next(req, res);
      };
    };
  };
  auto endpoint = [&trace](async::Request& req, async::Response& res) {
    // Records the path parameter as well; a pattern without {key} leaves nothing after the colon.
    trace.push_back("handler:" + std::string(req.PathParam("key")));
    // Only the health group carries the readiness conditions.
    EXPECT_EQ(req.Value(kReadinessConditionsKey), nullptr);
    res.status = 204;
  };
  RouteGroup group = NewRouteGroup();
  group.WithMiddleware({mark("g1"), mark("g2")});
  group.WithHandlerFunc("/orvel/3/specification/{key}", "POST", "specifications", endpoint,
                        {mark("r1"), mark("r2")});
  // The empty name makes the key "/x-GET" serve as the route's name.
  group.WithHandlerFunc("/x", "GET", "", endpoint);
  ASSERT_TRUE(router->RegisterGroup(group));

  EXPECT_EQ(serve(*router, "POST", "/orvel/3/specification/counters").status, 204);
  // Group middlewares run before those of the route, each in the order given, and "counters" is
  // the part of the path that matched {key}.
  EXPECT_EQ(trace,
            (std::vector<std::string>{"g1:specifications", "g2:specifications", "r1:specifications",
                                      "r2:specifications", "handler:counters"}));
  trace.clear();
  serve(*router, "GET", "/x");
  // No r1 or r2 here: the middlewares of the first route must not leak into the second one of the
  // same group.
  EXPECT_EQ(trace, (std::vector<std::string>{"g1:/x-GET", "g2:/x-GET", "handler:"}));
  EXPECT_EQ(router->routeNames().at("/x-GET"), "/x-GET");
  EXPECT_EQ(router->routeNames().at("/orvel/3/specification/{key}-POST"), "specifications");
  // Names of the health routes, stored when the router was created, stay beside those of a group
  // added later.
  EXPECT_EQ(router->routeNames().at("/livez-GET"), "livez");
}

TEST(ConditionTest, ConditionsFromARequestWithoutThemAreEmpty) {
  async::Request req;
  EXPECT_TRUE(GetReadinessConditionsFromCtx(req).conditions.empty());
  // A value of another type under the right key is treated like a missing one and must not throw.
  req.SetValue(kReadinessConditionsKey, std::string("wrong type"));
  EXPECT_TRUE(GetReadinessConditionsFromCtx(req).conditions.empty());
  // A key of the same name from another component is a different key.
  req.SetValue(async::ContextKey{"other", "readinessConditions"}, 42);
  EXPECT_TRUE(GetReadinessConditionsFromCtx(req).conditions.empty());

  ReadinessConditions withNull;
  // A null entry is skipped: it neither blocks readiness nor appears in the state.
  withNull.conditions["gone"] = nullptr;
  EXPECT_TRUE(withNull.AllReady());
  EXPECT_TRUE(withNull.getState().empty());
}

// The health endpoints through a real socket and the server runner.
TEST(RouterServerTest, HealthEndpointsOverHttp) {
  auto router = newRouter();
  auto service = router->NewReadinessCondition("service");
  base::StopScope scope;
  std::promise<int> port;
  async::ServerOptions options;
  // Port 0 lets the system pick a free port. The callback passes the chosen number through the
  // promise, and get() below blocks until the server is listening, so the client cannot connect
  // too early.
  options.onListening = [&port](int p) { port.set_value(p); };
  auto started = async::StartServerWithOptions(scope, "", 0, router->AsHandler(), options);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto shutdown = std::move(*started);
  const int p = port.get_future().get();

  async::testing::RawClient client(p);
  // Four requests go out before any answer is read, so the answers must come back in the same
  // order, including those after the 500 and the 405.
  client.Send(
      "GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /infoz HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /readyz HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"
      "GET /livez HTTP/1.1\r\nHost: t\r\n\r\n");
  auto ready = client.Read();
  auto info = client.Read();
  auto post = client.Read();
  auto live = client.Read();
  // Stops the test here if an answer is missing, before the checks below dereference it.
  ASSERT_TRUE(ready && info && post && live);
  EXPECT_EQ(ready->status, 500);
  EXPECT_EQ(ready->Header("Content-Length"), "0");
  EXPECT_FALSE(ready->Header("Content-Type").has_value());
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->Header("Content-Type"), "application/json");
  EXPECT_EQ(info->body, R"({"service_name":"tmx_orvel","readiness_conditions":{"service":false}})");
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "");

  service->SetConditionState(true);
  // Uses the same client again, so the connection has to survive the earlier error answers.
  client.Send("GET /readyz HTTP/1.1\r\nHost: t\r\n\r\nGET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  auto readyNow = client.Read();
  auto missing = client.Read();
  ASSERT_TRUE(readyNow && missing);
  EXPECT_EQ(readyNow->status, 200);
  EXPECT_EQ(missing->status, 404);

  shutdown();
  scope.Wait();
}

}  // namespace
}  // namespace kx_health
