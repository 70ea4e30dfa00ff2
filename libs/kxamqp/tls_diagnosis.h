// TLS diagnosis: which check of a TLS handshake failed, told from OpenSSL's
// verification result and the alerts sent and received, for the log of a
// failed connection attempt.
//
// The TLS layer under Proton calls OnTlsInfo (installed on every SSL object
// by the SSL_new interposer of tls_keylog.cpp) on the thread that drives the
// transport; a TlsDiagnosisScope on that thread names the record it fills.
// A record belongs to one connection and is used under that connection's
// lock.
#pragma once

#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace kxamqp {

struct TlsFailure {
  std::optional<long> verifyResult;  // X509_V_ERR_* of a failed verification
  std::optional<int> alertReceived;  // the peer's alert (description)
  std::optional<int> alertSent;      // our alert (description)
};

// Fills `record` from TLS events on this thread while it lives.
class TlsDiagnosisScope {
 public:
  explicit TlsDiagnosisScope(TlsFailure* record);
  ~TlsDiagnosisScope();
  TlsDiagnosisScope(const TlsDiagnosisScope&) = delete;
  TlsDiagnosisScope& operator=(const TlsDiagnosisScope&) = delete;

 private:
  TlsFailure* previous_;
};

// Installed on each new SSL object.
void OnTlsInfo(const SSL* ssl, int where, int ret);

// The failed check in words, or none when the record names none:
// "the broker's certificate is not trusted: expired" (also "not yet
// valid", "host name mismatch", "untrusted issuer", or OpenSSL's text of
// another verification error), or "the broker refused the client
// certificate: <alert>".
std::optional<std::string> DescribeTlsFailure(const TlsFailure& failure);

}  // namespace kxamqp
