#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tmxtest {
namespace {

constexpr size_t kMaxPairs = 256;

struct Pair {
  int client = -1;
  int server = -1;
};

void closePair(Pair& p) {
  if (p.client >= 0) ::close(p.client);
  if (p.server >= 0) ::close(p.server);
  p.client = p.server = -1;
}

// Copies what is readable on `from` to `to`; false when the pair is done.
bool pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof(buf));
  if (n <= 0) return false;
  ssize_t off = 0;
  while (off < n) {
    ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int targetPort) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->targetPort_ = targetPort;
  p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(p->listenFd_, 16) != 0) {
    return base::Fail("proxy: cannot listen");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  p->port_ = ntohs(addr.sin_port);
  p->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  p->thread_ = std::jthread([raw = p.get()](std::stop_token stop) { raw->run(stop); });
  return p;
}

TcpProxy::~TcpProxy() {
  thread_.request_stop();
  uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void TcpProxy::Freeze(bool frozen) {
  frozen_.store(frozen);
  uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void TcpProxy::Drop() {
  drops_.fetch_add(1);
  uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void TcpProxy::Refuse(bool refusing) { refusing_.store(refusing); }

void TcpProxy::run(std::stop_token stop) {
  std::vector<Pair> pairs;
  int dropsSeen = 0;
  while (!stop.stop_requested()) {
    if (const int drops = drops_.load(); drops != dropsSeen) {
      dropsSeen = drops;
      for (auto& p : pairs) closePair(p);
      pairs.clear();
    }
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    bool frozen = frozen_.load();
    if (!frozen) {
      for (auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    const size_t polled = frozen ? 0 : pairs.size();
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &v, sizeof(v));
    }
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && (refusing_.load() || pairs.size() >= kMaxPairs)) {
        ::close(client);  // refused, or bounded: a runaway client cannot exhaust descriptors
      } else if (client >= 0) {
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
          pairs.push_back({client, server});
        } else {
          ::close(server);
          ::close(client);
        }
      }
    }
    for (size_t i = 0; i < polled; ++i) {
      auto& c = fds[2 + 2 * i];
      auto& s = fds[3 + 2 * i];
      bool ok = true;
      if (c.revents & (POLLIN | POLLHUP | POLLERR)) ok = pump(pairs[i].client, pairs[i].server);
      if (ok && (s.revents & (POLLIN | POLLHUP | POLLERR)))
        ok = pump(pairs[i].server, pairs[i].client);
      if (!ok) closePair(pairs[i]);
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace tmxtest
