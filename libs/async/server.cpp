// The HTTP server runner. All of the Beast/Asio glue lives in this one
// translation unit.
//
// Threads: I/O threads run the Asio loop and each complete request's handler
// right on the connection's strand, so a request costs no thread hand-over.
// Because handlers may block (a full queue, a send), the serving task watches
// the I/O threads: when every one of them has been inside the same handler
// for a whole check period, it starts one more I/O thread (up to a limit), so
// one blocked handler never stalls the other connections for long. Requests
// that may wait on a slow peer do not count on that: they run on a bounded
// worker pool, and their answer is written from the connection's strand when
// the pool is done with them. A connection reads one request at a time, so
// pipelined requests are answered in order.
#include "libs/async/server.h"

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "libs/base/mutex.h"
#include "libs/logging/logging.h"

namespace async {

const base::Error ErrServerClosed = base::Error::New("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One per I/O thread: the number of the handler it is running, 0 when none.
struct ThreadSlot {
  std::atomic<uint64_t> running{0};
  uint64_t seenAtLastCheck = 0;  // monitor only
};

thread_local ThreadSlot* currentSlot = nullptr;

// "Tue, 15 Dec 2026 02:55:30 GMT", cached per second and thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool safeHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The non-empty elements of every field `name`, comma lists split.
template <typename Fields>
std::vector<std::string_view> listElements(const Fields& fields, http::field name) {
  std::vector<std::string_view> out;
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    std::string_view value = it->value();
    for (size_t start = 0; start <= value.size();) {
      size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      auto element = trimOws(value.substr(start, comma - start));
      if (!element.empty()) out.push_back(element);
      start = comma + 1;
    }
  }
  return out;
}

// True when the header leaves the body's end in doubt: a transfer coding
// other than "chunked" alone, Transfer-Encoding beside Content-Length, or
// Content-Length values that differ. Such a request could be read in two
// ways (one of them hiding a second request), so it is refused.
template <typename Fields>
bool ambiguousFraming(const Fields& fields) {
  const auto codings = listElements(fields, http::field::transfer_encoding);
  const auto lengths = listElements(fields, http::field::content_length);
  const bool hasCoding = fields.find(http::field::transfer_encoding) != fields.end();
  if (hasCoding) {
    return codings.size() != 1 || !beast::iequals(codings.front(), "chunked") || !lengths.empty() ||
           fields.find(http::field::content_length) != fields.end();
  }
  for (const auto& length : lengths) {
    if (length != lengths.front()) return true;
  }
  return false;
}

class Session;

// State shared by the serving task, the connections and the shutdown
// operation. Member order matters: the I/O context is destroyed before the
// registry its pending connections unregister from.
class Core {
 public:
  Core(std::string address, std::string host, int port, Handler handler, ServerOptions options)
      : address_(std::move(address)),
        host_(std::move(host)),
        port_(port),
        handler_(std::move(handler)),
        options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()),
        ioc_(std::max(2, options_.maxThreads)),  // a hint above 1: threads come and go
        work_(net::make_work_guard(ioc_)),
        acceptor_(net::make_strand(ioc_)),
        retryTimer_(acceptor_.get_executor()) {
    if (options_.blocking) {
      WorkerPoolOptions poolOptions = options_.blockingPool;
      if (poolOptions.clock == nullptr) poolOptions.clock = &clock_;
      pool_.emplace(poolOptions);
    }
  }

