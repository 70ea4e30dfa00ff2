#include "libs/udp_listener/receiver.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "libs/logging/logging.h"

namespace udp_listener {

using Clock = std::chrono::steady_clock;

namespace {

// Accepted and dropped datagrams are added to their counts at most this often
// (and when the task ends), so that a busy socket records once per period
// instead of once per read. While counts are pending, a read waits no longer
// than this.
constexpr std::chrono::milliseconds kRecordPeriod{100};

// The longest pause between the reads of a busy socket.
constexpr std::chrono::microseconds kMaxPause{20000};

// Sets how long a blocking read of `fd` waits for the first datagram.
bool SetReadWait(int fd, base::Duration wait) {
  const auto us =
      std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
  timeval tv{.tv_sec = us / 1'000'000, .tv_usec = us % 1'000'000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

// A socket that is read as soon as a datagram arrives costs a wake-up per
// datagram, and on a busy socket the wake-ups are most of the intake's
// cost. So when datagrams come closer together than kMaxPause, the task
// pauses before its next read and takes what arrived meanwhile in one batch:
// about a quarter of a batch, at most kMaxPause later, so that the receive
// queue stays far from full and the delay far below any publishing period.
// A socket that filled a whole batch is read again at once.
Clock::duration PauseBeforeNextRead(unsigned got, unsigned batch, Clock::duration since) {
  if (got == 0 || got >= batch) return Clock::duration::zero();
  const Clock::duration gap = since / got;
  if (gap >= kMaxPause) return Clock::duration::zero();
  return std::min<Clock::duration>(kMaxPause, gap * (batch / 4));
}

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
  // The kernel shortens msg_controllen and sets msg_flags on every read.
  void Reset() {
    for (size_t k = 0; k < headers.size(); ++k) {
      msghdr& h = headers[k].msg_hdr;
      h.msg_control = control.data() + k * kControlSize;
      h.msg_controllen = kControlSize;
      h.msg_flags = 0;
    }
  }
  // Room for the drop count the kernel adds to every datagram.
  static constexpr size_t kControlSize = CMSG_SPACE(sizeof(uint32_t));

  std::vector<uint8_t> bytes;
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovecs;
  std::vector<char> control;
};

// What the receiving task tracks of its listener.
struct Receiver::Watch {
  Clock::time_point timeoutAt;                // a "timeout" is recorded then
  uint64_t unwarnedDrops = 0;                 // dropped since the last warning
  uint64_t unrecorded = 0;                    // accepted, not yet in the "success" count
  uint64_t unrecordedUnusable = 0;            // refused by the handler, not yet counted
  uint64_t unrecordedDrops = 0;               // dropped, not yet in the "dropped" count
  Clock::time_point recordedAt{};             // time of the last recording of counts
  std::optional<Clock::time_point> warnedAt;  // time of the last warning, if any
};

base::Result<std::unique_ptr<Receiver>> NewReceiver(
    std::vector<std::unique_ptr<UDPListener>> listeners, DatagramHandler handler,
    ReceiverOptions options) {
  for (const auto& l : listeners) {
    if (!SetReadWait(l->fd(), options.receiveTimeout)) {
      return base::Fail(
          fmt::format("receive time-out of {}: {}", l->address(), base::ErrnoText(errno)));
    }
  }
  return std::unique_ptr<Receiver>(new Receiver(std::move(listeners), std::move(handler), options));
}

Receiver::Receiver(std::vector<std::unique_ptr<UDPListener>> listeners, DatagramHandler handler,
                   ReceiverOptions options)
    : listeners_(std::move(listeners)),
      handler_(std::move(handler)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      watches_(listeners_.size()) {}

Receiver::~Receiver() = default;

void Receiver::Start(base::StopScope& scope) {
  for (size_t i = 0; i < listeners_.size(); ++i) {
    logging::Debug("starting udp listener {} routine", listeners_[i]->address());
    scope.Go([this, i](std::stop_token stop) { run(stop, i); });
  }
}

// The task reads its socket itself, blocking, instead of waiting for
// readiness first: that halves the system calls per datagram at low rates,
// where the intake's cost is mostly the cost of waking up.
void Receiver::run(const std::stop_token& stop, size_t i) {
  UDPListener& listener = *listeners_[i];
  const int fd = listener.fd();
  // A blocked read of a socket whose receiving side is shut down returns at
  // once (shutdown reports ENOTCONN for an unconnected socket but still
  // does that).
  std::stop_callback onStop(stop, [fd] { ::shutdown(fd, SHUT_RD); });
  Batch batch(std::max(1u, options_.batch), listener.bufferSize());
  const auto count = static_cast<unsigned>(batch.headers.size());
  watches_[i].timeoutAt = clock_.SteadyNow() + options_.receiveTimeout;
  bool waitingLess = false;  // whether the read wait is kRecordPeriod
  auto lastRead = clock_.SteadyNow();
  Clock::duration pause{};

  while (!stop.stop_requested()) {
    if (pause > Clock::duration::zero() && !clock_.SleepFor(pause, stop)) break;
    batch.Reset();
    const int n = ::recvmmsg(fd, batch.headers.data(), count, MSG_WAITFORONE, nullptr);
    const int err = errno;
    if (stop.stop_requested()) break;
    const auto now = clock_.SteadyNow();
    pause = n > 0 ? PauseBeforeNextRead(static_cast<unsigned>(n), count, now - lastRead)
                  : Clock::duration::zero();
    lastRead = now;
    if (n > 0) {
      handOn(i, batch, static_cast<unsigned>(n), now);
    } else if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // A full receiveTimeout without a datagram: the timeout is due even
      // if the clock's reading comes a hair early.
      if (!waitingLess) watches_[i].timeoutAt = now;
    } else if (n < 0 && err != EINTR) {
      (void)listener.readFailed(err);
    }
    const bool pending = dueWork(i, now);
    if (pending != waitingLess &&
        SetReadWait(fd, pending ? kRecordPeriod : options_.receiveTimeout)) {
      waitingLess = pending;
    }
  }
  listener.recordMetric("success", watches_[i].unrecorded);
  listener.recordMetric(kDecodeErrorResult, watches_[i].unrecordedUnusable);
  listener.recordMetric("dropped", watches_[i].unrecordedDrops);
  logging::Debug("udp listener {} received done signal", listener.address());
}

void Receiver::handOn(size_t i, Batch& batch, unsigned count, Clock::time_point now) {
  UDPListener& listener = *listeners_[i];
  uint64_t accepted = 0;
  uint64_t unusable = 0;
  for (unsigned k = 0; k < count; ++k) {
    msghdr& h = batch.headers[k].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        uint32_t reported;
        std::memcpy(&reported, CMSG_DATA(c), sizeof reported);
        noteDrops(i, reported);
      }
    }
    const size_t length = batch.headers[k].msg_len;
    if (!listener.accept(length, now)) continue;
    const std::span<const uint8_t> datagram(static_cast<const uint8_t*>(h.msg_iov->iov_base),
                                            length);
    if (handler_(i, datagram)) {
      ++accepted;
    } else {
      ++unusable;
    }
  }
  watches_[i].unrecorded += accepted;
  watches_[i].unrecordedUnusable += unusable;
  watches_[i].timeoutAt = now + options_.receiveTimeout;
}

void Receiver::noteDrops(size_t i, uint32_t reported) {
  const uint64_t added = listeners_[i]->noteDropCount(reported);
  watches_[i].unwarnedDrops += added;
  watches_[i].unrecordedDrops += added;
}

bool Receiver::dueWork(size_t i, Clock::time_point now) {
  Watch& w = watches_[i];
  UDPListener& listener = *listeners_[i];
  if (now >= w.timeoutAt) {
    listener.recordMetric("timeout");
    w.timeoutAt = now + options_.receiveTimeout;
  }
  if ((w.unrecorded != 0 || w.unrecordedUnusable != 0 || w.unrecordedDrops != 0) &&
      now - w.recordedAt >= kRecordPeriod) {
    listener.recordMetric("success", w.unrecorded);
    listener.recordMetric(kDecodeErrorResult, w.unrecordedUnusable);
    listener.recordMetric("dropped", w.unrecordedDrops);
    w.unrecorded = 0;
    w.unrecordedUnusable = 0;
    w.unrecordedDrops = 0;
    w.recordedAt = now;
  }
  if (w.unwarnedDrops != 0) {
    if (!w.warnedAt || now - *w.warnedAt >= options_.dropWarningPeriod) {
      listener.logEntry()
          .WithField("dropped", static_cast<int64_t>(w.unwarnedDrops))
          .WithField("dropped_total", static_cast<int64_t>(listener.kernelDrops()))
          .Warning("UDP frames dropped by the kernel: the intake did not keep up");
      w.unwarnedDrops = 0;
      w.warnedAt = now;
    }
  }
  return w.unrecorded != 0 || w.unrecordedUnusable != 0 || w.unrecordedDrops != 0 ||
         w.unwarnedDrops != 0;
}

}  // namespace udp_listener
