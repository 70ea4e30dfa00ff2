// Failed TLS handshakes against a TLS server of the test's own: the log
// names the check that failed, and failing again and again costs no memory.
#include "libs/kxamqp/tls_diagnosis.h"

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "libs/kxamqp/client.h"
#include "libs/kxamqp/config.h"
#include "libs/kxamqp/testing/test_pki.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;

// A TLS server on a loopback port that completes (or fails) the handshake
// of each connection, reads until the client goes, and closes. With
// `clientCa` it requires a client certificate of that CA.
class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key, const std::string& clientCa = "") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    if (!clientCa.empty()) {
      SSL_CTX_load_verify_locations(ctx_, clientCa.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~TlsServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        char buf[256];
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(client);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

class TlsDiagnosisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TestPki(testing::TestPki::Make(::testing::TempDir() + "/tls_diag_pki"));
    other_ = new testing::TestPki(testing::TestPki::Make(::testing::TempDir() + "/tls_diag_other"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
  }
  // The error of one dial of `host`:`port` with `tls`.
  static std::string dialError(const std::string& host, int port, const TlsConfig& tls) {
    auto conn =
        ClientConnection::Dial(CallContext::Background().WithTimeout(10s),
                               DialOptions{fmt::format("amqps://{}:{}", host, port), {}, tls});
    return conn ? std::string() : conn.error().Text();
  }
  static testing::TestPki* pki_;
  static testing::TestPki* other_;
};

testing::TestPki* TlsDiagnosisTest::pki_ = nullptr;
testing::TestPki* TlsDiagnosisTest::other_ = nullptr;

TEST_F(TlsDiagnosisTest, TheLogNamesTheCheckThatFailed) {
  ASSERT_TRUE(pki_->ok && other_->ok);
  struct Case {
    std::string name;
    std::string serverCert;
    std::string clientCa;  // the server asks for a client certificate of this CA
    std::string host;
    TlsConfig tls;
    std::string want;  // the start of the error
  };
  const testing::TestPki& p = *pki_;
  const Case cases[] = {
      {"expired",
       p.expiredCert,
       "",
       "localhost",
       {p.caFile, "", ""},
       "the broker's certificate is not trusted: expired: "},
      {"not yet valid",
       p.futureCert,
       "",
       "localhost",
       {p.caFile, "", ""},
       "the broker's certificate is not trusted: not yet valid: "},
      {"host name mismatch",
       p.serverCert,
       "",
       "127.0.0.1",
       {p.caFile, "", ""},
       "the broker's certificate is not trusted: host name mismatch: "},
      {"untrusted issuer",
       p.serverCert,
       "",
       "localhost",
       {other_->caFile, "", ""},
       "the broker's certificate is not trusted: untrusted issuer: "},
      {"no client certificate",
       p.serverCert,
       p.caFile,
       "localhost",
       {p.caFile, "", ""},
       "the broker refused the client certificate: "},
      {"client certificate of another CA",
       p.serverCert,
       p.caFile,
       "localhost",
       {p.caFile, other_->clientCert, other_->clientKey},
       "the broker refused the client certificate: "},
      {"client key of another certificate",
       p.serverCert,
       p.caFile,
       "localhost",
       {p.caFile, p.clientCert, p.strayKey},
       "the client key does not match its certificate: amqp.tls.key_file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.serverCert, p.serverKey, c.clientCa);
    ASSERT_NE(server.port(), 0);
    const std::string error = dialError(c.host, server.port(), c.tls);
    EXPECT_TRUE(error.starts_with(c.want)) << error;
  }
  // And the handshake that passes every check.
  TlsServer server(p.serverCert, p.serverKey, p.caFile);
  const std::string error =
      dialError("localhost", server.port(), {p.caFile, p.clientCert, p.clientKey});
  EXPECT_EQ(error.find("certificate"), std::string::npos) << error;
}

// Bytes the allocator holds for the program right now.
size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Handshakes that keep failing hold on to nothing: a client key that does
// not match its certificate (whose TLS context the TLS library's
// constructor used to leak) and a broker certificate that has expired.
TEST_F(TlsDiagnosisTest, FailingHandshakesAgainAndAgainKeepNoMemory) {
  ASSERT_TRUE(pki_->ok);
  const testing::TestPki& p = *pki_;
  TlsServer expired(p.expiredCert, p.serverKey);
  struct Case {
    std::string name;
    TlsConfig tls;
  };
  const Case cases[] = {
      {"mismatched client key", {p.caFile, p.clientCert, p.strayKey}},
      {"expired broker certificate", {p.caFile, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm-up: one-time allocations of the TLS library and the logger.
    for (int i = 0; i < 10; ++i) (void)dialError("localhost", expired.port(), c.tls);
    const size_t before = heapInUse();
    constexpr int kAttempts = 100;
    for (int i = 0; i < kAttempts; ++i) {
      ASSERT_NE(dialError("localhost", expired.port(), c.tls), "");
    }
    const size_t after = heapInUse();
    const double perAttempt =
        after > before ? static_cast<double>(after - before) / kAttempts : 0.0;
    std::printf("%s: heap %+.0f bytes per failed attempt over %d attempts\n", c.name.c_str(),
                after >= before ? perAttempt : -static_cast<double>(before - after) / kAttempts,
                kAttempts);
    // A leaked TLS context is tens of kilobytes; allow well under one.
    EXPECT_LT(perAttempt, 1024.0);
  }
}

}  // namespace
}  // namespace kxamqp