  base::Status listen();
  void Serve();
  void Shutdown();

  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  // Runs `handler` on the calling I/O thread, visible to the monitor.
  void runHandler(Request& request, Response& response);
  // The pool when `request` is to run there, else null.
  WorkerPool* poolFor(const Request& request) {
    return pool_ && options_.blocking(request) ? &*pool_ : nullptr;
  }
  std::stop_token requestToken() const { return requestStop_.get_token(); }
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }

  // Registry of live connections, for the shutdown.
  bool add(Session* s, std::weak_ptr<Session> w) EXCLUDES(mu_);
  void remove(Session* s) EXCLUDES(mu_);

 private:
  void doAccept();
  template <typename F>
  void forEachSession(F f);

  const std::string address_;
  const std::string host_;
  const int port_;
  const Handler handler_;
  const ServerOptions options_;
  base::Clock& clock_;

  base::Mutex mu_;
  base::CondVar cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  bool shutdownCalled_ GUARDED_BY(mu_) = false;
  std::atomic<bool> shuttingDown_{false};
  std::stop_source requestStop_;

  // I/O threads and the monitor that adds one when all are held by handlers.
  void startIoThread() REQUIRES(threadsMu_);
  void monitorLoop() EXCLUDES(threadsMu_);
  base::Mutex threadsMu_;
  base::CondVar threadsCv_;
  std::vector<std::unique_ptr<ThreadSlot>> slots_ GUARDED_BY(threadsMu_);
  std::vector<std::jthread> ioThreads_ GUARDED_BY(threadsMu_);
  int liveIoThreads_ GUARDED_BY(threadsMu_) = 0;
  bool monitorStop_ GUARDED_BY(threadsMu_) = false;
  std::atomic<bool> monitorIdle_{false};
  std::atomic<int> inHandler_{0};
  std::atomic<uint64_t> handlerSeq_{0};

  std::optional<WorkerPool> pool_;  // requests that may wait on a slow peer
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  net::steady_timer retryTimer_;
};

