/*
 * Checks a connection configuration, tests a client certificate against its key with OpenSSL, and
 * renders the configuration as JSON for display. Validation goes from plain string checks to
 * checks that open files, and the first failure is handed straight up as the result. The functions
 * share no state of their own, but the certificate check works with OpenSSL's per-thread error
 * queue and empties it on its OpenSSL failures, so that no old entry is taken for the reason of a
 * later one.
 */
#include "libs/kxamqp/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

namespace kxamqp {
namespace {

bool validScheme(std::string_view scheme) {
  std::string lower(scheme);
  // The cast matters: tolower is undefined for a negative char. "AMQPS" becomes "amqps" and
  // passes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "amqp" || lower == "amqps";
}

base::Status readable(std::string_view key, const std::string& path) {
  // An empty path means the file is not configured, which is no failure.
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in)
    return base::Fail(
        fmt::format("cannot read amqp.tls.{} {}: {}", key, path, base::ErrnoText(errno)));
  return {};
}

base::Status validateTls(const TlsConfig& tls) {
  if (!tls.CertFile.empty() && tls.KeyFile.empty()) {
    return base::Fail("amqp.tls.cert_file is set without amqp.tls.key_file");
  }
  if (tls.CertFile.empty() && !tls.KeyFile.empty()) {
    return base::Fail("amqp.tls.key_file is set without amqp.tls.cert_file");
  }
  // These checks only open the files; the CA file's contents are not parsed here.
  if (auto s = readable("ca_file", tls.CAFile); !s) return s;
  if (auto s = readable("cert_file", tls.CertFile); !s) return s;
  if (auto s = readable("key_file", tls.KeyFile); !s) return s;
  // Both or neither are set by now, so testing CertFile alone is enough.
  if (tls.CertFile.empty()) return {};
  return CheckClientCertificate(tls.CertFile, tls.KeyFile);
}

// The text of OpenSSL's most recent error, and the queue emptied.
std::string sslErrorText() {
  // Peeks at the newest entry, as ERR_get_error would return the oldest. The code is copied out
  // before the queue is cleared.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  if (code == 0) return "no PEM data";
  return reason != nullptr ? reason : "unknown error";
}

base::Status validateUrl(const std::string& text) {
  // A URI reference may lack a scheme, so "broker/path" parses and fails only at the scheme check.
  // "localhost:5672" fails there too, with "localhost" read as its scheme.
  auto url = boost::urls::parse_uri_reference(text);
  if (!url) return base::Fail("invalid url");
  if (!validScheme(url->scheme())) {
    return base::Fail(fmt::format("unsupported url scheme {}", url->scheme()));
  }
  return {};
}

}  // namespace

bool Valid(const AuthenticationType& type) {
  return type.empty() || type == "SASL" || type == "AZURESB" || type == "ANONYMOUS";
}

base::Status Config::Validate() const {
  if (Url.empty()) return base::Fail("missing url parameter");
  if (auto s = validateUrl(Url); !s) return s;
  for (size_t i = 0; i < FailoverUrls.size(); ++i) {
    auto s = FailoverUrls[i].empty() ? base::Fail("missing url parameter")
                                     : validateUrl(FailoverUrls[i]);
    // The index counts from zero and leaves Url out: a bad first failover entry is reported as
    // amqp.failover_urls[0].
    if (!s) return base::Fail(fmt::format("amqp.failover_urls[{}]: {}", i, s.error().Text()));
  }
  if (!Valid(Authentication)) {
    return base::Fail(fmt::format("unsupported authentication method {}", Authentication));
  }
  if (IdleTimeout < base::Duration::zero()) {
    return base::Fail("amqp.idle_timeout must not be negative");
  }
  return validateTls(TLS);
}

base::Status CheckClientCertificate(const std::string& certFile, const std::string& keyFile) {
  using FilePtr = std::unique_ptr<FILE, decltype(&fclose)>;
  FilePtr certIn(fopen(certFile.c_str(), "re"), &fclose);
  if (!certIn) {
    return base::Fail(
        fmt::format("cannot read amqp.tls.cert_file {}: {}", certFile, base::ErrnoText(errno)));
  }
  // Reads only the first certificate in the file, so in a chain the client's own must come first
  // to match the key.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(certIn.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    return base::Fail(
        fmt::format("cannot load amqp.tls.cert_file {}: {}", certFile, sslErrorText()));
  }
  FilePtr keyIn(fopen(keyFile.c_str(), "re"), &fclose);
  if (!keyIn) {
    return base::Fail(
        fmt::format("cannot read amqp.tls.key_file {}: {}", keyFile, base::ErrnoText(errno)));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    return base::Fail(fmt::format("cannot load amqp.tls.key_file {}: {}", keyFile, sslErrorText()));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // A mismatch leaves an entry in the queue; the message below doesn't need it, and a later
    // OpenSSL call on this thread could misread it.
    ERR_clear_error();
    return base::Fail(
        fmt::format("amqp.tls.key_file {} does not match the certificate in amqp.tls.cert_file {}",
                    keyFile, certFile));
  }
  return {};
}

std::vector<std::string> BrokerUrls(const Config& config) {
  std::vector<std::string> urls{config.Url};
  urls.insert(urls.end(), config.FailoverUrls.begin(), config.FailoverUrls.end());
  return urls;
}

base::Result<std::string> Config::MarshalJSON() const {
  try {
    // ordered_json keeps the order of insertion, where plain json would sort the keys; the
    // assignments below therefore fix the output order.
    nlohmann::ordered_json j;
    j["Url"] = MaskPassword(Url);
    nlohmann::ordered_json failover = nlohmann::ordered_json::array();
    for (const auto& url : FailoverUrls) failover.push_back(MaskPassword(url));
    j["FailoverUrls"] = failover;
    j["Authentication"] = Authentication;
    j["SendTimeout"] = SendTimeout.count();
    j["ReceiveTimeout"] = ReceiveTimeout.count();
    j["AcceptMessageTimeout"] = AcceptMessageTimeout.count();
    j["MaxTimeoutsUntilReconnect"] = MaxTimeoutsUntilReconnect;
    j["Identifier"] = Identifier;
    j["DebugTLS"] = DebugTLS;
    j["MaxReconnectDelay"] = MaxReconnectDelay.count();
    j["IdleTimeout"] = IdleTimeout.count();
    // dump throws on a string that is not valid UTF-8, which the catch turns into a failed result.
    return j.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

std::string MaskPassword(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url masked(*parsed);
  masked.set_password("xxxxx");
  return std::string(masked.buffer());
}

}  // namespace kxamqp
