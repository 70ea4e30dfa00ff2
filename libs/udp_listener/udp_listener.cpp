/*
 * Turns a "host:port" text into a bound UDP socket and applies the rules for what is read from it.
 * The factory resolves the address, binds, joins the group if it is multicast and switches on drop
 * reporting; only then does a listener object take over the descriptor. Reading happens elsewhere:
 * the reader passes each datagram's length to accept, the kernel's drop reports to noteDropCount
 * and read errors to readFailed. Outcomes reach the metrics through recordMetric, which does
 * nothing until a metric is configured.
 */
#include "libs/udp_listener/udp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/metrics/record.h"

namespace udp_listener {
namespace {

base::Error SysError(std::string_view op, int err) {
  return base::Error::New(fmt::format("{}: {}", op, base::ErrnoText(err)));
}

}  // namespace

base::Result<std::unique_ptr<UDPListener>> NewUDPListener(const std::string& address) {
  // Splits at the last colon, because an IPv6 host contains colons itself; the brackets around
  // such a host are removed below, as getaddrinfo expects the bare address.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("address {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  // With an empty host, getaddrinfo gets a null node, which together with AI_PASSIVE yields the
  // wildcard address, here for IPv4 only. AI_NUMERICSERV makes it refuse service names as the
  // port.
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", address, gai_strerror(rc)));
  }
  // Frees the result list on every return path; the address pointers used below point into it.
  // Only the first result is tried.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket", errno));
  // Until the listener is constructed nothing owns the descriptor, so each failure after this
  // point has to close it. The error is built before close, which may overwrite errno.
  auto fail = [&](std::string_view op) {
    base::Error e = SysError(fmt::format("{} {}", op, address), errno);
    ::close(fd);
    return base::Fail(e);
  };

  bool multicast = false;
  if (res->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
    multicast = IN_MULTICAST(ntohl(sin->sin_addr.s_addr));
    if (multicast) {
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      logging::Trace("{} is a multicast address, using the multicast listening operation", ip);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Bound to the group address, so only the group's datagrams arrive.
      if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) return fail("listen udp");
      ip_mreqn mreq{};
      mreq.imr_multiaddr = sin->sin_addr;
      mreq.imr_address.s_addr = htonl(INADDR_ANY);
      mreq.imr_ifindex = 0;  // the system's default interface
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        return fail("join multicast group");
      }
    }
  } else if (res->ai_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
    multicast = IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr);
    if (multicast) {
      logging::Trace("{} is a multicast address, using the multicast listening operation", host);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) return fail("listen udp");
      ipv6_mreq mreq{};
      mreq.ipv6mr_multiaddr = sin6->sin6_addr;
      mreq.ipv6mr_interface = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
        return fail("join multicast group");
      }
    }
  }
  // A multicast socket was already bound above, and binding it a second time would fail.
  if (!multicast && ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) return fail("listen udp");
  // Every datagram then carries the socket's drop count.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) != 0)
    return fail("drop count of");
  logging::Trace("listening on {}", address);
  return std::unique_ptr<UDPListener>(new UDPListener(address, fd));
}

UDPListener::UDPListener(std::string address, int fd) : address_(std::move(address)), sock_(fd) {}

UDPListener::~UDPListener() { stop(); }

void UDPListener::SetBufferSize(int size) {
  if (size > 0) bufferSize_ = static_cast<size_t>(size);
}

base::Result<int> UDPListener::SetReceiveQueueSize(int bytes) {
  if (::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return base::Fail(SysError(fmt::format("receive queue of {}", address_), errno));
  }
  // The granted size is read back because the kernel caps a large request without an error. With a
  // limit of 212992, a request for 1000000 is reported as 425984, and 212992 is returned.
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    return base::Fail(SysError(fmt::format("receive queue of {}", address_), errno));
  }
  // The kernel reports twice the payload room it grants (the rest is its
  // bookkeeping).
  return granted / 2;
}

void UDPListener::SetHoldDownTime(int64_t milliseconds) {
  // A negative time becomes 0, which accept treats as no hold-down.
  holdDown_ = std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
}

void UDPListener::ConfigureMetric(chainmonitoring::Prefix prefix, std::string device,
                                  std::string frameName) {
  metricConfig_ = MetricConfig{prefix, std::move(device), std::move(frameName)};
}

uint16_t UDPListener::boundPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Port 0 stands for a closed socket or a failed query, since a bound socket never has it.
  if (sock_ < 0 || ::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

logging::Entry UDPListener::logEntry() const {
  if (connectionId_) return logging::WithField("connid", *connectionId_);
  return logging::WithField("address", address_);
}

bool UDPListener::accept(size_t length, std::chrono::steady_clock::time_point now) {
  if (length == 0) {
    logEntry().Warning("udp datagram read returned no data");
    recordMetric("error");
    return false;
  }
  // The time runs from the last accepted datagram, and dropped ones do not extend it. With 100 ms
  // and arrivals at 0, 60 and 120 ms, the second is dropped and the third passes, because 120 ms
  // have gone by since the first.
  if (holdDown_.count() != 0) {
    if (lastAccepted_ && now - *lastAccepted_ < holdDown_) {
      logEntry().Warning("message received within hold down time, dropping");
      recordMetric("error");
      return false;
    }
    lastAccepted_ = now;
  }
  return true;
}

// Takes the error number as an argument because calls made after the read may already have changed
// errno.
base::Error UDPListener::readFailed(int err) {
  base::Error e = SysError(fmt::format("read udp {}", address_), err);
  logEntry().WithError(e).Error("error reading datagram from UDP connection");
  recordMetric("error");
  return e;
}

void UDPListener::recordMetric(const char* result, uint64_t count) {
  // A zero count is skipped, so callers can pass on their pending sums without testing them first.
  if (!metricConfig_ || count == 0) return;
  metrics::RecordUDPFrames(metricConfig_->prefix, metrics::kDirectionRx, metricConfig_->device,
                           address_, metricConfig_->frameName, result, count);
}

// Unsigned subtraction gives the right difference across a wrap: after 4294967290, a report of 5
// means 11 new drops. The last count starts at 0, so the first report counts in full.
uint64_t UDPListener::noteDropCount(uint32_t reported) {
  // The kernel's count is 32 bits wide and wraps.
  const uint32_t added = reported - lastDropCount_;
  lastDropCount_ = reported;
  if (added == 0) return 0;
  // Relaxed order is enough, as other threads read only this sum and infer nothing about other
  // data from it.
  kernelDrops_.fetch_add(added, std::memory_order_relaxed);
  return added;
}

void UDPListener::stop() {
  if (sock_ >= 0) {
    ::close(sock_);
    // Marks the socket as closed, so that another call cannot close a descriptor number that has
    // since been reused.
    sock_ = -1;
  }
}

}  // namespace udp_listener