// One connection: read a request, run its handler, write the answer,
// repeat while keep-alive holds. Every member is touched only on the
// connection's strand; ForceClose may also shut the socket down from the
// shutdown thread, under fdMu_.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core* core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~Session() { core_->remove(this); }

  void Start() { doRead(); }

  // Shutdown: closes a connection that is not working on a request.
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }
  // Shutdown limit passed: cut the connection even while its handler runs.
  void ForceClose() {
    {
      // Only while its handler runs does the connection hold its strand, so
      // nothing else can close (and free) the descriptor meanwhile.
      base::MutexLock lock(fdMu_);
      if (handlerRunning_.load() && stream_.socket().is_open()) {
        ::shutdown(stream_.socket().native_handle(), SHUT_RDWR);
      }
    }
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

 private:
  void doRead() {
    if (core_->shuttingDown()) return close();
    // A new connection's first request has the header deadline from the
    // start; so has a pipelined request that is already here.
    if (firstRequest_ || buffer_.size() > 0) {
      firstRequest_ = false;
      return readHeader();
    }
    // Between keep-alive requests: the idle deadline until the first bytes,
    // then the header deadline.
    stream_.expires_after(core_->options().idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->close();
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->options().maxHeaderBytes));
    parser_->body_limit(core_->options().maxBodyBytes);
    stream_.expires_after(core_->options().headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    busy_ = true;
    const auto& req = parser_->get();
    if (ambiguousFraming(req)) {
      version_ = req.version();
      return writeError(StatusBadRequest, "400 Bad Request");
    }
    if (parser_->is_done()) return dispatch();
    auto expect = req[http::field::expect];
    if (req.version() >= 11 && beast::iequals(expect, "100-continue")) {
      continue_.emplace(http::status::continue_, req.version());
      stream_.expires_after(core_->options().writeTimeout);
      http::async_write(stream_, *continue_,
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(core_->options().bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->dispatch();
                     });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return writeError(StatusHeaderFieldsTooLarge, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) {
      return writeError(StatusPayloadTooLarge, "413 Request Entity Too Large");
    }
    if (ec == beast::error::timeout) {
      return close();  // the stream has already closed the socket
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
      return close();  // the peer went away or the socket failed
    }
    if (ec == http::error::bad_version) {
      return writeError(505, "505 HTTP Version Not Supported");
    }
    writeError(StatusBadRequest, "400 Bad Request");  // any other malformed message
  }

  void dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    if (core_->shuttingDown()) {
      keepAlive_ = false;
      Response res;
      res.Write(StatusServiceUnavailable, "503 Service Unavailable\n", "text/plain; charset=utf-8");
      return writeResponse(std::move(res));
    }

    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    const size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    for (const auto& field : msg) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(msg.body());
    request.remoteAddr = remote_;
    request.stop = core_->requestToken();

    if (WorkerPool* pool = core_->poolFor(request))
      return dispatchToPool(*pool, std::move(request));
    Response response;
    {
      handlerRunning_.store(true);
      struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag.store(false); }
      } running{handlerRunning_};
      invoke(request, response, [this](Request& rq, Response& rs) { core_->runHandler(rq, rs); });
    }
    writeResponse(std::move(response));
  }

  // Runs the request on the pool and writes its answer from the strand; a
  // full pool gets 503 with Retry-After at once.
  void dispatchToPool(WorkerPool& pool, Request request) {
    auto shared = std::make_shared<Request>(std::move(request));
    std::function<void()> job = [self = shared_from_this(), shared] {
      Response response;
      invoke(*shared, response, self->core_->handler());
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->writeResponse(std::move(response));
      });
    };
    if (pool.TrySubmit(job)) return;
    logging::WithField("endpoint", shared->path)
        .Warning("HTTP request refused: too many requests waiting");
    Response busy;
    if (core_->options().busyResponse) {
      core_->options().busyResponse(*shared, busy);
    } else {
      busy.Write(StatusServiceUnavailable, "503 Service Unavailable\n",
                 "text/plain; charset=utf-8");
    }
    busy.status = StatusServiceUnavailable;
    busy.headers.Set("Retry-After", std::to_string(core_->options().retryAfter.count()));
    writeResponse(std::move(busy));
  }

  // Runs `run`; an escaping exception becomes a 500.
  template <typename F>
  static void invoke(Request& request, Response& response, const F& run) {
    try {
      run(request, response);
    } catch (const std::exception& e) {
      logging::WithField("endpoint", request.path)
          .WithField("error", std::string(e.what()))
          .Error("HTTP handler failed with an exception");
      response = Response();
      response.status = StatusInternalServerError;
    } catch (...) {
      logging::WithField("endpoint", request.path).Error("HTTP handler failed with an exception");
      response = Response();
      response.status = StatusInternalServerError;
    }
  }

  void writeError(int status, std::string_view text) {
    busy_ = true;
    keepAlive_ = false;
    head_ = false;
    if (version_ == 0) version_ = 11;
    Response res;
    res.Write(status, std::string(text) + "\n", "text/plain; charset=utf-8");
    writeResponse(std::move(res));
  }

  void writeResponse(Response response) {
    int status = response.status;
    if (status < 100 || status > 999) status = StatusInternalServerError;
    res_ = {};
    res_.version(version_ == 10 ? 10 : 11);
    res_.result(static_cast<unsigned>(status));
    for (auto& [name, value] : response.headers.entries()) {
      if (name.empty() || !safeHeaderText(name) || !safeHeaderText(value)) {
        logging::WithField("header", name)
            .Warning("HTTP response header dropped: it contains a line break");
        continue;
      }
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) {
        continue;  // framing is ours
      }
      res_.insert(name, value);
    }
    res_.set(http::field::date, httpDate());
    if (statusHasNoBody(status)) {
      response.body.clear();
    } else {
      res_.content_length(response.body.size());
      if (!head_) res_.body() = std::move(response.body);
    }
    const bool keep = keepAlive_ && !core_->shuttingDown();
    res_.keep_alive(keep);
    stream_.expires_after(core_->options().writeTimeout);
    http::async_write(stream_, res_,
                      [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                        self->busy_ = false;
                        self->res_ = {};
                        if (ec) return self->close();
                        if (!keep) {
                          if (self->core_->shuttingDown()) return self->close();
                          return self->lingeringClose();
                        }
                        self->doRead();
                      });
  }

  // Half-closes and reads what the peer still sends for a short while, so
  // that an error answer is not lost to a reset.
  void lingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    base::MutexLock lock(fdMu_);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Core* core_;
  base::Mutex fdMu_;  // close() against ForceClose()
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  http::response<http::string_body> res_;
  std::array<char, 4096> drain_{};
  std::string remote_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool busy_ = false;
  bool firstRequest_ = true;
  std::atomic<bool> handlerRunning_{false};
};

