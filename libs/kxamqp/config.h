// Config: the configuration record of the AMQP connection library (the
// "amqp" section of a service configuration) and its validation.
#pragma once

#include <cstdint>
#include <string>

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

struct Config {
  std::string Url;
  AuthenticationType Authentication;
  std::string Credential;
  std::string Secret;  // never logged, shown or written out
  base::Duration SendTimeout{0};
  base::Duration ReceiveTimeout{0};
  base::Duration AcceptMessageTimeout{0};
  int64_t MaxFailuresUntilReconnect = 0;
  int64_t MaxTimeoutsUntilReconnect = 0;
  std::string Identifier;
  bool DebugTLS = false;
  TlsConfig TLS;

  // The first failure of: "missing url parameter", "invalid url",
  // "unsupported url scheme %s", "unsupported authentication method %s",
  // "amqp.tls.cert_file is set without amqp.tls.key_file" (or the other way
  // round), "cannot read amqp.tls.<key> <path>: <reason>".
  base::Status Validate() const;

  // The record for display: "Url", "Authentication", "SendTimeout",
  // "ReceiveTimeout", "AcceptMessageTimeout", "MaxTimeoutsUntilReconnect",
  // "Identifier", "DebugTLS" in that order, durations in nanoseconds. Never
  // the credential, the secret or MaxFailuresUntilReconnect. A password in
  // the URL is masked.
  base::Result<std::string> MarshalJSON() const;
};

// `url` with the password of its user information (if any) replaced by
// "xxxxx"; the user name and everything else unchanged. Text that does not
// parse as a URL is returned as it is.
std::string MaskPassword(const std::string& url);

}  // namespace kxamqp
