/*
 * Looks host names up through c-ares so that a stop can interrupt the wait, and runs such lookups
 * one at a time for waiting callers. LookupWith opens a channel, starts the query and loops over
 * pollOnce until onAnswer has filled the Answer or the stop is seen. ResolverWorker puts a queue
 * in front: Resolve adds a request and sleeps on the condition variable, run takes it, looks it up
 * without the lock and writes the result back under `mu_`. Requests are shared, so a caller may
 * give up while its lookup still runs.
 */
#include "libs/kxamqp/resolver.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kxamqp {

namespace {

// What the answer of one lookup left.
struct Answer {
  // The other fields mean something only once this is true.
  bool done = false;
  int status = ARES_SUCCESS;
  ResolvedAddresses addresses;
};

// Called by c-ares on the thread that drives the channel, possibly before ares_getaddrinfo
// returns, as for a numeric address. It owns `result` and must free it whatever the status.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && result != nullptr) {
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
      // An address that would overrun the fixed storage is skipped, not cut.
      if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
      ResolvedAddress a;
      a.family = n->ai_family;
      a.socktype = n->ai_socktype;
      a.protocol = n->ai_protocol;
      std::memcpy(&a.addr, n->ai_addr, n->ai_addrlen);
      a.len = n->ai_addrlen;
      answer->addresses.push_back(a);
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

// A channel of its own per lookup: destroyed (which ends its queries) when
// the lookup returns.
struct Channel {
  ares_channel channel = nullptr;
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

// An eventfd that makes poll return when a stop is requested. Being non-blocking, it cannot hold
// up the thread that requests the stop.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Error lookupError(const std::string& host, std::string_view reason) {
  return base::Error::New(fmt::format("lookup {}: {}", host, reason));
}

// One round of waiting on the channel's sockets, its next time-out and the
// stop's wake-up, then the channel's work on what is ready.
base::Status pollOnce(ares_channel channel, int wake, const std::string& host) {
  std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
  const int mask = ares_getsock(channel, socks.data(), ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds;
  // The mask has a read and a write bit per socket slot; slots with neither are unused and left
  // out.
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
    if (events != 0) fds.push_back({socks[static_cast<size_t>(i)], events, 0});
  }
  // Stays last: the loop over the results below leaves out the final entry, which is no socket of
  // the channel.
  fds.push_back({wake, POLLIN, 0});
  timeval next{};
  const timeval* timeout = ares_timeout(channel, nullptr, &next);
  // No pending time-out means waiting without limit, -1 for poll. Otherwise microseconds are
  // rounded up, so 1 s and 200 us gives 1001 ms; rounding down would wake poll before the time-out
  // is due and spin.
  const int ms = timeout == nullptr
                     ? -1
                     : static_cast<int>(timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000);
  const int ready = ::poll(fds.data(), fds.size(), ms);
  if (ready < 0 && errno != EINTR) {
    return base::Fail(
        lookupError(host, fmt::format("poll: {}", std::generic_category().message(errno))));
  }
  // Reached on a time-out or an interrupting signal. With no socket ready, c-ares still has to run
  // so that it can retry or give up on overdue queries.
  if (ready <= 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
    return {};
  }
  for (size_t i = 0; i + 1 < fds.size(); ++i) {
    const short got = fds[i].revents;
    if (got == 0) continue;
    // Errors and hang-ups are passed as readable, so that c-ares reads the socket and finds the
    // failure itself.
    ares_process_fd(channel,
                    (got & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD,
                    (got & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD);
  }
  return {};
}

}  // namespace

base::Result<ResolvedAddresses> SystemLookup(const std::string& host, const std::string& port,
                                             const std::stop_token& stop) {
  return LookupWith({}, host, port, stop);
}

base::Result<ResolvedAddresses> LookupWith(const LookupOptions& options, const std::string& host,
                                           const std::string& port, const std::stop_token& stop) {
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  // Runs once per process, even with concurrent first calls; the outcome is kept, so a failure is
  // reported to later lookups as well.
  static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
  if (initialised != ARES_SUCCESS) return base::Fail(lookupError(host, ares_strerror(initialised)));
  // Declared before the channel: destroying the channel answers a lookup
  // still open, into this.
  Answer answer;
  Channel channel;
  if (int rc = ares_init(&channel.channel); rc != ARES_SUCCESS) {
    return base::Fail(lookupError(host, ares_strerror(rc)));
  }
  if (!options.servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(channel.channel, options.servers.c_str());
        rc != ARES_SUCCESS) {
      return base::Fail(lookupError(host, ares_strerror(rc)));
    }
  }
  WakeFd wake;
  if (wake.fd < 0) return base::Fail(lookupError(host, std::generic_category().message(errno)));
  // Declared after `wake` and so destroyed before it: the destructor waits for a callback running
  // on another thread, which keeps the write from hitting a closed descriptor. If the stop has
  // already been requested, the callback runs right here.
  std::stop_callback onStop(stop, [fd = wake.fd] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  ares_getaddrinfo(channel.channel, host.c_str(), port.c_str(), &hints, onAnswer, &answer);
  while (!answer.done) {
    // The eventfd is never drained, so a stop that arrives just after this check still ends the
    // next poll at once, and the following pass returns here.
    if (stop.stop_requested()) return base::Fail(ErrCanceled);
    if (auto polled = pollOnce(channel.channel, wake.fd, host); !polled) {
      return base::Fail(polled.error());
    }
  }
  if (answer.status != ARES_SUCCESS)
    return base::Fail(lookupError(host, ares_strerror(answer.status)));
  if (answer.addresses.empty()) return base::Fail(lookupError(host, "no address"));
  return std::move(answer.addresses);
}

void ResolverWorker::Start(base::StopScope& scope) {
  // The task holds a reference to the worker, which therefore lives until run returns. The worker
  // must be owned by a shared_ptr.
  scope.Go([self = shared_from_this()](std::stop_token stop) { self->run(stop); });
}

void ResolverWorker::run(const std::stop_token& stop) {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      base::MutexLock lock(mu_);
      // A stopped worker starts no lookup, even for a request still queued.
      if (!cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); }) ||
          stop.stop_requested()) {
        return;
      }
      request = queue_.front();
      queue_.pop_front();
    }
    // Called without `mu_`, so callers can queue requests or give up during a slow lookup.
    auto result = lookup_(request->host, request->port, stop);
    {
      base::MutexLock lock(mu_);
      request->result = std::move(result);
      request->done = true;
    }
    // The worker and the callers share one condition variable, so waking a single waiter could
    // pick the wrong one.
    cv_.NotifyAll();
  }
}

base::Result<ResolvedAddresses> ResolverWorker::Resolve(const CallContext& ctx,
                                                        const std::string& host,
                                                        const std::string& port) {
  // A context that has already ended queues nothing.
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  auto request = std::make_shared<Request>();
  request->host = host;
  request->port = port;
  base::MutexLock lock(mu_);
  queue_.push_back(request);
  cv_.NotifyAll();
  auto done = [&]() REQUIRES(mu_) { return request->done; };
  bool answered = false;
  // The wait also returns at the stop or the limit; the context is then asked again, and waiting
  // goes on only while it is still live.
  while (!answered && ctx.Err()) {
    const auto limit = ctx.WaitLimit();
    answered = limit ? cv_.WaitUntil(lock, ctx.stop, *limit, done) : cv_.Wait(lock, ctx.stop, done);
  }
  // An answer that is there wins, even if the context ended in the meantime.
  if (answered) return std::move(request->result);
  // Not waited for any more: a lookup not yet started is dropped.
  std::erase(queue_, request);
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  return base::Fail(ErrDeadlineExceeded);
}

}  // namespace kxamqp