bool Core::add(Session* s, std::weak_ptr<Session> w) {
  base::MutexLock lock(mu_);
  if (shuttingDown()) return false;
  sessions_.emplace(s, std::move(w));
  return true;
}

void Core::remove(Session* s) {
  base::MutexLock lock(mu_);
  if (sessions_.erase(s) > 0 && sessions_.empty()) cv_.NotifyAll();
}

template <typename F>
void Core::forEachSession(F f) {
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu_);
    for (auto& [ptr, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) f(*s);
}

base::Status Core::listen() {
  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host_.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_));
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host_, std::to_string(port_),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return base::Fail(fmt::format("listen tcp {}: lookup {}: {}", address_, host_,
                                    ec ? ec.message() : "no address"));
    }
    endpoint = results.begin()->endpoint();
  }
  acceptor_.open(endpoint.protocol(), ec);
  if (ec && host_.empty()) {  // no IPv6 on this host: all IPv4 interfaces
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_));
    ec.clear();
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (ec) return base::Fail(fmt::format("listen tcp {}: socket: {}", address_, ec.message()));
  if (endpoint.protocol() == tcp::v6() && host_.empty()) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: bind: {}", address_, ec.message()));
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(fmt::format("listen tcp {}: listen: {}", address_, ec.message()));
  return {};
}

void Core::doAccept() {
  // Closures posted to the I/O context capture `this`: the serving task keeps
  // the Core alive until the context has run dry.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    Core* self = this;
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      logging::WithError(base::Error::New(ec.message())).Warning("http server accept failed");
      self->retryTimer_.expires_after(std::chrono::milliseconds(100));
      self->retryTimer_.async_wait([self](beast::error_code) {
        if (self->acceptor_.is_open()) self->doAccept();
      });
      return;
    }
    auto session = std::make_shared<Session>(self, std::move(socket));
    if (self->add(session.get(), session)) {
      session->Start();
    }
    self->doAccept();
  });
}

void Core::Serve() {
  if (options_.onListening) {
    beast::error_code ec;
    options_.onListening(acceptor_.local_endpoint(ec).port());
  }
  net::post(acceptor_.get_executor(), [this] { doAccept(); });

  {
    base::MutexLock lock(threadsMu_);
    for (int i = 0; i < std::max(1, options_.ioThreads); ++i) startIoThread();
  }
  monitorLoop();  // until every I/O thread has left the loop
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(threadsMu_);
    threads.swap(ioThreads_);
  }
  for (auto& t : threads) t.join();
  // Jobs still running have been asked to stop; their answers are posted to
  // the loop below.
  if (pool_) pool_->Close();

  // Connections still open after the loop ran dry (the shutdown limit
  // passed) are closed here.
  ioc_.restart();
  forEachSession([](Session& s) { s.ForceClose(); });
  ioc_.run();

  logging::WithError(ErrServerClosed).Info("http server stopped");
}

void Core::startIoThread() {
  slots_.push_back(std::make_unique<ThreadSlot>());
  ThreadSlot* slot = slots_.back().get();
  ++liveIoThreads_;
  ioThreads_.emplace_back([this, slot] {
    currentSlot = slot;
    ioc_.run();
    currentSlot = nullptr;
    base::MutexLock lock(threadsMu_);
    if (--liveIoThreads_ == 0) {
      monitorStop_ = true;
      threadsCv_.NotifyAll();
    }
  });
}

void Core::runHandler(Request& request, Response& response) {
  ThreadSlot* slot = currentSlot;
  if (inHandler_.fetch_add(1) == 0 && monitorIdle_.load()) {
    base::MutexLock lock(threadsMu_);
    threadsCv_.NotifyAll();
  }
  if (slot != nullptr) slot->running.store(handlerSeq_.fetch_add(1) + 1);
  struct Leave {
    Core* core;
    ThreadSlot* slot;
    ~Leave() {
      if (slot != nullptr) slot->running.store(0);
      core->inHandler_.fetch_sub(1);
    }
  } leave{this, slot};
  handler_(request, response);
}

