#include "libs/udp_listener/receiver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "libs/logging/logging.h"

namespace udp_listener {

using Clock = std::chrono::steady_clock;

namespace {

// Batches read from one socket per wake-up before the others get their turn.
constexpr int kBatchesPerTurn = 4;
constexpr uint64_t kWakeToken = UINT64_MAX;
// Accepted and dropped datagrams are added to their counts at most this often
// (and when the task ends), so that a busy socket records once per period
// instead of once per read.
constexpr std::chrono::milliseconds kSuccessFlushPeriod{100};

}  // namespace

// The buffers of one recvmmsg call, made once per receiving task.
struct Receiver::Batch {
  Batch(unsigned count, size_t bufferSize)
      : bytes(count * bufferSize), headers(count), iovecs(count), control(count * kControlSize) {
    for (unsigned k = 0; k < count; ++k) {
      iovecs[k] = {bytes.data() + k * bufferSize, bufferSize};
      headers[k].msg_hdr.msg_iov = &iovecs[k];
      headers[k].msg_hdr.msg_iovlen = 1;
    }
  }
  // Room for the drop count the kernel adds to every datagram.
  static constexpr size_t kControlSize = CMSG_SPACE(sizeof(uint32_t));

  std::vector<uint8_t> bytes;
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovecs;
  std::vector<char> control;
};

// What the receiving task tracks per listener.
struct Receiver::Watch {
  Clock::time_point timeoutAt;     // a "timeout" is recorded then
  uint64_t unwarnedDrops = 0;      // dropped since the last warning
  uint64_t unrecorded = 0;         // accepted, not yet in the "success" count
  uint64_t unrecordedDrops = 0;    // dropped, not yet in the "dropped" count
  Clock::time_point recordedAt{};  // time of the last "success" recording
  Clock::time_point warnedAt{};    // time of the last warning (epoch: never)
};

base::Result<std::unique_ptr<Receiver>> NewReceiver(std::vector<std::unique_ptr<UDPListener>> listeners,
                                                    DatagramHandler handler, ReceiverOptions options) {
  std::unique_ptr<Receiver> r(new Receiver(std::move(listeners), std::move(handler), options));
  r->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (r->wake_ < 0) return base::Fail(fmt::format("eventfd: {}", base::ErrnoText(errno)));
  const size_t tasks = std::clamp<size_t>(options.tasks, 1, std::max<size_t>(1, r->listeners_.size()));
  for (size_t t = 0; t < tasks; ++t) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) return base::Fail(fmt::format("epoll_create1: {}", base::ErrnoText(errno)));
    r->epolls_.push_back(epoll);
  }
  auto watch = [&](int epoll, int fd, uint64_t token) -> base::Status {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = token;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::Fail(fmt::format("epoll_ctl: {}", base::ErrnoText(errno)));
    }
    return {};
  };
  // Every task watches the wake-up descriptor (never emptied: once written,
  // it wakes each of them) and every tasks-th listener.
  for (int epoll : r->epolls_) {
    if (auto s = watch(epoll, r->wake_, kWakeToken); !s) return base::Fail(s.error());
  }
  for (size_t i = 0; i < r->listeners_.size(); ++i) {
    if (auto s = watch(r->epolls_[i % tasks], r->listeners_[i]->fd(), i); !s) return base::Fail(s.error());
  }
  return r;
}

Receiver::Receiver(std::vector<std::unique_ptr<UDPListener>> listeners, DatagramHandler handler,
                   ReceiverOptions options)
    : listeners_(std::move(listeners)),
      handler_(std::move(handler)),
      options_(options),
      watches_(listeners_.size()) {}

Receiver::~Receiver() {
  for (int epoll : epolls_) ::close(epoll);
  if (wake_ >= 0) ::close(wake_);
}

void Receiver::Start(std::stop_token stop, base::TaskGroup& group) {
  for (const auto& l : listeners_) logging::Debug("starting udp listener {} routine", l->address());
  for (size_t t = 0; t < epolls_.size(); ++t) {
    group.Go(stop, [this, t](std::stop_token token) { run(std::move(token), t); });
  }
}

