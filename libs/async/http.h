// The HTTP request, response, handler and middleware types that the server
// runner (server.h) serves and the routers (libs/kx_health) dispatch.
//
// They are plain values, free of any HTTP library: a handler reads the
// Request (whole body already in memory, bounded by the server's body limit)
// and fills in the Response, which the server sends after the handler
// returns. A middleware wraps a handler; because the response is only a
// record, a middleware sees the final status after calling `next`.
//
// Thread-safety: one Request/Response pair belongs to the one thread that runs
// its handler. Handlers themselves must be safe to call concurrently (the
// server runs requests in parallel).
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace async {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Appends one field (a repeated name keeps both values).
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Case-insensitive ASCII comparison used for header names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Key of a request-scoped value. `scope` names the component that owns the
// key, so that two components' keys never collide even with equal names.
// Both views must refer to text with static lifetime (string literals).
struct ContextKey {
  std::string_view scope;
  std::string_view name;
  bool operator==(const ContextKey&) const = default;
};

class Request {
 public:
  std::string method;  // as received, e.g. "GET"
  std::string target;  // request target as received: path plus "?query" if any
  std::string path;    // the target's path part, still percent-encoded
  std::string query;   // the part after "?", without it; "" when none
  Headers headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  // Requested when the server shuts down. A handler that blocks (queue puts,
  // sends) waits on this token; a handler whose wait ends because of it
  // answers 503 (StatusServiceUnavailable).
  std::stop_token stop;

  // Request-scoped values, set by middlewares for the handlers after them.
  void SetValue(ContextKey key, std::any value);
  // The value stored under `key`, or nullptr.
  const std::any* Value(ContextKey key) const;

  // Routing state, filled in by a router after it matched a route.
  // The pattern as it was registered ("/orvel/3/specification/{key}"); empty
  // before matching or when no route matched.
  const std::string& RoutePattern() const { return routePattern_; }
  // The percent-decoded value of a "{name}" placeholder, or "" when absent.
  std::string_view PathParam(std::string_view name) const;
  bool HasRoute() const { return !routePattern_.empty(); }
  void SetRoute(std::string pattern, std::vector<std::pair<std::string, std::string>> params);

 private:
  std::vector<std::pair<ContextKey, std::any>> values_;
  std::string routePattern_;
  std::vector<std::pair<std::string, std::string>> params_;
};

class Response {
 public:
  int status = 200;  // sent as is; 200 when the handler never sets one
  Headers headers;
  std::string body;

  // Convenience: status plus body (and a content type when given).
  void Write(int statusCode, std::string bodyText = {}, std::string_view contentType = {});
};

inline constexpr int StatusOK = 200;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusPayloadTooLarge = 413;
inline constexpr int StatusHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusServiceUnavailable = 503;

// Serves one request. Must not throw (the server turns an escaping exception
// into a 500 and logs it, but handlers are expected to answer errors
// themselves).
using Handler = std::function<void(Request&, Response&)>;
// Takes the next handler and returns a handler that wraps it.
using Middleware = std::function<Handler(Handler next)>;

// Applies `middlewares` so that the first one runs first (outermost).
Handler Chain(const std::vector<Middleware>& middlewares, Handler endpoint);

}  // namespace async
