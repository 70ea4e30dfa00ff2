#include "libs/kxamqp/config.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace kxamqp {
namespace {

bool validScheme(std::string_view scheme) {
  std::string lower(scheme);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "amqp" || lower == "amqps";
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
  return {};
}

}  // namespace kxamqp