void Receiver::run(std::stop_token stop, size_t task) {
  const size_t step = epolls_.size();
  const int wake = wake_;
  std::stop_callback onStop(stop, [wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  size_t bufferSize = 1;
  for (size_t i = task; i < listeners_.size(); i += step) {
    bufferSize = std::max(bufferSize, listeners_[i]->bufferSize());
  }
  Batch batch(std::max(1u, options_.batch), bufferSize);
  const auto start = Clock::now();
  for (size_t i = task; i < listeners_.size(); i += step) {
    watches_[i].timeoutAt = start + options_.receiveTimeout;
  }

  std::vector<epoll_event> events(listeners_.size() + 1);
  int waitMs = dueWork(start, task);
  while (!stop.stop_requested()) {
    const int n = ::epoll_wait(epolls_[task], events.data(), static_cast<int>(events.size()), waitMs);
    if (n < 0 && errno != EINTR) {
      logging::Error("udp receiver cannot wait: {}", base::ErrnoText(errno));
      break;
    }
    const auto now = Clock::now();
    for (int e = 0; e < n; ++e) {
      const uint64_t token = events[static_cast<size_t>(e)].data.u64;
      if (token != kWakeToken) drain(static_cast<size_t>(token), batch, now);
    }
    waitMs = dueWork(now, task);
  }
  for (size_t i = task; i < listeners_.size(); i += step) {
    listeners_[i]->recordMetric("success", watches_[i].unrecorded);
    listeners_[i]->recordMetric("dropped", watches_[i].unrecordedDrops);
    logging::Debug("udp listener {} received done signal", listeners_[i]->address());
  }
}

void Receiver::drain(size_t i, Batch& batch, Clock::time_point now) {
  UDPListener& listener = *listeners_[i];
  const unsigned count = static_cast<unsigned>(batch.headers.size());
  uint64_t accepted = 0;
  for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
    for (unsigned k = 0; k < count; ++k) {
      msghdr& h = batch.headers[k].msg_hdr;
      h.msg_control = batch.control.data() + k * Batch::kControlSize;
      h.msg_controllen = Batch::kControlSize;
      h.msg_flags = 0;
    }
    int n;
    do {
      n = ::recvmmsg(listener.fd(), batch.headers.data(), count, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) (void)listener.readFailed(errno);
      break;
    }
    for (int k = 0; k < n; ++k) {
      msghdr& h = batch.headers[static_cast<size_t>(k)].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t reported;
          std::memcpy(&reported, CMSG_DATA(c), sizeof reported);
          noteDrops(i, reported);
        }
      }
      const size_t length = batch.headers[static_cast<size_t>(k)].msg_len;
      if (!listener.accept(length)) continue;
      ++accepted;
      handler_(i, std::span<const uint8_t>(static_cast<const uint8_t*>(h.msg_iov->iov_base), length));
    }
    if (static_cast<unsigned>(n) < count) break;
  }
  watches_[i].unrecorded += accepted;
  watches_[i].timeoutAt = now + options_.receiveTimeout;
}

void Receiver::noteDrops(size_t i, uint32_t reported) {
  const uint64_t added = listeners_[i]->noteDropCount(reported);
  watches_[i].unwarnedDrops += added;
  watches_[i].unrecordedDrops += added;
}

int Receiver::dueWork(Clock::time_point now, size_t task) {
  Clock::time_point next = Clock::time_point::max();
  for (size_t i = task; i < watches_.size(); i += epolls_.size()) {
    Watch& w = watches_[i];
    UDPListener& listener = *listeners_[i];
    if (now >= w.timeoutAt) {
      listener.recordMetric("timeout");
      w.timeoutAt = now + options_.receiveTimeout;
    }
    next = std::min(next, w.timeoutAt);
    if (w.unrecorded != 0 || w.unrecordedDrops != 0) {
      if (now - w.recordedAt >= kSuccessFlushPeriod) {
        listener.recordMetric("success", w.unrecorded);
        listener.recordMetric("dropped", w.unrecordedDrops);
        w.unrecorded = 0;
        w.unrecordedDrops = 0;
        w.recordedAt = now;
      } else {
        next = std::min(next, w.recordedAt + kSuccessFlushPeriod);
      }
    }
    if (w.unwarnedDrops == 0) continue;
    const bool never = w.warnedAt == Clock::time_point{};
    if (never || now - w.warnedAt >= options_.dropWarningPeriod) {
      listener.logEntry()
          .WithField("dropped", static_cast<int64_t>(w.unwarnedDrops))
          .WithField("dropped_total", static_cast<int64_t>(listener.kernelDrops()))
          .Warning("UDP frames dropped by the kernel: the intake did not keep up");
      w.unwarnedDrops = 0;
      w.warnedAt = now;
    } else {
      next = std::min(next, w.warnedAt + options_.dropWarningPeriod);
    }
  }
  if (next == Clock::time_point::max()) return -1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<int64_t>(wait, 0, int64_t{24} * 3600 * 1000));
}

}  // namespace udp_listener
