// Config: the configuration record of the AMQP connection library (the
// "amqp" section of a service configuration) and its validation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/duration.h"
#include "libs/base/error.h"

namespace kxamqp {

// "SASL", "AZURESB", "ANONYMOUS" or "" (nothing configured by the library).
using AuthenticationType = std::string;

// True for exactly the four accepted authentication values.
bool Valid(const AuthenticationType& type);

// Files of a TLS connection of its own (PEM): `CAFile` replaces the system
// trust store for the broker's certificate; `CertFile` and `KeyFile` (both or
// neither) are the client certificate that a broker asking for one gets.
// All empty: the system trust store and no client certificate.
struct TlsConfig {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;

  bool empty() const { return CAFile.empty() && CertFile.empty() && KeyFile.empty(); }
};

// The pauses between reconnection attempts grow from this one...
inline constexpr base::Duration kFirstReconnectDelay = std::chrono::milliseconds(500);
// ...up to this one unless configured (amqp.max_reconnect_delay).
inline constexpr base::Duration kDefaultMaxReconnectDelay = std::chrono::seconds(30);
// The AMQP idle time-out offered to the broker unless configured
// (amqp.idle_timeout).
inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(30);

struct Config {
  std::string Url;
  // Further brokers of the same cluster, tried in turn after Url (same
  // form as Url, credentials in the URL allowed).
  std::vector<std::string> FailoverUrls;
  AuthenticationType Authentication;
  std::string Credential;
  std::string Secret;  // never logged, shown or written out
  base::Duration SendTimeout{0};
  base::Duration ReceiveTimeout{0};
  base::Duration AcceptMessageTimeout{0};
  int64_t MaxFailuresUntilReconnect = 0;
  int64_t MaxTimeoutsUntilReconnect = 0;
  // The longest pause between two reconnection attempts; zero or less:
  // kDefaultMaxReconnectDelay.
  base::Duration MaxReconnectDelay = kDefaultMaxReconnectDelay;
  // The AMQP idle time-out offered to the broker: a connection that carries
  // no frame for twice as long counts as broken. Zero: none.
  base::Duration IdleTimeout = kDefaultIdleTimeout;
  std::string Identifier;
  bool DebugTLS = false;
  TlsConfig TLS;

  // The first failure of: "missing url parameter", "invalid url",
  // "unsupported url scheme %s", the same two for an entry of FailoverUrls
  // as "amqp.failover_urls[i]: <failure>", "unsupported authentication
  // method %s", "amqp.idle_timeout must not be negative",
  // "amqp.tls.cert_file is set without amqp.tls.key_file" (or the other way
  // round), "cannot read amqp.tls.<key> <path>: <reason>", and the failures
  // of CheckClientCertificate.
  base::Status Validate() const;

  // The record for display: "Url", "FailoverUrls", "Authentication",
  // "SendTimeout", "ReceiveTimeout", "AcceptMessageTimeout",
  // "MaxTimeoutsUntilReconnect", "Identifier", "DebugTLS",
  // "MaxReconnectDelay", "IdleTimeout" in that order, durations in
  // nanoseconds. Never the credential, the secret or
  // MaxFailuresUntilReconnect. A password in a URL is masked.
  base::Result<std::string> MarshalJSON() const;
};

// Loads the client certificate and its key (PEM) and checks that they
// belong together: "amqp.tls.key_file <key> does not match the certificate
// in amqp.tls.cert_file <cert>", or "cannot load amqp.tls.<key> <path>:
// <OpenSSL's reason>" ("no PEM data" when it gives none).
base::Status CheckClientCertificate(const std::string& certFile, const std::string& keyFile);

// The broker addresses in the order they are tried: Url, then FailoverUrls.
std::vector<std::string> BrokerUrls(const Config& config);

// `url` with the password of its user information (if any) replaced by
// "xxxxx"; the user name and everything else unchanged. Text that does not
// parse as a URL is returned as it is.
std::string MaskPassword(const std::string& url);

}  // namespace kxamqp
