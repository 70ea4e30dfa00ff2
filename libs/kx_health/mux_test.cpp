/*
 * Checks path matching, method choice and middleware order by passing requests straight to
 * ServeHTTP, with no network. Handlers made by tag() write the route's name, pattern and captured
 * key into headers, so the response tells which route ran. A table of cases runs against one fixed
 * set of routes, and separate tests cover the Allow header, middleware nesting and replacing a
 * route.
 */
#include "libs/kx_health/mux.h"

#include <gtest/gtest.h>

namespace kx_health {
namespace {

// Each route answers with its pattern and its captured "key" parameter.
async::Handler tag(const std::string& name) {
  // The name is captured by value because the handler outlives the string passed to tag().
  return [name](async::Request& req, async::Response& res) {
    res.headers.Set("X-Route", name);
    res.headers.Set("X-Pattern", req.RoutePattern());
    res.headers.Set("X-Key", std::string(req.PathParam("key")));
  };
}

async::Response serve(const Mux& mux, std::string method, const std::string& path) {
  async::Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  async::Response res;
  mux.ServeHTTP(req, res);
  return res;
}

struct MatchCase {
  const char* name;
  const char* method;
  const char* path;
  int status;
  const char* route;  // X-Route of the answer, "" when none
  // Expected X-Key, "" when nothing was captured or no tagged handler ran.
  const char* key;
};

class MuxMatchTest : public ::testing::TestWithParam<MatchCase> {
 protected:
  void SetUp() override {
    mux_.Handle("GET", "/orvel/3/specification/{key}", tag("spec-get"));
    mux_.Handle("POST", "/orvel/3/specification/{key}", tag("spec-post"));
    // Registered after the GET placeholder route, so a win for "list" shows that the literal
    // decides and not the order.
    mux_.Handle("GET", "/orvel/3/specification/list", tag("spec-list"));
    mux_.Handle("GET", "/livez", tag("live"));
    mux_.Handle("GET", "/", tag("root"));
    mux_.Handle(std::string(MethodAny), "/metrics", tag("metrics"));
  }
  Mux mux_;
};

TEST_P(MuxMatchTest, Routes) {
  const auto& c = GetParam();
  auto res = serve(mux_, c.method, c.path);
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.headers.Get("X-Route"), c.route);
  EXPECT_EQ(res.headers.Get("X-Key"), c.key);
}

// In "a%2541b" the escape %25 becomes "%" and the "41b" after it is copied, giving "a%41b"; a
// second decoding would give "aAb". "..%2F..%2Fetc" becomes one segment that holds slashes, which
// a placeholder refuses. "//livez" has two segments where "/livez" has one. The first field
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MuxMatchTest,
    ::testing::Values(
        MatchCase{"Literal", "GET", "/livez", 200, "live", ""},
        MatchCase{"Root", "GET", "/", 200, "root", ""},
        MatchCase{"Placeholder", "GET", "/orvel/3/specification/measurements", 200, "spec-get",
                  "measurements"},
        MatchCase{"LiteralBeatsPlaceholder", "GET", "/orvel/3/specification/list", 200, "spec-list",
                  ""},
        MatchCase{"PlaceholderIsDecodedOnce", "POST", "/orvel/3/specification/a%2541b", 200,
                  "spec-post", "a%41b"},
        MatchCase{"EncodedLiteralMatches", "GET", "/live%7A", 200, "live", ""},
        MatchCase{"EncodedSlashDoesNotMatchPlaceholder", "GET",
                  "/orvel/3/specification/..%2F..%2Fetc", 404, "", ""},
        MatchCase{"PlaceholderNeedsASegment", "GET", "/orvel/3/specification/", 404, "", ""},
        MatchCase{"PlaceholderIsOneSegment", "GET", "/orvel/3/specification/a/b", 404, "", ""},
        MatchCase{"TrailingSlashIsAnotherPath", "GET", "/livez/", 404, "", ""},
        MatchCase{"DoubleSlash", "GET", "//livez", 404, "", ""},
        MatchCase{"UnknownPath", "GET", "/nope", 404, "", ""},
        MatchCase{"KnownPathOtherMethod", "DELETE", "/orvel/3/specification/x", 405, "", ""},
        MatchCase{"MethodsAreCaseSensitive", "get", "/livez", 405, "", ""},
        MatchCase{"MalformedEscape", "GET", "/orvel/3/specification/%zz", 400, "", ""},
        MatchCase{"TruncatedEscape", "GET", "/livez%7", 400, "", ""},
        MatchCase{"AnyMethod", "PATCH", "/metrics", 200, "metrics", ""},
        MatchCase{"NotAnOriginFormTarget", "GET", "*", 404, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MuxTest, MethodNotAllowedListsTheAllowedMethods) {
  Mux mux;
  // POST is registered first so that the expected "GET, POST" proves the sorting.
  mux.Handle("POST", "/x", tag("p"));
  mux.Handle("GET", "/x", tag("g"));
  auto res = serve(mux, "PUT", "/x");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.Get("Allow"), "GET, POST");
}

TEST(MuxTest, MiddlewareOrderAndMatchedPattern) {
  Mux mux;
  std::vector<std::string> trace;
  // Records one line before and one after the next handler, so the trace shows nesting as well as
  // order. The trace is held by reference, the name by value.
  auto mark = [&trace](const std::string& name) -> async::Middleware {
    return [&trace, name](const async::Handler& next) -> async::Handler {
      return [&trace, name, next](async::Request& req, async::Response& res) {
        trace.push_back(name + ":" + req.RoutePattern());
        next(req, res);
        trace.push_back(name + ":status=" + std::to_string(res.status));
      };
    };
  };
  mux.Use(mark("router"));
  auto group = mux.Group();
  group.Use(mark("group"));
  group.With(mark("route"))
      .Handle("GET", "/items/{key}",
              [](async::Request&, async::Response& res) { res.status = 202; });
  group.Handle("GET", "/plain", [](async::Request&, async::Response&) {});
  serve(mux, "GET", "/items/7");
  // "router:" carries no pattern because that middleware runs before route() calls SetRoute; the
  // group and route middlewares are wrapped around the stored handler and run after it.
  EXPECT_EQ(trace, (std::vector<std::string>{"router:", "group:/items/{key}", "route:/items/{key}",
                                             "route:status=202", "group:status=202",
                                             "router:status=202"}));
  trace.clear();
  serve(mux, "GET", "/plain");  // the route-only middleware is not on other routes
  // The handler sets nothing, so 200 is the status that a new Response starts with.
  EXPECT_EQ(trace, (std::vector<std::string>{"router:", "group:/plain", "group:status=200",
                                             "router:status=200"}));
  trace.clear();
  auto res = serve(mux, "GET", "/missing");  // router middlewares see unmatched requests
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"router:", "router:status=404"}));
}

TEST(MuxTest, ReRegisteringReplacesTheRoute) {
  Mux mux;
  mux.Handle("GET", "/x", tag("old"));
  mux.Handle("GET", "x", tag("new"));  // a leading "/" is added
  // Both registrations reach the same entry "/x", where the second GET handler overwrites the
  // first.
  EXPECT_EQ(serve(mux, "GET", "/x").headers.Get("X-Route"), "new");
}

}  // namespace
}  // namespace kx_health
