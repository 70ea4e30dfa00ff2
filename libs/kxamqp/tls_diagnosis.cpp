/*
 * Notes why a TLS handshake failed and puts it into words. A TlsDiagnosisScope points the current
 * thread at a record, OnTlsInfo fills that record from the alerts OpenSSL reports on the same
 * thread, and DescribeTlsFailure turns it into text. The first value noted in each field is kept.
 */
#include "libs/kxamqp/tls_diagnosis.h"

#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace kxamqp {
namespace {

// Null outside a scope, which makes OnTlsInfo ignore the event.
thread_local TlsFailure* currentRecord = nullptr;

// The alerts a server sends when it does not accept the client certificate.
bool refusesClientCertificate(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
    case SSL_AD_DECRYPT_ERROR: return true;
    default: return false;
  }
}

std::string verifyText(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "not yet valid";
    // Proton checks the host name itself and reports a mismatch as an
    // application verification failure.
    case X509_V_ERR_APPLICATION_VERIFICATION:
    case X509_V_ERR_HOSTNAME_MISMATCH: return "host name mismatch";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return "untrusted issuer";
    default: return X509_verify_cert_error_string(result);
  }
}

}  // namespace

TlsDiagnosisScope::TlsDiagnosisScope(TlsFailure* record) : previous_(currentRecord) {
  currentRecord = record;
}

// Putting the previous record back lets scopes nest, provided they end in reverse order on the
// thread that opened them.
TlsDiagnosisScope::~TlsDiagnosisScope() { currentRecord = previous_; }

void OnTlsInfo(const SSL* ssl, int where, int ret) {
  TlsFailure* record = currentRecord;
  if (record == nullptr || (where & SSL_CB_ALERT) == 0) return;
  // The low byte is the alert's description and the next one its level: 0x022d is a fatal alert
  // 45, certificate expired.
  const int description = ret & 0xff;
  if ((where & SSL_CB_READ) != 0) {
    // A close_notify is the normal end of a session, not a failure.
    if (!record->alertReceived && description != SSL_AD_CLOSE_NOTIFY)
      record->alertReceived = description;
    return;
  }
  if (description == SSL_AD_CLOSE_NOTIFY) return;
  if (!record->alertSent) record->alertSent = description;
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && !record->verifyResult) record->verifyResult = verify;
}

std::optional<std::string> DescribeTlsFailure(const TlsFailure& failure) {
  // Our own verdict on the broker's certificate takes precedence over an alert received. An alert
  // we sent without a failed verification yields no text.
  if (failure.verifyResult) {
    return fmt::format("the broker's certificate is not trusted: {}",
                       verifyText(*failure.verifyResult));
  }
  if (failure.alertReceived && refusesClientCertificate(*failure.alertReceived)) {
    return fmt::format("the broker refused the client certificate: {}",
                       SSL_alert_desc_string_long(*failure.alertReceived));
  }
  return std::nullopt;
}

}  // namespace kxamqp
