#include "libs/udp_listener/udp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/metrics/metrics.h"

namespace udp_listener {
namespace {

base::Error SysError(std::string_view op, int err) {
  return base::Error::New(fmt::format("{}: {}", op, std::strerror(err)));
}

}  // namespace

const base::Error errTimeout = base::Error::New("timeout");
const base::Error errHeld = base::Error::New("message held");
const base::Error errNoData = base::Error::New("no data");

base::Result<std::unique_ptr<UDPListener>> NewUDPListener(const std::string& address,
                                                          DatagramQueue& queue,
                                                          base::Duration receiveTimeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("address {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", address, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket", errno));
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
  if (!multicast && ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) return fail("listen udp");
  logging::Trace("listening on {}", address);
  return std::unique_ptr<UDPListener>(new UDPListener(address, fd, queue, receiveTimeout));
}

UDPListener::UDPListener(std::string address, int fd, DatagramQueue& queue,
                         base::Duration receiveTimeout)
    : address_(std::move(address)), sock_(fd), queue_(queue), receiveTimeout_(receiveTimeout) {
  // The read deadline is re-armed by every receive: each read waits at most
  // receiveTimeout.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(receiveTimeout_).count();
  if (us <= 0) us = 1;
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    logging::WithError(SysError("setsockopt", errno)).Error("failed to set udp read timout");
  }
}

UDPListener::~UDPListener() { stop(); }

void UDPListener::SetBufferSize(int size) {
  if (size > 0) bufferSize_ = static_cast<size_t>(size);
}

void UDPListener::SetHoldDownTime(int64_t milliseconds) {
  holdDown_ = std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
}

void UDPListener::ConfigureMetric(chainmonitoring::Prefix prefix, std::string device,
                                  std::string frameName) {
  metricConfig_ = MetricConfig{prefix, std::move(device), std::move(frameName)};
}

uint16_t UDPListener::boundPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (sock_ < 0 || ::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void UDPListener::Start(std::stop_token stop, base::TaskGroup& group) {
  logging::Debug("starting udp listener {} routine", address_);
  group.Go(std::move(stop), [this](std::stop_token token) { receive(std::move(token)); });
}

base::Result<size_t> UDPListener::readOnce(std::vector<uint8_t>& buffer) {
  ssize_t n;
  do {
    n = ::recv(sock_, buffer.data(), buffer.size(), 0);  // longer datagrams are cut
  } while (n < 0 && errno == EINTR);
  if (stopping_.load(std::memory_order_acquire)) return base::Fail(errTimeout);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(errTimeout);
    base::Error err = SysError(fmt::format("read udp {}", address_), errno);
    logging::WithError(err).Error("error reading datagram from UDP connection");
    return base::Fail(err);
  }
  if (n == 0) {
    logging::Warning("udp datagram read returned no data");
    return base::Fail(errNoData);
  }
  if (holdDown_.count() != 0 && std::chrono::system_clock::now() - lastMessageTimestamp_ < holdDown_) {
    logging::Warning("message received within hold down time, dropping");
    return base::Fail(errHeld);
  }
  return static_cast<size_t>(n);
}

void UDPListener::receive(std::stop_token token) {
  lastMessageTimestamp_ = std::chrono::system_clock::time_point{};
  std::vector<uint8_t> buffer(bufferSize_);
  {
    // Ended before stop() closes the socket: the callback never sees it closed.
    std::stop_callback wake(token, [this] {
      stopping_.store(true, std::memory_order_release);
      ::shutdown(sock_, SHUT_RD);
    });
    while (!token.stop_requested()) {
      auto n = readOnce(buffer);
      recordMetric(!n ? (n.error().SameAs(errTimeout) ? "timeout" : "error") : "success");
      if (!n) continue;
      if (!queue_.Put(Datagram(buffer.begin(), buffer.begin() + static_cast<long>(*n)), token)) break;
      lastMessageTimestamp_ = std::chrono::system_clock::now();
    }
  }
  logging::Debug("udp listener {} received done signal", address_);
  stop();
}

void UDPListener::recordMetric(const char* result) {
  if (!metricConfig_) return;
  metrics::RecordUDPMetrics(metricConfig_->prefix, metrics::kDirectionRx, metricConfig_->device,
                            address_, metricConfig_->frameName, result);
}

void UDPListener::stop() {
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
}

}  // namespace udp_listener
