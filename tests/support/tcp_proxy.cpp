#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tmxtest {
namespace {

// The proxy waits on sockets with poll(), whose time-outs are real time: the
// link's delays are real time too.
using Steady = std::chrono::steady_clock;

struct Shape {
  Steady::duration oneWay{};
  int64_t rate = 0;  // bytes per second, 0 = unbounded
};

constexpr size_t kMaxPairs = 256;
// Bytes one direction holds while unbounded; a rate-capped one holds what is
// on its way (rate × delay) plus this much waiting at the bottleneck, as a
// modem's buffer would.
constexpr int64_t kUnboundedQueueBytes = int64_t{4} << 20;
constexpr int64_t kBottleneckBytes = int64_t{64} << 10;

// Bytes read from one side, to be written to the other at `due`; an empty
// chunk with `end` stands for the side's end of stream.
struct Chunk {
  Steady::time_point due;
  std::string bytes;
  size_t written = 0;
  bool end = false;
};

// One direction of a forwarded connection: read from `from`, written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  int64_t queued = 0;             // bytes in `queue` not yet written
  Steady::time_point linkFree{};  // when the bytes sent so far have left at the capped rate
  bool ended = false;             // `from` reached its end: an end chunk is queued

  bool due(Steady::time_point now) const { return !queue.empty() && queue.front().due <= now; }
  bool wantsRead(const Shape& s) const {
    const int64_t limit =
        s.rate == 0
            ? kUnboundedQueueBytes
            : kBottleneckBytes +
                  s.rate * std::chrono::duration_cast<std::chrono::microseconds>(s.oneWay).count() /
                      1'000'000;
    return !ended && queued < limit;
  }
};

struct Pair {
  int client = -1;
  int server = -1;
  Direction up;    // client to server
  Direction down;  // server to client
  bool done = false;
};

void closePair(Pair& p) {
  if (p.client >= 0) ::close(p.client);
  if (p.server >= 0) ::close(p.server);
  p.client = p.server = -1;
  p.done = true;
}

// When `n` bytes read now may arrive at the other side: after the token
// bucket let them out and the one-way delay passed, never before the bytes
// read earlier.
Steady::time_point dueTime(Direction& d, const Shape& s, size_t n, Steady::time_point now) {
  Steady::time_point sendAt = now;
  if (s.rate > 0) {
    const auto perBytes = [&](int64_t bytes) {
      return std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(s.rate))));
    };
    d.linkFree = std::max(d.linkFree, now - perBytes(TcpProxy::kBurstBytes)) +
                 perBytes(static_cast<int64_t>(n));
    sendAt = std::max(now, d.linkFree);
  }
  Steady::time_point due = sendAt + s.oneWay;
  if (!d.queue.empty()) due = std::max(due, d.queue.back().due);
  return due;
}

// Reads what `from` has; false when the connection failed.
bool readSide(Direction& d, const Shape& s) {
  // A capped link takes bytes in slices of about 10 ms, so that they arrive
  // spread out as they would over the link.
  const size_t most =
      s.rate == 0 ? 65536 : static_cast<size_t>(std::clamp<int64_t>(s.rate / 100, 512, 16384));
  std::string buf(most, '\0');
  const ssize_t n = ::read(d.from, buf.data(), most);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  const Steady::time_point now = Steady::now();
  if (n == 0) {
    d.ended = true;
    d.queue.push_back({dueTime(d, s, 0, now), {}, 0, true});
    return true;
  }
  buf.resize(static_cast<size_t>(n));
  d.queue.push_back({dueTime(d, s, buf.size(), now), std::move(buf), 0, false});
  d.queued += n;
  return true;
}

enum class Flush { kIdle, kBlocked, kEnded, kFailed };

// Writes the chunks that are due, counting their bytes in `total`; kBlocked
// when `to` takes no more now.
Flush flush(Direction& d, Steady::time_point now, std::atomic<int64_t>& total) {
  while (d.due(now)) {
    Chunk& c = d.queue.front();
    if (c.end) return Flush::kEnded;
    const ssize_t w = ::write(d.to, c.bytes.data() + c.written, c.bytes.size() - c.written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Flush::kBlocked : Flush::kFailed;
    }
    c.written += static_cast<size_t>(w);
    d.queued -= w;
    total.fetch_add(w, std::memory_order_relaxed);
    if (c.written == c.bytes.size()) d.queue.pop_front();
  }
  return Flush::kIdle;
}

