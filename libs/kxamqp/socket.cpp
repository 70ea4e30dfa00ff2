/*
 * Connects a non-blocking TCP socket to an AMQP endpoint and moves bytes between that socket and
 * Proton's connection driver. Init must succeed first, because Dial and Wait both poll the eventfd
 * beside the socket so that Wake can interrupt them. Dial tries the resolved addresses in turn and
 * stores a descriptor in fd_ only once it is connected. Wait then reports readiness without moving
 * data; ReadInto and WriteFrom do the copying and report a failed or ended stream to the driver.
 */
#include "libs/kxamqp/socket.h"

#include "libs/kxamqp/errors.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <proton/error_condition.hpp>

namespace kxamqp {
namespace {

std::string sysText(std::string_view op, int err) {
  return fmt::format("{}: {}", op, base::ErrnoText(err));
}

// A failed connect; a refusal also Is ErrConnectionRefused.
base::Error connectError(const Endpoint& endpoint, int err) {
  const std::string text = sysText(fmt::format("connect {}:{}", endpoint.host, endpoint.port), err);
  if (err == ECONNREFUSED) return base::Error::WithCauses(text, {ErrConnectionRefused});
  return base::Error::New(text);
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return base::Fail(fmt::format("invalid endpoint url {}", parsed.error().message()));
  Endpoint out;
  const std::string scheme(parsed->scheme());
  // A reference without a scheme, such as "//broker:5673", counts as plain amqp. "broker:5673"
  // does not: it parses as scheme "broker" and is refused below.
  if (scheme.empty() || scheme == "amqp") {
    out.port = "5672";
  } else if (scheme == "amqps") {
    out.port = "5671";
    out.tls = true;
  } else {
    return base::Fail(fmt::format("unsupported url scheme \"{}\"", scheme));
  }
  out.host = std::string(parsed->encoded_host());
  // An IPv6 literal loses its URL brackets, "[::1]" becoming "::1", because address lookup takes
  // the bare form.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "localhost";
  if (parsed->has_port() && !parsed->port().empty()) out.port = std::string(parsed->port());
  return out;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Status Socket::Init() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return base::Fail(sysText("eventfd", errno));
  return {};
}

base::Status Socket::Dial(const CallContext& ctx, const Endpoint& endpoint, Resolver* resolver) {
  auto resolved = resolver != nullptr ? resolver->Resolve(ctx, endpoint.host, endpoint.port)
                                      : SystemLookup(endpoint.host, endpoint.port, ctx.stop);
  if (!resolved) return base::Fail(resolved.error());
  // Returned as it stands when the lookup gives an empty list; otherwise the caller gets the error
  // of the last address tried.
  base::Error last = base::Error::New("no address");
  // If the stop was requested already, this runs Wake at once, and the eventfd stays readable
  // until the first poll below.
  std::stop_callback onStop(ctx.stop, [this] { Wake(); });
  for (const ResolvedAddress& address : *resolved) {
    const ResolvedAddress* ai = &address;
    int fd = ::socket(ai->family, ai->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->protocol);
    if (fd < 0) {
      last = base::Error::New(sysText("socket", errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ai->addr), ai->len) == 0) {
      fd_ = fd;
      return {};
    }
    if (errno != EINPROGRESS) {
      last = connectError(endpoint, errno);
      ::close(fd);
      continue;
    }
    for (;;) {
      // Checked before each poll. A stop or a passed deadline ends the whole dial instead of
      // moving on to the next address.
      if (auto err = ctx.Err(); !err) {
        ::close(fd);
        return base::Fail(err.error());
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, pollTimeout(ctx.WaitLimit(), std::nullopt));
      if (rc < 0 && errno != EINTR) break;
      drainWake(fds[1]);
      // A wake-up alone gives rc 1 with no events on the socket, so the loop goes round to look at
      // ctx again.
      if (rc > 0 && fds[0].revents != 0) break;
    }
    // Readiness only means that the connect has finished; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) {
      fd_ = fd;
      return {};
    }
    last = connectError(endpoint, soErr);
    ::close(fd);
  }
  return base::Fail(last);
}

void Socket::Wake() {
  if (wakeFd_ < 0) return;
  // The eventfd adds up its writes, so several wake-ups before a drain end one poll, and a wake-up
  // sent before the poll starts is not lost.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

Socket::Ready Socket::Wait(short events, std::optional<Clock::time_point> deadline,
                           std::optional<Clock::time_point> tick) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
  int rc = ::poll(fds, 2, pollTimeout(deadline, tick));
  drainWake(fds[1]);
  // A hang-up or error counts as input so that the next read meets it. Writability is not
  // reported, and a timeout gives false.
  return Ready{rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0};
}

void Socket::WriteFrom(proton::io::connection_driver& driver) {
  while (fd_ >= 0) {
    auto buf = driver.write_buffer();
    if (buf.size == 0) return;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_, buf.data, buf.size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      driver.write_done(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    driver.disconnected(proton::error_condition("proton:io", sysText("write", errno)));
    return;
  }
}

void Socket::ReadInto(proton::io::connection_driver& driver) {
  while (fd_ >= 0) {
    auto buf = driver.read_buffer();
    if (buf.size == 0) return;
    ssize_t n = ::recv(fd_, buf.data, buf.size, MSG_DONTWAIT);
    if (n > 0) {
      driver.read_done(static_cast<size_t>(n));
      // A short read means the socket is drained for now: 1000 bytes into a 4096-byte buffer saves
      // a recv that would likely find nothing.
      if (static_cast<size_t>(n) < buf.size) return;
      continue;
    }
    if (n == 0) {
      // Only the reading side ends here; the driver may still have output to write.
      driver.read_close();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    driver.disconnected(proton::error_condition("proton:io", sysText("read", errno)));
    return;
  }
}

void Socket::Shutdown() {
  // fd_ keeps its value, so open() stays true afterwards.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::drainWake(const pollfd& p) {
  if ((p.revents & POLLIN) == 0) return;
  uint64_t n;
  (void)!::read(wakeFd_, &n, sizeof n);
}

int Socket::pollTimeout(std::optional<Clock::time_point> deadline,
                        std::optional<Clock::time_point> other) {
  std::optional<Clock::time_point> until = deadline;
  if (other && (!until || *other < *until)) until = other;
  if (!until) return -1;
  // Rounded up, because 0.4 ms cut to 0 would make callers spin until the deadline.
  auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(*until - base::RealClock().SteadyNow()).count();
  // A past deadline gives 0. One five minutes away gives 60000, so a poll can end before its
  // deadline and callers must check the time themselves.
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000));
}

}  // namespace kxamqp
