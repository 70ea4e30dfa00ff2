/*
 * Checks how the service's configuration record is built from a YAML file and environment
 * variables, and which records Validate accepts. The fixture writes each test's YAML to a
 * temporary file and decodes it, with the environment on top, into a record that already holds the
 * defaults. Loading and validating are separate steps: Load returns records that Validate would
 * refuse, so a test can look at the decoded values first and then at the exact problem text.
 * Environment variables belong to the whole process, so a test sets them before calling Load and
 * the fixture removes them afterwards.
 */
#include "internal/config/service_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace config {
namespace {

namespace fs = std::filesystem;

class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests within one process use the same path in turn, which works because TearDown removes it
    // after each.
    dir_ = fs::temp_directory_path() / ("service_config_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // This also runs after a failed ASSERT, which leaves only the test body, so variables do not
    // leak into the next test. A name may be in the list twice or already be unset; unsetenv
    // accepts both.
    for (auto& n : env_)
      unsetenv(n.c_str());  // NOLINT(concurrency-mt-unsafe): no other thread of the test runs here
    fs::remove_all(dir_);
  }
  // Sets a variable for the Load calls that follow and notes its name for TearDown. The last
  // argument of setenv is 1, so a second call with the same name replaces the value, which the
  // table-driven tests rely on.
  void Env(const char* name, const char* value) {
    env_.push_back(name);
    setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe): no other thread of the test runs here
  }
  // Runs one full load as the service would with "-config <path>". Validate is not called here, so
  // an error from Load means the file or environment could not be read or decoded, not that a
  // value is out of range.
  base::Result<ServiceConfig> Load(const std::string& yaml) {
    std::string path = (dir_ / "tmx_orvel.yml").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file. Opening it also truncates, so a second Load in one test does not
    // see the first one's YAML.
    std::ofstream(path) << yaml;
    // Decoding writes over a record of defaults, so a key given by neither layer keeps its
    // built-in value. A fresh record for each call also keeps values of an earlier Load out.
    ServiceConfig cfg = NewServiceConfig();
    std::vector<std::string> args{"-config", path};
    auto s = LoadIntoForService(cfg, kServiceName, &customEnvToConfigMapping(), args);
    if (!s) return base::Fail(s.error());
    return cfg;
  }
  fs::path dir_;
  std::vector<std::string> env_;
};

// The numbers differ from the defaults, so a key that was not decoded would show: http_port is
// 6021 against 6020, udp_port_base 50000 against 60300, open_events 30m against 15m. The second
// log file gives only its name, to leave its optional fields unset.
constexpr const char* kFull = R"(
logging:
  stdout_level: debug
  stdout_formatter: json
  log_files:
    - filename: /var/log/a.log
      level_filter: trace
      size_limit_in_mb: 1
      max_backups: 7
      max_age: 72h
    - filename: /var/log/b.log
chainmonitoring:
  service: TMX_orvel
  flush_interval: 10s
  file_mode: 0644
  file_group: adm
metrics:
  chainmonitoring: true
  prometheus:
    port: 9100
    enabled: true
http_port: 6021
udp_port_base: 50000
max_connection_id: 3
amqp:
  url: amqp://localhost:5672
  failover_urls:
    - amqp://backup:5672
    - amqps://u:p@third:5671
  max_reconnect_delay: 10s
  idle_timeout: 0s
  authentication: SASL
  credential: user
  secret: pw
  send_timeout: 2s
  max_timeouts_until_reconnect: 3
  debug_tls: false
specification_storage_location: /var/lib/specs
enumerations:
  base_directory: /etc/enums
  files:
    - name: m.yaml
      tmx_type: measurements
      frequency: 100ms
    - name: c.yaml
      tmx_type: counters
intervals:
  open_events: 30m
features:
  enable_openevents: true
trainmode_measurements:
  Sig_Mode: train mode
)";

