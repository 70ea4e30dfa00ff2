// BrokerEndpoint: one broker address of the connection with the Proton
// connection options that go with it, and MakeBrokerEndpoints, which makes
// them from the configuration (`amqp.url`, then each of
// `amqp.failover_urls`): SASL, Azure credentials in the URL, credentials
// given in the URL, the container id, the idle time-out, and the TLS
// key-log debug mode. Plain values; nothing here is shared between threads.
#pragma once

#include <string>
#include <vector>

#include <proton/connection_options.hpp>

#include "libs/base/error.h"
#include "libs/kxamqp/config.h"

namespace kxamqp {

// The path of the key-log file of the TLS debug mode.
inline constexpr const char* kTlsKeyLogPath = "/tmp/tls-secrets.txt";

struct BrokerEndpoint {
  std::string url;
  std::string masked;  // the url with its password masked, for logs and /infoz
  proton::connection_options options;
};

// The endpoints of `config` in order. Fails only with "azuresb
// configuration failed" or "tsldebug configuration failed".
base::Result<std::vector<BrokerEndpoint>> MakeBrokerEndpoints(const Config& config);

// Whether `url` is an amqps address.
bool IsTlsUrl(const std::string& url);

}  // namespace kxamqp