void Core::monitorLoop() {
  base::MutexLock lock(threadsMu_);
  while (!monitorStop_) {
    if (inHandler_.load() == 0) {
      // Nothing runs: sleep until a handler starts (no periodic wake-ups
      // while idle). After a wake-up the checks go on for at least one period,
      // so that a busy server wakes the monitor once per period, not once per
      // request.
      monitorIdle_.store(true);
      while (!monitorStop_ && inHandler_.load() == 0) threadsCv_.Wait(lock);
      monitorIdle_.store(false);
    }
    // Real time, whatever the options' clock: the check watches real threads
    // held by handlers, and the server must go on serving while they are.
    const base::Clock& real = base::RealClock();
    const auto checkAt = real.SteadyNow() + options_.blockedHandlerCheck;
    (void)real.WaitUntil(lock, threadsCv_, checkAt,
                         [&]() REQUIRES(threadsMu_) { return monitorStop_; });
    if (monitorStop_) break;
    // A thread is held when it runs the same handler as at the last check.
    bool anyFree = false;
    for (auto& slot : slots_) {
      const uint64_t running = slot->running.load();
      if (running == 0 || running != slot->seenAtLastCheck) anyFree = true;
      slot->seenAtLastCheck = running;
    }
    if (!anyFree && static_cast<int>(slots_.size()) < std::max(1, options_.maxThreads)) {
      startIoThread();
    }
  }
}

void Core::Shutdown() {
  {
    base::MutexLock lock(mu_);
    if (shutdownCalled_) {
      logging::Info("http server shutdown complete");
      return;
    }
    shutdownCalled_ = true;
    shuttingDown_.store(true, std::memory_order_release);
  }
  net::post(acceptor_.get_executor(), [self = this] {
    beast::error_code ec;
    self->acceptor_.close(ec);
    self->retryTimer_.cancel();
  });
  forEachSession([](Session& s) { s.CloseIfIdle(); });

  // Running requests go on to their true answer within the limit; only then
  // are the handlers still waiting told to stop (and answer 503).
  auto drainedWithin = [&](std::chrono::milliseconds limit) {
    const auto until = clock_.SteadyNow() + limit;
    base::MutexLock lock(mu_);
    return clock_.WaitUntil(lock, cv_, until, [&]() REQUIRES(mu_) { return sessions_.empty(); });
  };
  if (!drainedWithin(options_.shutdownLimit)) {
    requestStop_.request_stop();
    const bool answered = drainedWithin(options_.stopGrace);
    if (!answered) forEachSession([](Session& s) { s.ForceClose(); });
    auto err = base::Error::New(
        fmt::format("graceful shutdown did not finish within {}ms: requests still running",
                    options_.shutdownLimit.count()));
    logging::Info("http server shutdown error: {}", err.Text());
  }
  work_.reset();  // the I/O loop ends once nothing is left to do
  logging::Info("http server shutdown complete");
}

}  // namespace

ShutdownFunc StartServer(base::StopScope& scope, std::string_view host, int port, Handler handler,
                         std::size_t maxBodyBytes) {
  ServerOptions options;
  options.maxBodyBytes = maxBodyBytes;
  auto started = StartServerWithOptions(scope, host, port, std::move(handler), std::move(options));
  if (!started) {
    logging::WithError(started.error()).Error("http server stopped unexpectedly");
    logging::WithError(started.error()).Info("http server stopped");
    return [] { logging::Info("http server shutdown complete"); };
  }
  return std::move(*started);
}

base::Result<ShutdownFunc> StartServerWithOptions(base::StopScope& scope, std::string_view host,
                                                  int port, Handler handler,
                                                  ServerOptions options) {
  std::string address = fmt::format("{}:{}", host, port);
  logging::Info("HTTP interface starting on {}", address);
  auto core = std::make_shared<Core>(address, std::string(host), port, std::move(handler),
                                     std::move(options));
  if (auto listening = core->listen(); !listening) return base::Fail(listening.error());
  // The serving task ends through the shutdown operation, not a stop token.
  scope.group().Go(std::stop_token{}, [core](std::stop_token) { core->Serve(); });
  return ShutdownFunc([core] { core->Shutdown(); });
}

}  // namespace async
