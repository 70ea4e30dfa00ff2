#include "libs/kxamqp/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/kxamqp/testing/test_pki.h"

namespace kxamqp {
namespace {

TEST(ConfigValidate, Cases) {
  struct Case {
    std::string url;
    std::string auth;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"", "", "missing url parameter"},
      {"amqp://broker:5672", "", ""},
      {"AMQPS://broker", "SASL", ""},
      {"amqps://broker", "AZURESB", ""},
      {"amqp://broker", "ANONYMOUS", ""},
      {"http://broker", "", "unsupported url scheme http"},
      {"amqp://broker", "sasl", "unsupported authentication method sasl"},
      {"amqp://bro ker", "", "invalid url"},
      {"broker:5672", "", "unsupported url scheme broker"},
  };
  for (const auto& c : cases) {
    Config config;
    config.Url = c.url;
    config.Authentication = c.auth;
    auto status = config.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << c.url << " " << c.auth << ": " << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value()) << c.url;
      EXPECT_EQ(status.error().Text(), c.want);
    }
  }
}

TEST(ConfigValidate, TlsFiles) {
  const auto pki = testing::TestPki::Make(::testing::TempDir() + "/tls_files_pki");
  ASSERT_TRUE(pki.ok);
  // The test's files beside the certificates, in the directory of its own.
  const std::string readable = pki.dir + "/tls_readable.pem";
  std::ofstream(readable) << "-----BEGIN CERTIFICATE-----\n";
  const std::string missing = pki.dir + "/tls_missing.pem";
  struct Case {
    TlsConfig tls;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{readable, "", ""}, ""},
      {{readable, pki.clientCert, pki.clientKey}, ""},
      {{"", pki.clientCert, pki.clientKey}, ""},
      {{"", readable, ""}, "amqp.tls.cert_file is set without amqp.tls.key_file"},
      {{"", "", readable}, "amqp.tls.key_file is set without amqp.tls.cert_file"},
      {{missing, "", ""},
       "cannot read amqp.tls.ca_file " + missing + ": No such file or directory"},
      {{"", missing, readable},
       "cannot read amqp.tls.cert_file " + missing + ": No such file or directory"},
      {{"", readable, missing},
       "cannot read amqp.tls.key_file " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Config config;
    config.Url = "amqps://broker";
    config.TLS = c.tls;
    auto status = config.Validate();
    const std::string label = c.tls.CAFile + "|" + c.tls.CertFile + "|" + c.tls.KeyFile;
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << label << ": " << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value()) << label;
      EXPECT_EQ(status.error().Text(), c.want);
    }
  }
}

TEST(ConfigValidate, FailoverUrlsAndIdleTimeout) {
  struct Case {
    std::vector<std::string> failover;
    base::Duration idle;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{}, std::chrono::seconds(30), ""},
      {{"amqp://b:5672", "amqps://u:p@c"}, base::Duration::zero(), ""},
      {{"amqp://b", "http://c"}, {}, "amqp.failover_urls[1]: unsupported url scheme http"},
      {{"amqp://b c"}, {}, "amqp.failover_urls[0]: invalid url"},
      {{""}, {}, "amqp.failover_urls[0]: missing url parameter"},
      {{}, -std::chrono::seconds(1), "amqp.idle_timeout must not be negative"},
  };
  for (const auto& c : cases) {
    Config config;
    config.Url = "amqp://a";
    config.FailoverUrls = c.failover;
    config.IdleTimeout = c.idle;
    auto status = config.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value()) << c.want;
      EXPECT_EQ(status.error().Text(), c.want);
    }
  }
  Config config;
  config.Url = "amqp://a";
  config.FailoverUrls = {"amqp://b", "amqp://c"};
  EXPECT_EQ(BrokerUrls(config), (std::vector<std::string>{"amqp://a", "amqp://b", "amqp://c"}));
}

// A client key that does not belong to its certificate is refused before
// any connection is tried.
TEST(ConfigValidate, ClientKeyMustMatchItsCertificate) {
  const auto pki = testing::TestPki::Make(::testing::TempDir() + "/config_pki");
  ASSERT_TRUE(pki.ok);
  const std::string garbage = pki.dir + "/garbage.pem";
  std::ofstream(garbage) << "not a certificate\n";
  struct Case {
    std::string cert, key, want;
  };
  const Case cases[] = {
      {pki.clientCert, pki.clientKey, ""},
      {pki.clientCert, pki.strayKey,
       "amqp.tls.key_file " + pki.strayKey +
           " does not match the certificate in amqp.tls.cert_file " + pki.clientCert},
      {pki.clientCert, pki.serverKey,
       "amqp.tls.key_file " + pki.serverKey +
           " does not match the certificate in amqp.tls.cert_file " + pki.clientCert},
      // OpenSSL's reason follows.
      {garbage, pki.clientKey, "cannot load amqp.tls.cert_file " + garbage + ": "},
      {pki.clientCert, garbage, "cannot load amqp.tls.key_file " + garbage + ": "},
  };
  for (const auto& c : cases) {
    Config config;
    config.Url = "amqps://broker";
    config.TLS = {pki.caFile, c.cert, c.key};
    auto status = config.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value()) << c.want;
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(status.error().Text().starts_with(c.want)) << status.error().Text();
        EXPECT_GT(status.error().Text().size(), c.want.size());
      } else {
        EXPECT_EQ(status.error().Text(), c.want);
      }
    }
  }
}

TEST(ConfigMarshalJSON, OrderAndNoSecrets) {
  Config config;
  config.Url = "amqps://user:pw@broker:5671/x";
  config.Authentication = "SASL";
  config.Credential = "the-user-name";
  config.Secret = "the-secret";
  config.SendTimeout = std::chrono::seconds(2);
  config.MaxFailuresUntilReconnect = 77;
  config.MaxTimeoutsUntilReconnect = 3;
  config.Identifier = "tmx";
  config.DebugTLS = true;
  config.FailoverUrls = {"amqp://backup", "amqps://u:pw2@third"};
  config.IdleTimeout = std::chrono::seconds(10);
  auto json = config.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"({"Url":"amqps://user:xxxxx@broker:5671/x",)"
      R"("FailoverUrls":["amqp://backup","amqps://u:xxxxx@third"],)"
      R"("Authentication":"SASL","SendTimeout":2000000000,)"
      R"("ReceiveTimeout":0,"AcceptMessageTimeout":0,"MaxTimeoutsUntilReconnect":3,"Identifier":"tmx",)"
      R"("DebugTLS":true,"MaxReconnectDelay":30000000000,"IdleTimeout":10000000000})");
  EXPECT_EQ(json->find("pw2"), std::string::npos);
  EXPECT_EQ(json->find("the-secret"), std::string::npos);
  EXPECT_EQ(json->find("the-user-name"), std::string::npos);
  EXPECT_EQ(json->find("77"), std::string::npos);
}

TEST(MaskPassword, Cases) {
  EXPECT_EQ(MaskPassword("amqps://user:secret@host:5671"), "amqps://user:xxxxx@host:5671");
  EXPECT_EQ(MaskPassword("amqps://user:@host"), "amqps://user:xxxxx@host");
  EXPECT_EQ(MaskPassword("amqps://user@host"), "amqps://user@host");
  EXPECT_EQ(MaskPassword("amqp://host:5672/path"), "amqp://host:5672/path");
  EXPECT_EQ(MaskPassword("not a url"), "not a url");
}

}  // namespace
}  // namespace kxamqp
