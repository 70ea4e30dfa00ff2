// RawClient (test helper): a raw HTTP/1.1 client over a real TCP socket, so
// tests can send malformed, slow, pipelined or oversized input byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/base/clock.h"

namespace async::testing {

struct ParsedResponse {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;

  // Value of the first header `name` (case-insensitive), nullopt if absent.
  std::optional<std::string> Header(std::string_view name) const {
    // Starting at the first CRLF skips the status line. The last header line has no CRLF of its
    // own and runs to the end of head.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const size_t start = pos + 2;
      const size_t end = head.find("\r\n", start);
      std::string_view line(head.data() + start,
                            (end == std::string::npos ? head.size() : end) - start);
      const size_t colon = line.find(':');
      // Comparing lengths first keeps name[i] in range. For "Content-Length: 5" and the name
      // "content-length", colon and name.size() are both 14, and the value becomes "5".
      if (colon != std::string_view::npos && colon == name.size()) {
        bool same = true;
        for (size_t i = 0; i < colon; ++i) {
          if (std::tolower(static_cast<unsigned char>(line[i])) !=
              std::tolower(static_cast<unsigned char>(name[i]))) {
            same = false;
          }
        }
        if (same) {
          std::string_view v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          return std::string(v);
        }
      }
      pos = end;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the peer has closed or reset the connection.
  bool Send(std::string_view data) {
    // send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL makes a
    // write to a closed connection return an error instead of raising SIGPIPE, which would end the
    // test process.
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response (Content-Length framed, or until close). nullopt when
  // the connection ends or `limit` passes before a full response.
  std::optional<ParsedResponse> Read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = base::RealClock().SteadyNow() + limit;
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    ParsedResponse r;
    r.head = buffer_.substr(0, headEnd);
    // "HTTP/1.1 200" is 12 characters with the status at offset 9; a shorter head has no full
    // status to cut out.
    if (r.head.size() < 12) return std::nullopt;
    r.status = std::stoi(r.head.substr(9, 3));
    size_t length = 0;
    if (auto cl = r.Header("Content-Length")) length = std::stoul(*cl);
    // For "HTTP/1.1 200 OK" followed by "Content-Length: 5", headEnd is 34, so the response is
    // complete at 34 + 4 + 5 = 43 bytes; the 4 is the CRLF pair that ends the head.
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buffer_.substr(headEnd + 4, length);
    // Bytes of a pipelined next response stay at the front for the next Read.
    buffer_.erase(0, headEnd + 4 + length);
    return r;
  }

  // True when the server closes the connection within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto deadline = base::RealClock().SteadyNow() + limit;
    for (;;) {
      const int r = pollFor(deadline);
      if (r == 0) return false;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      // Data that arrives before the close is kept, so a later Read can still return it.
      buffer_.append(tmp, static_cast<size_t>(n));
    }
  }

  int fd() const { return fd_; }

 private:
  int pollFor(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - base::RealClock().SteadyNow());
    // poll takes a negative timeout as no limit, so a passed deadline must end here. Less than a
    // millisecond left rounds down to 0 and also counts as passed.
    if (left.count() <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count()));
  }
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (pollFor(deadline) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buffer_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Bytes received but not yet returned; a Read that runs out of time leaves them for a later
  // call.
  std::string buffer_;
};

}  // namespace async::testing
