/*
 * Dispatches requests by path and method over a table filled at registration. Each handler is
 * wrapped in its scope's middlewares and stored under its pattern, which is split into segments
 * once. A request enters through entry_, passes the router-wide middlewares and reaches route(),
 * which decodes the path, picks the best pattern, then the method, and calls the stored handler.
 */
#include "libs/kx_health/mux.h"

#include <algorithm>
#include <optional>

namespace kx_health {

namespace {

struct Segment {
  bool param = false;
  std::string text;  // literal text, or the placeholder's name
};

// The result has at least one element: "/" gives one empty segment, and "/livez/" gives "livez"
// and "", which is why a trailing slash makes a different path. The views point into the caller's
// string.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // callers guarantee the leading "/"
  for (;;) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one segment; nullopt for a malformed escape.
std::optional<std::string> decodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits have to lie inside the segment: for "livez%7" i is 5 and the size is 7, so 7 >=
    // 7 refuses it.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // %7A gives 7 * 16 + 10 = 122, the letter z. Skipping the digits afterwards means a decoded
    // "%" is not read as a new escape.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void defaultNotFound(async::Request&, async::Response& response) {
  response.Write(async::StatusNotFound, "404 page not found\n", "text/plain; charset=utf-8");
}

void defaultMethodNotAllowed(async::Request&, async::Response& response) {
  response.Write(async::StatusMethodNotAllowed, "405 method not allowed\n",
                 "text/plain; charset=utf-8");
}

}  // namespace

struct Mux::Table {
  struct Entry {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, async::Handler>> methods;
    async::Handler any;  // MethodAny
  };
  // One entry per pattern text, in order of registration; "/{a}" and "/{b}" are two entries.
  std::vector<Entry> entries;
  async::Handler notFound = defaultNotFound;
  async::Handler methodNotAllowed = defaultMethodNotAllowed;
};

Routes& Routes::Use(async::Middleware middleware) {
  chain_.push_back(std::move(middleware));
  return *this;
}

Routes Routes::With(async::Middleware middleware) const {
  Routes copy = *this;
  copy.chain_.push_back(std::move(middleware));
  return copy;
}

void Routes::Handle(std::string_view method, std::string_view pattern, async::Handler handler) {
  mux_->addRoute(method, pattern, async::Chain(chain_, std::move(handler)));
}

Mux::Mux() : table_(std::make_unique<Table>()) {
  entry_ = [this](async::Request& request, async::Response& response) { route(request, response); };
}

Mux::~Mux() = default;

void Mux::Use(async::Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
  // Rebuilt from the full list, since wrapping the old entry_ would put the newest middleware
  // outermost instead of innermost.
  entry_ = async::Chain(middlewares_, [this](async::Request& request, async::Response& response) {
    route(request, response);
  });
}

void Mux::NotFound(async::Handler handler) { table_->notFound = std::move(handler); }
void Mux::MethodNotAllowed(async::Handler handler) {
  table_->methodNotAllowed = std::move(handler);
}

void Mux::addRoute(std::string_view method, std::string_view pattern, async::Handler handler) {
  std::string full(pattern);
  if (full.empty() || full.front() != '/') full.insert(full.begin(), '/');
  auto it = std::find_if(table_->entries.begin(), table_->entries.end(),
                         [&](const Table::Entry& e) { return e.pattern == full; });
  if (it == table_->entries.end()) {
    Table::Entry entry;
    entry.pattern = full;
    for (std::string_view seg : splitPath(full)) {
      Segment s;
      // The braces have to enclose the whole segment: "{key}" stores the name "key", while
      // "a{key}" stays literal text.
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        s.param = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
      } else {
        s.text = std::string(seg);
      }
      entry.segments.push_back(std::move(s));
    }
    table_->entries.push_back(std::move(entry));
    it = std::prev(table_->entries.end());
  }
  // Kept apart from the named methods so that route() can try it last, whatever the order of
  // registration.
  if (method == MethodAny) {
    it->any = std::move(handler);
    return;
  }
  for (auto& [m, h] : it->methods) {
    if (m == method) {
      h = std::move(handler);
      return;
    }
  }
  it->methods.emplace_back(std::string(method), std::move(handler));
}

void Mux::ServeHTTP(async::Request& request, async::Response& response) const {
  entry_(request, response);
}

async::Handler Mux::AsHandler() const {
  // Reads entry_ at the time of the call, so a Use() made after this handler was taken still
  // counts.
  return [this](async::Request& request, async::Response& response) { entry_(request, response); };
}

void Mux::route(async::Request& request, async::Response& response) const {
  // splitPath drops the first character unchecked, so an empty path or a target such as "*" has to
  // leave here.
  if (request.path.empty() || request.path.front() != '/') {
    table_->notFound(request, response);
    return;
  }
  std::vector<std::string> segments;
  // Splitting comes before decoding, so an encoded slash stays inside its segment and cannot
  // change the segment count.
  for (std::string_view raw : splitPath(request.path)) {
    auto decoded = decodeSegment(raw);
    if (!decoded) {
      response.Write(async::StatusBadRequest, "400 bad request: malformed path\n",
                     "text/plain; charset=utf-8");
      return;
    }
    segments.push_back(std::move(*decoded));
  }

  const Table::Entry* best = nullptr;
  for (const auto& entry : table_->entries) {
    if (entry.segments.size() != segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const Segment& seg = entry.segments[i];
      if (seg.param) {
        match = !segments[i].empty() && segments[i].find('/') == std::string::npos;
      } else {
        match = seg.text == segments[i];
      }
    }
    if (!match) continue;
    if (best == nullptr) {
      best = &entry;
      continue;
    }
    // Literal segments win at the first segment where the two differ.
    for (size_t i = 0; i < segments.size(); ++i) {
      // For /a/b, "/a/{x}" beats "/{y}/b" because segment 0 decides and the later ones are not
      // compared. Between patterns of the same shape, the one registered earlier stays.
      if (entry.segments[i].param != best->segments[i].param) {
        if (!entry.segments[i].param) best = &entry;
        break;
      }
    }
  }
  if (best == nullptr) {
    table_->notFound(request, response);
    return;
  }

  const async::Handler* handler = nullptr;
  // The method is looked up in the chosen pattern alone; a less specific pattern that has it is
  // not tried.
  for (const auto& [m, h] : best->methods) {
    if (m == request.method) {
      handler = &h;
      break;
    }
  }
  if (handler == nullptr && best->any) handler = &best->any;
  if (handler == nullptr) {
    std::vector<std::string> allowed;
    allowed.reserve(best->methods.size());
    for (const auto& [m, h] : best->methods) allowed.push_back(m);
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    table_->methodNotAllowed(request, response);
    // Set after the handler has run, so a replacement handler need not supply the header itself.
    response.headers.Set("Allow", allow);
    return;
  }

  std::vector<std::pair<std::string, std::string>> params;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].param)
      params.emplace_back(best->segments[i].text, std::move(segments[i]));
  }
  // The pattern and captures have to be in the request before the call, since scope middlewares
  // and the handler read them.
  request.SetRoute(best->pattern, std::move(params));
  (*handler)(request, response);
}

}  // namespace kx_health
