// Resolver: host name lookups for connection attempts that end at once at
// the attempt's stop and deadline.
//
// The system lookup asks c-ares (the hosts file, then the name servers of
// resolv.conf) on the caller's thread, waiting on its sockets and on the
// stop at once, so that a stop ends it where getaddrinfo cannot be
// interrupted. ResolverWorker runs the lookups on one task of the connection's stop
// scope, one after the other; a caller waits for its own answer under its
// CallContext and gives up at once at the stop or the deadline, and the
// scope's stop ends the lookup in progress. The lookup function can be
// replaced (tests hang it on purpose). Thread-safe.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/kxamqp/call_context.h"

namespace kxamqp {

// One address of a host: what connect() takes.
struct ResolvedAddress {
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};
using ResolvedAddresses = std::vector<ResolvedAddress>;

// Looks `host`:`port` up; ends with ErrCanceled as soon as `stop` is
// requested, else waits as long as the system's resolver does.
using LookupFn = std::function<base::Result<ResolvedAddresses>(
    const std::string& host, const std::string& port, const std::stop_token& stop)>;

// Where SystemLookup asks.
struct LookupOptions {
  // "ip:port,..." instead of resolv.conf's name servers (tests use a server
  // that never answers); the hosts file is read first either way.
  std::string servers;
};

// The TCP addresses of `host`:`port`, left at once at `stop`; errors
// "lookup <host>: <reason>".
base::Result<ResolvedAddresses> LookupWith(const LookupOptions& options, const std::string& host,
                                           const std::string& port, const std::stop_token& stop);
// LookupWith the system's name servers.
base::Result<ResolvedAddresses> SystemLookup(const std::string& host, const std::string& port,
                                             const std::stop_token& stop = {});

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host`:`port`, or ErrCanceled / ErrDeadlineExceeded
  // as soon as `ctx` ends.
  virtual base::Result<ResolvedAddresses> Resolve(const CallContext& ctx, const std::string& host,
                                                  const std::string& port) = 0;
};

class ResolverWorker : public Resolver, public std::enable_shared_from_this<ResolverWorker> {
 public:
  explicit ResolverWorker(LookupFn lookup = SystemLookup) : lookup_(std::move(lookup)) {}

  // Runs the lookups in `scope` until it stops; a Resolve before Start, or
  // after the stop, fails with ErrCanceled once its context ends.
  void Start(base::StopScope& scope);

  base::Result<ResolvedAddresses> Resolve(const CallContext& ctx, const std::string& host,
                                          const std::string& port) override EXCLUDES(mu_);

  // Test seam: the requests waiting for the worker.
  size_t TEST_Pending() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  struct Request {
    std::string host;
    std::string port;
    bool done = false;  // under the worker's mu_
    base::Result<ResolvedAddresses> result = ResolvedAddresses{};
  };
  void run(const std::stop_token& stop) EXCLUDES(mu_);

  const LookupFn lookup_;
  base::Mutex mu_;
  base::StopCondVar cv_;
  std::deque<std::shared_ptr<Request>> queue_ GUARDED_BY(mu_);
};

}  // namespace kxamqp