TEST_F(ServiceConfigTest, DecodesEverySection) {
  auto cfg = Load(kFull);
  // The streamed message is evaluated only when the assertion fails, so error() is read only when
  // there is an error. ASSERT is needed because the lines below dereference the result.
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->LoggingConfig.StdoutLevel, "debug");
  EXPECT_EQ(cfg->LoggingConfig.StdoutFormatter, "json");
  // ASSERT rather than EXPECT: with fewer entries, the indexing below would read past the end of
  // the vector.
  ASSERT_EQ(cfg->LoggingConfig.LogFiles.size(), 2u);
  EXPECT_EQ(cfg->LoggingConfig.LogFiles[0].LevelFilter, "trace");
  EXPECT_EQ(cfg->LoggingConfig.LogFiles[0].SizeLimit, 1);
  EXPECT_EQ(cfg->LoggingConfig.LogFiles[0].MaxBackups, 7);
  EXPECT_EQ(cfg->LoggingConfig.LogFiles[0].MaxAge, std::chrono::hours(72));
  // A key missing from a list entry must stay unset, which is different from a decoded zero or
  // empty text.
  EXPECT_FALSE(cfg->LoggingConfig.LogFiles[1].LevelFilter.has_value());
  EXPECT_FALSE(cfg->LoggingConfig.LogFiles[1].MaxBackups.has_value());
  EXPECT_FALSE(cfg->LoggingConfig.LogFiles[1].MaxAge.has_value());
  ASSERT_TRUE(cfg->ChainMonitoringConfig);
  EXPECT_EQ(cfg->ChainMonitoringConfig->Service, "TMX_orvel");
  EXPECT_EQ(cfg->ChainMonitoringConfig->FlushInterval, std::chrono::seconds(10));
  // The mode is kept as text with its leading zero; it is not turned into a number on decoding.
  EXPECT_EQ(cfg->ChainMonitoringConfig->FileMode, "0644");
  EXPECT_EQ(cfg->ChainMonitoringConfig->FileGroup, "adm");
  ASSERT_TRUE(cfg->MetricsConfig && cfg->MetricsConfig->Prometheus);
  EXPECT_EQ(cfg->MetricsConfig->Prometheus->Port, 9100);
  EXPECT_EQ(cfg->HttpPort, 6021);
  EXPECT_EQ(cfg->UdpPortBase, 50000);
  EXPECT_EQ(cfg->MaxConnectionID, 3);
  EXPECT_EQ(cfg->Amqp.Authentication, "SASL");
  EXPECT_EQ(cfg->Amqp.SendTimeout, std::chrono::seconds(2));
  EXPECT_EQ(cfg->Amqp.MaxTimeoutsUntilReconnect, 3);
  EXPECT_EQ(cfg->Amqp.FailoverUrls,
            (std::vector<std::string>{"amqp://backup:5672", "amqps://u:p@third:5671"}));
  EXPECT_EQ(cfg->Amqp.MaxReconnectDelay, std::chrono::seconds(10));
  // An explicit 0s must replace the default of 30 seconds and not be taken for a missing key.
  EXPECT_EQ(cfg->Amqp.IdleTimeout, base::Duration::zero());
  ASSERT_EQ(cfg->Enumerations.Files.size(), 2u);
  EXPECT_EQ(cfg->Enumerations.Files[0].Frequency, std::chrono::milliseconds(100));
  EXPECT_EQ(cfg->Intervals.OpenEvents, std::chrono::minutes(30));
  EXPECT_TRUE(cfg->Features.EnableOpenevents);
  EXPECT_EQ(cfg->TrainModeMeasurements.at("Sig_Mode"), "train mode");
  // The sample is also valid as a whole: the UDP ports are 50000 to 50002 (base 50000, three
  // connections), clear of 6021 and 9100, and each period is at least 1ms.
  EXPECT_TRUE(cfg->Validate());
}

