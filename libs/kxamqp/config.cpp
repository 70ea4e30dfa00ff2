#include "libs/kxamqp/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

namespace kxamqp {
namespace {

bool validScheme(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "amqp" || lower == "amqps";
}

base::Status readable(std::string_view key, const std::string& path) {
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
  if (auto s = readable("ca_file", tls.CAFile); !s) return s;
  if (auto s = readable("cert_file", tls.CertFile); !s) return s;
  return readable("key_file", tls.KeyFile);
}

}  // namespace

bool Valid(const AuthenticationType& type) {
  return type.empty() || type == "SASL" || type == "AZURESB" || type == "ANONYMOUS";
}

base::Status Config::Validate() const {
  if (Url.empty()) return base::Fail("missing url parameter");
  auto url = boost::urls::parse_uri_reference(Url);
  if (!url) return base::Fail("invalid url");
  if (!validScheme(url->scheme())) {
    return base::Fail(fmt::format("unsupported url scheme {}", url->scheme()));
  }
  if (!Valid(Authentication)) {
    return base::Fail(fmt::format("unsupported authentication method {}", Authentication));
  }
  return validateTls(TLS);
}

base::Result<std::string> Config::MarshalJSON() const {
  try {
    nlohmann::ordered_json j;
    j["Url"] = MaskPassword(Url);
    j["Authentication"] = Authentication;
    j["SendTimeout"] = SendTimeout.count();
    j["ReceiveTimeout"] = ReceiveTimeout.count();
    j["AcceptMessageTimeout"] = AcceptMessageTimeout.count();
    j["MaxTimeoutsUntilReconnect"] = MaxTimeoutsUntilReconnect;
    j["Identifier"] = Identifier;
    j["DebugTLS"] = DebugTLS;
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
