#include "libs/kxamqp/tls_keylog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "libs/base/mutex.h"
#include "libs/kxamqp/tls_diagnosis.h"

namespace kxamqp {
namespace {

base::Mutex keyLogMu;  // serialises writes and the swap of the descriptor
std::atomic<int> keyLogFd{-1};

void writeKeyLine(const SSL* /*ssl*/, const char* line) {
  base::MutexLock lock(keyLogMu);
  int fd = keyLogFd.load();
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

using SslNewFn = SSL* (*)(SSL_CTX*);

SslNewFn realSslNew() {
  static SslNewFn fn = reinterpret_cast<SslNewFn>(dlsym(RTLD_NEXT, "SSL_new"));
  return fn;
}

}  // namespace

base::Status EnableTlsKeyLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  // An existing file keeps its mode on open: make it owner-only too.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("chmod {}: {}", path, base::ErrnoText(err)));
  }
  base::MutexLock lock(keyLogMu);
  int old = keyLogFd.exchange(fd);
  if (old >= 0) ::close(old);
  return {};
}

void TEST_DisableTlsKeyLog() {
  base::MutexLock lock(keyLogMu);
  int old = keyLogFd.exchange(-1);
  if (old >= 0) ::close(old);
}

}  // namespace kxamqp

// Interposes OpenSSL's SSL_new for the whole executable (see the header).
extern "C" __attribute__((visibility("default"))) SSL* SSL_new(SSL_CTX* ctx) {
  if (ctx != nullptr && kxamqp::keyLogFd.load() >= 0) {
    SSL_CTX_set_keylog_callback(ctx, kxamqp::writeKeyLine);
  }
  auto real = kxamqp::realSslNew();
  if (real == nullptr) return nullptr;
  SSL* ssl = real(ctx);
  // Records which check of a failing handshake failed (tls_diagnosis.h).
  if (ssl != nullptr) SSL_set_info_callback(ssl, kxamqp::OnTlsInfo);
  return ssl;
}