TEST_F(ServiceConfigTest, DefaultsSurviveAPartialFile) {
  // The intervals section is present but empty, which must leave its default of 15 minutes in
  // place just as a missing section does. No storage location is given either; that is for
  // Validate to refuse, not Load.
  auto cfg = Load("amqp:\n  url: amqp://x\nintervals: {}\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->HttpPort, 6020);
  EXPECT_EQ(cfg->UdpPortBase, 60300);
  EXPECT_EQ(cfg->MaxConnectionID, 5);
  EXPECT_EQ(cfg->Intervals.OpenEvents, std::chrono::minutes(15));
  EXPECT_EQ(cfg->HttpMaxBodyBytes, 16 * 1024 * 1024);
  EXPECT_EQ(cfg->HttpMaxWaitingRequests, 32);
  EXPECT_FALSE(cfg->ChainMonitoringConfig.has_value());
  EXPECT_FALSE(cfg->MetricsConfig.has_value());
  EXPECT_TRUE(cfg->Amqp.FailoverUrls.empty());
  // The amqp section is in the file but names only the url, so its other keys must keep their own
  // defaults.
  EXPECT_EQ(cfg->Amqp.MaxReconnectDelay, std::chrono::seconds(30));
  EXPECT_EQ(cfg->Amqp.IdleTimeout, std::chrono::seconds(30));
}

// The environment gives a list as one comma-separated text; it replaces the
// file's list as a whole.
TEST_F(ServiceConfigTest, FailoverUrlsFromTheEnvironment) {
  const std::string file =
      "amqp:\n  url: amqp://a\n  failover_urls: [amqp://file]\n"
      "specification_storage_location: /s\n";
  struct Case {
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {"amqp://b:5672,amqps://u:p@c:5671", {"amqp://b:5672", "amqps://u:p@c:5671"}},
      {" amqp://b , amqp://c ,", {"amqp://b", "amqp://c"}},
      {"amqp://only", {"amqp://only"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Env("TMX_ORVEL__AMQP__FAILOVER_URLS", c.env);
    auto cfg = Load(file);
    ASSERT_TRUE(cfg) << c.env << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Amqp.FailoverUrls, c.want) << c.env;
  }
}

TEST_F(ServiceConfigTest, EnvironmentOverridesInPrecedence) {
  // After the prefix, a double underscore separates levels and a single one belongs to the key:
  // INTERVALS__OPEN_EVENTS sets intervals.open_events.
  Env("TMX_ORVEL__HTTP_PORT", "7000");
  Env("TMX_ORVEL__AMQP__URL", "amqp://prefixed");
  // The url is given three times. The fixed name AMQP_URL must win over the prefixed variable,
  // whatever the order they are set in, and both win over the file.
  Env("AMQP_URL", "amqp://custom");
  Env("ENABLE_OPENEVENTS", "true");
  Env("TMX_ORVEL__INTERVALS__OPEN_EVENTS", "30m");
  Env("SPECIFICATION_FILEPATH", "/specs");
  auto cfg = Load("amqp:\n  url: amqp://file\nfeatures:\n  enable_openevents: false\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->HttpPort, 7000);
  EXPECT_EQ(cfg->Amqp.Url, "amqp://custom");
  EXPECT_TRUE(cfg->Features.EnableOpenevents);
  EXPECT_EQ(cfg->Intervals.OpenEvents, std::chrono::minutes(30));
  EXPECT_EQ(cfg->SpecificationStorageLocation, "/specs");
}

// The outbox section: off when absent or with an empty directory, its
// defaults, the file, the prefixed environment, and its checks.
TEST_F(ServiceConfigTest, OutboxSection) {
  // The least YAML that passes Validate, so a problem reported for a row comes from its outbox
  // section.
  const std::string valid = "amqp:\n  url: amqp://h\nspecification_storage_location: /s\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<const char*, const char*>> env;
    std::string directory;
    int64_t maxSizeInMB;
    std::optional<base::Duration> maxAge;  // none: unset
    std::string problem;                   // empty: valid
  };
  // The size limit is checked only when the outbox is on: max_size_in_mb 0 is valid with an empty
  // directory but refused with /o. A max_age of 0s is likewise refused, while an unset one is
  // fine.
  const std::vector<Case> cases = {
      {"absent", valid, {}, "", 256, std::nullopt, ""},
      {"empty directory",
       valid + "outbox:\n  directory: \"\"\n  max_size_in_mb: 0\n",
       {},
       "",
       0,
       std::nullopt,
       ""},
      {"defaults",
       valid + "outbox:\n  directory: /var/lib/o\n",
       {},
       "/var/lib/o",
       256,
       std::nullopt,
       ""},
      {"file",
       valid + "outbox:\n  directory: /o\n  max_size_in_mb: 16\n  max_age: 90m\n",
       {},
       "/o",
       16,
       std::chrono::minutes(90),
       ""},
      {"environment",
       valid + "outbox:\n  directory: /o\n",
       {{"TMX_ORVEL__OUTBOX__DIRECTORY", "/env"},
        {"TMX_ORVEL__OUTBOX__MAX_SIZE_IN_MB", "2"},
        {"TMX_ORVEL__OUTBOX__MAX_AGE", "10m"}},
       "/env",
       2,
       std::chrono::minutes(10),
       ""},
      {"no room",
       valid + "outbox:\n  directory: /o\n  max_size_in_mb: 0\n",
       {},
       "/o",
       0,
       std::nullopt,
       "outbox.max_size_in_mb must be between 1 and 1048576"},
      {"no age",
       valid + "outbox:\n  directory: /o\n  max_age: 0s\n",
       {},
       "/o",
       256,
       base::Duration::zero(),
       "outbox.max_age must be above zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.env) Env(name, value);
    auto cfg = Load(c.yaml);
    // Removed within the loop, and before any assertion can leave it, because later rows share the
    // process environment. Otherwise /env from the "environment" row would replace /o in the rows
    // after it.
    for (const auto& [name, value] : c.env) unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->Outbox.Directory, c.directory);
    EXPECT_EQ(cfg->Outbox.Enabled(), !c.directory.empty());
    EXPECT_EQ(cfg->Outbox.MaxSizeInMB, c.maxSizeInMB);
    // This compares optionals, so an unset age and an age of zero count as different; the "no age"
    // row depends on that.
    EXPECT_EQ(cfg->Outbox.MaxAge, c.maxAge);
    auto valid = cfg->Validate();
    if (c.problem.empty()) {
      EXPECT_TRUE(valid) << valid.error().Text();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().Text(), c.problem);
    }
  }
}

TEST_F(ServiceConfigTest, AmqpTlsFilesFromFileAndEnvironment) {
  // Only one of the three TLS keys is overridden. The other two must still come from the file, so
  // the layers merge key by key and not section by section.
  Env("TMX_ORVEL__AMQP__TLS__CA_FILE", "/env/ca.pem");
  auto cfg = Load(
      "amqp:\n  url: amqps://shore\n  tls:\n    ca_file: /file/ca.pem\n"
      "    cert_file: /file/client.pem\n    key_file: /file/client.key\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->Amqp.TLS.CAFile, "/env/ca.pem");
  EXPECT_EQ(cfg->Amqp.TLS.CertFile, "/file/client.pem");
  EXPECT_EQ(cfg->Amqp.TLS.KeyFile, "/file/client.key");

  // The variable is still set, so the CA file arrives even though this YAML has no tls section.
  // The certificate path is empty because nothing carries over from the first load.
  auto none = Load("amqp:\n  url: amqps://shore\n");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Amqp.TLS.CAFile, "/env/ca.pem");
  EXPECT_TRUE(none->Amqp.TLS.CertFile.empty());
}

TEST_F(ServiceConfigTest, PrefixedKeysAreLowerCased) {
  // The name after the prefix is lower-cased while keys in the file keep their case. The map
  // therefore ends up with two entries, and a prefixed variable cannot override a file key that
  // has capitals, such as Sig_Mode.
  Env("TMX_ORVEL__TRAINMODE_MEASUREMENTS__SIG_MODE", "mode");
  auto cfg = Load("trainmode_measurements:\n  Sig_Mode: from file\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->TrainModeMeasurements.at("Sig_Mode"), "from file");
  EXPECT_EQ(cfg->TrainModeMeasurements.at("sig_mode"), "mode");
}

TEST_F(ServiceConfigTest, DurationWithoutUnitFromEnvironmentFails) {
  // A bare number is refused here at load time. In the file it is taken as nanoseconds instead and
  // left to Validate: open_events: 1 loads as 1ns in the range test below.
  Env("TMX_ORVEL__INTERVALS__OPEN_EVENTS", "900");
  auto cfg = Load("{}\n");
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("intervals.open_events"), std::string::npos);
}

TEST_F(ServiceConfigTest, ValidateChecksInOrder) {
  // Each invalid row has a single problem. The URL scheme is matched without regard to case (AMQPS
  // passes), the authentication method with regard to it (sasl is refused, SASL is accepted in the
  // full sample), and an empty method is allowed.
  struct Case {
    const char* url;
    const char* auth;
    const char* storage;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"", "", "/s", "missing url parameter"},
      {"amqp://host:5672/%zz", "", "/s", "invalid url"},
      {"http://host", "", "/s", "unsupported url scheme http"},
      {"AMQPS://host", "", "/s", nullptr},
      {"amqp://host", "sasl", "/s", "unsupported authentication method sasl"},
      {"amqp://host", "AZURESB", "", "missing field \"specification_storage_location\""},
      {"amqps://host:5671", "ANONYMOUS", "/s", nullptr},
  };
  for (const auto& c : cases) {
    ServiceConfig cfg = NewServiceConfig();
    cfg.Amqp.Url = c.url;
    cfg.Amqp.Authentication = c.auth;
    cfg.SpecificationStorageLocation = c.storage;
    auto s = cfg.Validate();
    if (!c.want) {
      EXPECT_TRUE(s) << c.url << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST_F(ServiceConfigTest, BodyLimitMustBePositive) {
  ServiceConfig cfg = NewServiceConfig();
  // The defaults have no broker url and no storage location, and Validate reports both. They are
  // filled in so that the body limit is the one problem left.
  cfg.Amqp.Url = "amqp://h";
  cfg.SpecificationStorageLocation = "/s";
  cfg.HttpMaxBodyBytes = 0;
  auto s = cfg.Validate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "http_max_body_bytes must be positive");
}

TEST_F(ServiceConfigTest, WaitingRequestsBoundIsChecked) {
  ServiceConfig cfg = NewServiceConfig();
  cfg.Amqp.Url = "amqp://h";
  cfg.SpecificationStorageLocation = "/s";
  // The values just outside the range, 0 and 1025, are refused, and the ends themselves, 1 and
  // 1024, are accepted below. The record is reused because only this field changes between passes.
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{1025}}) {
    cfg.HttpMaxWaitingRequests = bad;
    auto s = cfg.Validate();
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "http_max_waiting_requests must be between 1 and 1024");
  }
  for (int64_t good : {int64_t{1}, int64_t{1024}}) {
    cfg.HttpMaxWaitingRequests = good;
    EXPECT_TRUE(cfg.Validate()) << good;
  }
}

