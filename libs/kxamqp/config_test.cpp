#include "libs/kxamqp/config.h"

#include <gtest/gtest.h>

#include <fstream>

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
  const std::string dir = ::testing::TempDir();
  const std::string readable = dir + "/tls_readable.pem";
  std::ofstream(readable) << "-----BEGIN CERTIFICATE-----\n";
  const std::string missing = dir + "/tls_missing.pem";
  struct Case {
    TlsConfig tls;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {{}, ""},
      {{readable, "", ""}, ""},
      {{readable, readable, readable}, ""},
      {{"", readable, readable}, ""},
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
  auto json = config.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(
      *json,
      R"({"Url":"amqps://user:xxxxx@broker:5671/x","Authentication":"SASL","SendTimeout":2000000000,)"
      R"("ReceiveTimeout":0,"AcceptMessageTimeout":0,"MaxTimeoutsUntilReconnect":3,"Identifier":"tmx",)"
      R"("DebugTLS":true})");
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
