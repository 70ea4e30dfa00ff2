#include "libs/kxamqp/resolver.h"

#include <netdb.h>

#include <cstring>

#include <fmt/format.h>

namespace kxamqp {

base::Result<ResolvedAddresses> SystemLookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  ResolvedAddresses out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(fmt::format("lookup {}: no address", host));
  return out;
}

void ResolverWorker::Start(base::StopScope& scope) {
  scope.Go([self = shared_from_this()](std::stop_token stop) { self->run(stop); });
}

void ResolverWorker::run(const std::stop_token& stop) {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      base::MutexLock lock(mu_);
      if (!cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); })) return;
      request = queue_.front();
      queue_.pop_front();
    }
    auto result = lookup_(request->host, request->port);
    {
      base::MutexLock lock(mu_);
      request->result = std::move(result);
      request->done = true;
    }
    cv_.NotifyAll();
  }
}

base::Result<ResolvedAddresses> ResolverWorker::Resolve(const CallContext& ctx,
                                                        const std::string& host,
                                                        const std::string& port) {
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  auto request = std::make_shared<Request>();
  request->host = host;
  request->port = port;
  base::MutexLock lock(mu_);
  queue_.push_back(request);
  cv_.NotifyAll();
  auto done = [&]() REQUIRES(mu_) { return request->done; };
  const bool answered = ctx.deadline ? cv_.WaitUntil(lock, ctx.stop, *ctx.deadline, done)
                                     : cv_.Wait(lock, ctx.stop, done);
  if (answered) return std::move(request->result);
  // Not waited for any more: a lookup not yet started is dropped.
  std::erase(queue_, request);
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  return base::Fail(ErrDeadlineExceeded);
}

}  // namespace kxamqp