// Periods below 1ms are refused with their decoded value, so a bare 1 in the file is reported as
// 1ns. A measurements entry needs a frequency, since a missing one counts as 0s, but a counters
// entry does not. For flush_interval, zero and negative values pass and only a positive one under
// 1ms is refused.
TEST_F(ServiceConfigTest, NumbersOutOfRangeNameTheirKeyAndValue) {
  const std::string valid = "amqp:\n  url: amqp://h\nspecification_storage_location: /s\n";
  const std::string measurements =
      "enumerations:\n  files:\n    - {name: m, tmx_type: measurements, frequency: 1s}\n";
  // The last UDP port is base + max_connection_id - 1 and may not pass 65535. Base 65534 leaves
  // 65535 - 65534 + 1 = 2 connections, base 60300 leaves 5236, and base 65531 just fits five. When
  // the base itself is out of range, only the base is reported. The metrics port is checked only
  // while Prometheus is enabled.
  struct Case {
    std::string
        yaml;  // beside the valid keys (and a valid measurements entry unless it has its own)
    const char* want;  // nullptr: valid
  } cases[] = {
      {"http_port: 70000\n", "http_port 70000 is out of range (1 to 65535)"},
      {"http_port: -1\n", "http_port -1 is out of range (1 to 65535)"},
      {"http_port: 0\n", "http_port 0 is out of range (1 to 65535)"},
      {"http_port: 65535\n", nullptr},
      {"http_port: 1\n", nullptr},
      {"metrics:\n  prometheus: {enabled: true, port: 99999}\n",
       "metrics.prometheus.port 99999 is out of range (1 to 65535)"},
      {"metrics:\n  prometheus: {enabled: false, port: 99999}\n", nullptr},
      {"udp_port_base: 0\n", "udp_port_base 0 is out of range (1 to 65535)"},
      {"udp_port_base: 65536\nmax_connection_id: 1\n",
       "udp_port_base 65536 is out of range (1 to 65535)"},
      {"udp_port_base: 65534\nmax_connection_id: 5\n",
       "max_connection_id 5 is out of range: with udp_port_base 65534 it must be between 1 and 2"},
      {"udp_port_base: 65531\nmax_connection_id: 5\n", nullptr},
      {"max_connection_id: 99999999999\n",
       "max_connection_id 99999999999 is out of range: with udp_port_base 60300 it must be "
       "between 1 and 5236"},
      {"max_connection_id: 0\n",
       "max_connection_id 0 is out of range: with udp_port_base 60300 it must be between 1 and "
       "5236"},
      {"enumerations:\n  files:\n    - {name: m, tmx_type: measurements, frequency: 1}\n",
       "enumerations.files[0].frequency 1ns is below the minimum of 1ms"},
      {"enumerations:\n  files:\n    - {name: c, tmx_type: counters}\n"
       "    - {name: m, tmx_type: measurements, frequency: 999us}\n",
       "enumerations.files[1].frequency 999µs is below the minimum of 1ms"},
      {"enumerations:\n  files:\n    - {name: m, tmx_type: measurements}\n",
       "enumerations.files[0].frequency 0s is below the minimum of 1ms"},
      {"enumerations:\n  files:\n    - {name: m, tmx_type: measurements, frequency: 1ms}\n",
       nullptr},
      {"enumerations:\n  files:\n    - {name: c, tmx_type: counters}\n", nullptr},
      {"intervals:\n  open_events: 1\n", "intervals.open_events 1ns is below the minimum of 1ms"},
      {"chainmonitoring:\n  service: s\n  flush_interval: 10us\n",
       "chainmonitoring.flush_interval 10µs is below the minimum of 1ms"},
      {"chainmonitoring:\n  service: s\n  flush_interval: 0s\n", nullptr},
      {"chainmonitoring:\n  service: s\n  flush_interval: -1s\n", nullptr},
  };
  for (const auto& c : cases) {
    // A row with its own enumerations section must not get the shared one too, or the document
    // would hold the same top-level key twice.
    const bool own_enumerations = c.yaml.find("enumerations:") != std::string::npos;
    auto cfg = Load(valid + (own_enumerations ? "" : measurements) + c.yaml);
    // Out-of-range numbers must still load, even 99999999999, so that Validate can name the key
    // and the value as given.
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().Text();
    auto s = cfg->Validate();
    if (!c.want) {
      EXPECT_TRUE(s) << c.yaml << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.yaml;
      EXPECT_EQ(s.error().Text(), c.want) << c.yaml;
    }
  }
}

