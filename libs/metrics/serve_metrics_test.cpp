/*
 * Checks the metrics HTTP endpoint end to end: a facade is started on a real port, told to serve,
 * and its answers are read back over plain sockets with no HTTP library between. The function that
 * ServeMetrics returns ends the serving, so the tests call it before they wait on the fixture's
 * scope. The two failure cases, a port already taken and a port beyond 16 bits, are judged by the
 * captured error log instead of by requests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "libs/base/stop_scope.h"
#include "libs/base/testing/free_port.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/metrics/metrics.h"
#include "libs/metrics/testing/facade_fixture.h"

namespace metrics {
namespace {

using test_support::familyNamed;
using test_support::gunzip;
using test_support::parseWithPrometheusClient;
using ::testing::HasSubstr;

// A listening TCP socket on a free loopback port; closed when destroyed.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in addr is still 0 here, so the kernel picks a free one; getsockname below reads
    // back which.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  int fd;
  int port;
};

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One request over a fresh connection (the server listens from its start
// on).
HttpAnswer httpRequest(int port, const std::string& method, const std::string& target,
                       const std::string& extraHeaders = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to port " << port;
    close(fd);
    return {};
  }
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders +
                        "Connection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the peer has already closed into an error return; a SIGPIPE
  // would end the whole test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  // Reads until the peer closes (0) or an error (negative), so the body length is never parsed
  // from the headers.
  while (ssize_t n = recv(fd, buf, sizeof buf, 0)) {
    if (n < 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  HttpAnswer answer;
  auto end = raw.find("\r\n\r\n");
  // An answer without a complete header block keeps status 0, which fails the status checks of the
  // callers.
  if (end == std::string::npos) return answer;
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 404 Not Found" gives "404".
  answer.status = std::stoi(raw.substr(9, 3));
  return answer;
}

class ServeMetricsTest : public test_support::FacadeFixture {};

TEST_F(ServeMetricsTest, ServesTheExpositionOnItsOwnPort) {
  int port = base::testing::FreePort();
  ASSERT_TRUE(facade_.Start(scope_, Config{true, PrometheusConfig{port, true}}, std::nullopt));
  // Recorded before serving begins; the single frame is the value 1 expected in the first scrape.
  facade_.RecordUDPMetrics(Prefix::FromRS, "rx", "RCU", "0.0.0.0:60300", "connection_0", "success");
  auto shutdown = facade_.ServeMetrics(scope_);

  HttpAnswer plain = httpRequest(port, "GET", "/metrics");
  ASSERT_EQ(plain.status, 200) << plain.head;
  EXPECT_THAT(plain.head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  auto families = parseWithPrometheusClient(plain.body);
  const auto* udp = familyNamed(families, "udp_receive_count");
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ((*udp)["samples"][0]["value"], 1);
  EXPECT_NE(familyNamed(families, "process_resident_memory_bytes"), nullptr);
  EXPECT_EQ(familyNamed(families, "build_info"), nullptr);  // not in the first minute

  // POST is answered like GET, and compression is used when the request offers it.
  HttpAnswer zipped = httpRequest(port, "POST", "/metrics", "Accept-Encoding: gzip\r\n");
  ASSERT_EQ(zipped.status, 200);
  EXPECT_THAT(zipped.head, HasSubstr("Content-Encoding: gzip"));
  EXPECT_NE(familyNamed(parseWithPrometheusClient(gunzip(zipped.body)), "udp_receive_count"),
            nullptr);

  // Only the exact path is served: neither another path nor one below /metrics matches.
  EXPECT_EQ(httpRequest(port, "GET", "/other").status, 404);
  EXPECT_EQ(httpRequest(port, "GET", "/metrics/x").status, 404);

  shutdown();
  scope_.Wait();  // the serving task has ended
}

TEST_F(ServeMetricsTest, PortInUseIsLoggedAndTheServiceGoesOn) {
  logging::testing::LogCapture logs;
  // Holds the port until the test ends, so the facade's own bind to it must fail.
  Listener taken;
  ASSERT_TRUE(
      facade_.Start(scope_, Config{true, PrometheusConfig{taken.port, true}}, std::nullopt));
  auto shutdown = facade_.ServeMetrics(scope_);
  // Read without any wait, so the failure has to be logged by the time ServeMetrics returns.
  EXPECT_EQ(logs.With("http server stopped unexpectedly", "error").size(), 1u);
  facade_.RecordTrainMode("RCU", "x", 1);  // recording goes on
  shutdown();
  scope_.Stop();
  scope_.Wait();
}

TEST_F(ServeMetricsTest, OutOfRangePortOpensNothing) {
  logging::testing::LogCapture logs;
  // 65536 + 80 is 65616, which would become port 80 if cut to 16 bits. Start still succeeds; the
  // port is reported when serving is asked for.
  ASSERT_TRUE(
      facade_.Start(scope_, Config{false, PrometheusConfig{65536 + 80, true}}, std::nullopt));
  // The returned function is called at once: it must be callable even when nothing was opened.
  facade_.ServeMetrics(scope_)();
  EXPECT_EQ(logs.With("metrics port 65616 is out of range", "error").size(), 1u);
}

}  // namespace
}  // namespace metrics
