/*
 * Turns the configuration into a list of broker addresses, each with its own connection options.
 * Settings common to the whole list are made once and copied into each entry; then the entry's url
 * is rewritten for AZURESB, read for credentials and masked, in that order. Credentials found in a
 * url replace those set from the configuration.
 */
#include "libs/kxamqp/broker_endpoints.h"

#include <chrono>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <proton/duration.hpp>

#include "libs/kxamqp/tls_keylog.h"
#include "libs/logging/logging.h"

namespace kxamqp {

// Looks at the first five characters only, so a url that does not parse gets an answer too.
bool IsTlsUrl(const std::string& url) {
  return url.size() >= 5 && (url.compare(0, 5, "amqps") == 0 || url.compare(0, 5, "AMQPS") == 0);
}

namespace {

logging::Entry logger() { return logging::WithField("package", "kxamqp"); }

void configureSaslConnectionOptions(const Config& config, proton::connection_options& options) {
  if (config.Authentication != "SASL") return;
  options.sasl_enabled(true);
  // Returns before user and password are set: the Secret is not used for an anonymous login.
  if (config.Credential.empty() || config.Credential == "anonymous") {
    options.sasl_allowed_mechs("ANONYMOUS");
    return;
  }
  // PLAIN named explicitly: left to choose, Proton may settle on ANONYMOUS
  // and a wrong password would then go unnoticed.
  options.user(config.Credential);
  options.password(config.Secret);
  options.sasl_allowed_mechs("PLAIN");
  options.sasl_allow_insecure_mechs(true);
}

base::Status configureAzureConnectionOptions(const Config& config, std::string& endpoint) {
  if (config.Authentication != "AZURESB") return {};
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) return base::Fail(fmt::format("invalid endpoint url {}", parsed.error().message()));
  boost::urls::url url(*parsed);
  // The setters percent-encode what a url cannot hold, so a Secret "a/b" is stored as "a%2Fb";
  // configureUrlCredentials decodes it again.
  url.set_user(config.Credential);
  url.set_password(config.Secret);
  endpoint = std::string(url.buffer());
  return {};
}

// Credentials in the URL mean SASL PLAIN with them, whatever else was
// configured; Proton, left to choose, may pick ANONYMOUS instead.
void configureUrlCredentials(const std::string& endpoint, proton::connection_options& options) {
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  // A url that does not parse is no failure here; the options stay as they were.
  if (!parsed || !parsed->has_userinfo()) return;
  options.sasl_enabled(true);
  options.user(parsed->user());
  options.password(parsed->password());
  options.sasl_allowed_mechs("PLAIN");
  options.sasl_allow_insecure_mechs(true);
}

base::Status configureTlsDebugConnectionOptions(const Config& config) {
  if (!config.DebugTLS) return {};
  bool anyTls = false;
  for (const auto& url : BrokerUrls(config)) anyTls = anyTls || IsTlsUrl(url);
  // Without an amqps url there are no TLS secrets to log, and the key log stays off.
  if (!anyTls) return {};
  logger().Warning("enabling keylogging for tls tracing in wireshark");
  return EnableTlsKeyLog(kTlsKeyLogPath);
}

}  // namespace

base::Result<std::vector<BrokerEndpoint>> MakeBrokerEndpoints(const Config& config) {
  proton::connection_options common;
  configureSaslConnectionOptions(config, common);
  if (!configureTlsDebugConnectionOptions(config))
    return base::Fail("tsldebug configuration failed");
  if (!config.Identifier.empty()) common.container_id(config.Identifier);
  if (config.IdleTimeout > base::Duration::zero()) {
    common.idle_timeout(proton::duration(
        std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleTimeout).count()));
  }
  std::vector<BrokerEndpoint> endpoints;
  for (const std::string& url : BrokerUrls(config)) {
    // A copy of the common options, so credentials from one url do not carry over to the next.
    BrokerEndpoint endpoint{url, "", common};
    // Must run before configureUrlCredentials, which picks up the user and password written into
    // the url here.
    if (!configureAzureConnectionOptions(config, endpoint.url))
      return base::Fail("azuresb configuration failed");
    configureUrlCredentials(endpoint.url, endpoint.options);
    endpoint.masked = MaskPassword(endpoint.url);
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

}  // namespace kxamqp