TEST_F(ServiceConfigTest, ListenAddressesPortsAndSendTimeoutAreChecked) {
  const std::string valid = "specification_storage_location: /s\n";
  const std::string udp = "udp_port_base: 60300\nmax_connection_id: 5\n";
  // An empty host means every interface, so it clashes with any address on the same port, while
  // two different addresses may share one. The UDP range counts as well: 60304 is its last port
  // and is refused for HTTP, 60305 is free. A disabled metrics listener takes no port. Hosts must
  // be IPv4 or IPv6 literals; names such as localhost or eth0 are refused.
  struct Case {
    std::string yaml;  // beside the valid keys and the UDP ports 60300 to 60304
    const char* want;  // nullptr: valid
  } cases[] = {
      // clang-format off
      {"http_port: 9100\nmetrics:\n  prometheus: {enabled: true, port: 9100}\n",
       "http_port and metrics.prometheus.port use the same port 9100"},
      {"http_port: 9100\nmetrics:\n  prometheus: {enabled: false, port: 9100}\n", nullptr},
      {"http_port: 9100\nhttp_host: 127.0.0.1\n"
       "metrics:\n  prometheus: {enabled: true, port: 9100, host: 10.1.2.3}\n", nullptr},
      {"http_port: 9100\nhttp_host: 127.0.0.1\n"
       "metrics:\n  prometheus: {enabled: true, port: 9100}\n",
       "http_port and metrics.prometheus.port use the same port 9100"},
      {"http_port: 60304\n",
       "http_port and the udp ports (udp_port_base to udp_port_base + max_connection_id - 1) use "
       "the same port 60304"},
      {"http_port: 60305\n", nullptr},
      {"metrics:\n  prometheus: {enabled: true, port: 60300}\n",
       "metrics.prometheus.port and the udp ports (udp_port_base to udp_port_base + "
       "max_connection_id - 1) use the same port 60300"},
      {"http_port: 60300\nhttp_host: 127.0.0.1\nudp_host: 10.0.0.7\n", nullptr},
      {"http_host: \"::1\"\nudp_host: 192.168.1.20\n"
       "metrics:\n  prometheus: {enabled: true, port: 9100, host: 127.0.0.1}\n", nullptr},
      {"http_host: eth0\n",
       "http_host \"eth0\" is not an IP address (empty listens on every interface)"},
      {"udp_host: localhost\n",
       "udp_host \"localhost\" is not an IP address (empty listens on every interface)"},
      {"metrics:\n  prometheus: {enabled: true, port: 9100, host: 300.1.1.1}\n",
       "metrics.prometheus.host \"300.1.1.1\" is not an IP address (empty listens on every "
       "interface)"},
      {"amqp:\n  url: amqp://h\n  send_timeout: 5\n",
       "amqp.send_timeout 5ns is below the minimum of 1ms"},
      {"amqp:\n  url: amqp://h\n  send_timeout: 999us\n",
       "amqp.send_timeout 999µs is below the minimum of 1ms"},
      {"amqp:\n  url: amqp://h\n  send_timeout: 1ms\n", nullptr},
      {"amqp:\n  url: amqp://h\n  send_timeout: 0s\n", nullptr},  // the connection's default
      // clang-format on
  };
  for (const auto& c : cases) {
    // The search matches "amqp:" anywhere in the row, also inside a URL, so a row that mentions
    // one must bring a complete amqp section with its url.
    const bool own_amqp = c.yaml.find("amqp:") != std::string::npos;
    auto cfg = Load(valid + udp + (own_amqp ? "" : "amqp:\n  url: amqp://h\n") + c.yaml);
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().Text();
    auto s = cfg->Validate();
    if (!c.want) {
      EXPECT_TRUE(s) << c.yaml << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.yaml;
      EXPECT_EQ(s.error().Text(), c.want) << c.yaml;
    }
  }
}

TEST_F(ServiceConfigTest, ValidateReportsEveryProblem) {
  // The untouched defaults supply the first two problems, the missing url and the missing storage
  // location; the three assignments below add the rest.
  ServiceConfig cfg = NewServiceConfig();
  cfg.HttpPort = 70000;
  cfg.UdpPortBase = -5;
  cfg.Intervals.OpenEvents = base::Duration(1);
  auto s = cfg.Validate();
  ASSERT_FALSE(s);
  // Problems are joined by newlines in the order of the checks, so both the order and the
  // separator are part of what is tested. The bad UDP base adds one line and no second one about
  // max_connection_id.
  EXPECT_EQ(s.error().Text(),
            "missing url parameter\n"
            "missing field \"specification_storage_location\"\n"
            "http_port 70000 is out of range (1 to 65535)\n"
            "udp_port_base -5 is out of range (1 to 65535)\n"
            "intervals.open_events 1ns is below the minimum of 1ms");
}

}  // namespace
}  // namespace config