short events(const Direction& reading, const Direction& writing, const Shape& s,
             Steady::time_point now) {
  short e = 0;
  if (reading.wantsRead(s)) e |= POLLIN;
  if (writing.due(now)) e |= POLLOUT;
  return e;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

base::Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int targetPort) {
  return Start(TcpProxyOptions{.targetPort = targetPort, .listenPort = 0, .link = {}});
}

base::Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(TcpProxyOptions options) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->targetPort_ = options.targetPort;
  p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(p->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options.listenPort));
  if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(p->listenFd_, 64) != 0) {
    ::close(p->listenFd_);
    return base::Fail("proxy: cannot listen");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  p->port_ = ntohs(addr.sin_port);
  p->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  p->SetLink(options.link);
  p->thread_ = std::jthread([raw = p.get()](std::stop_token stop) { raw->run(stop); });
  return p;
}

TcpProxy::~TcpProxy() {
  thread_.request_stop();
  wake();
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void TcpProxy::wake() {
  uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
}

void TcpProxy::Freeze(bool frozen) {
  frozen_.store(frozen);
  wake();
}

void TcpProxy::Drop() {
  drops_.fetch_add(1);
  wake();
}

void TcpProxy::Refuse(bool refusing) { refusing_.store(refusing); }

void TcpProxy::SetLink(LinkShape link) {
  roundTripMicros_.store(link.roundTrip.count());
  bytesPerSecond_.store(std::max<int64_t>(0, link.bytesPerSecond));
  wake();
}

void TcpProxy::run(std::stop_token stop) {
  std::deque<Pair> pairs;  // stable addresses: a Direction is used by reference
  int dropsSeen = 0;
  const auto currentShape = [this] {
    return Shape{std::chrono::microseconds(roundTripMicros_.load() / 2), bytesPerSecond_.load()};
  };
  while (!stop.stop_requested()) {
    if (const int drops = drops_.load(); drops != dropsSeen) {
      dropsSeen = drops;
      for (auto& p : pairs) closePair(p);
      pairs.clear();
    }
    Shape shape = currentShape();
    const bool frozen = frozen_.load();
    Steady::time_point now = Steady::now();
    // Writes what is due; the poll below waits for writable sockets and for
    // the next chunk's time.
    std::optional<Steady::time_point> next;
    if (!frozen) {
      for (auto& p : pairs) {
        for (Direction* d : {&p.up, &p.down}) {
          const Flush f = flush(*d, now, d == &p.up ? bytesUp_ : bytesDown_);
          if (f == Flush::kEnded || f == Flush::kFailed) closePair(p);
          if (p.done) break;
          if (!d->queue.empty() && !d->due(now) && (!next || d->queue.front().due < *next))
            next = d->queue.front().due;
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return p.done; });
    }
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    if (!frozen) {
      for (auto& p : pairs) {
        fds.push_back({p.client, events(p.up, p.down, shape, now), 0});
        fds.push_back({p.server, events(p.down, p.up, shape, now), 0});
      }
    }
    const size_t polled = frozen ? 0 : pairs.size();
    int timeoutMs = -1;
    if (next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Steady::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) continue;
    // Bytes read from here on take the shape set before they arrived.
    shape = currentShape();
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &v, sizeof(v));
    }
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && (refusing_.load() || pairs.size() >= kMaxPairs)) {
        ::close(client);  // refused, or bounded: a runaway client cannot exhaust descriptors
      } else if (client >= 0) {
        const int server = connectTo(targetPort_);
        if (server < 0) {
          ::close(client);
        } else {
          setNonBlocking(client);
          setNonBlocking(server);
          Pair& p = pairs.emplace_back();
          p.client = client;
          p.server = server;
          p.up.from = p.down.to = client;
          p.down.from = p.up.to = server;
        }
      }
    }
    for (size_t i = 0; i < polled; ++i) {
      Pair& p = pairs[i];
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      // A reset or failed socket ends the connection, as a closed one does.
      if ((c.revents | s.revents) & (POLLERR | POLLHUP | POLLNVAL)) {
        closePair(p);
        continue;
      }
      bool ok = true;
      if (c.revents & POLLIN) ok = readSide(p.up, shape);
      if (ok && (s.revents & POLLIN)) ok = readSide(p.down, shape);
      if (!ok) closePair(p);
    }
    std::erase_if(pairs, [](const Pair& p) { return p.done; });
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace tmxtest
