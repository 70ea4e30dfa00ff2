#include "internal/config/service_config.h"

namespace config {
namespace {

void DecodeLogging(Decoder& d, const Node& root, logging::Config& out) {
  const Node* s = d.Section(root, "logging");
  if (!s) return;
  auto scope = d.Enter("logging");
  d.String(*s, "stdout_level", out.StdoutLevel);
  d.Bool(*s, "disable_stdout", out.DisableStdout);
  d.String(*s, "stdout_formatter", out.StdoutFormatter);
  if (const Node* files = d.List(*s, "log_files")) {
    out.LogFiles.clear();  // a list is replaced as a whole
    for (size_t i = 0; i < files->list.size(); ++i) {
      const Node& item = files->list[i];
      auto item_scope = d.Enter("log_files[" + std::to_string(i) + "]");
      logging::LogFile f;
      d.String(item, "filename", f.Filename);
      d.OptionalString(item, "level_filter", f.LevelFilter);
      d.Int(item, "size_limit_in_mb", f.SizeLimit);
      out.LogFiles.push_back(std::move(f));
    }
  }
}

void DecodeChainMonitoring(Decoder& d, const Node& root,
                           std::optional<chainmonitoring::Config>& out) {
  const Node* s = d.Section(root, "chainmonitoring");
  if (!s) return;
  auto scope = d.Enter("chainmonitoring");
  if (!out) out.emplace();
  d.String(*s, "service", out->Service);
  d.String(*s, "spool_directory", out->SpoolDirectory);
  d.String(*s, "spool_file_name", out->SpoolFileName);
  d.Duration(*s, "flush_interval", out->FlushInterval);
  d.Duration(*s, "aggregation_interval", out->AggregationInterval);
  d.Bool(*s, "is_disabled", out->IsDisabled);
}

void DecodeMetrics(Decoder& d, const Node& root, std::optional<metrics::Config>& out) {
  const Node* s = d.Section(root, "metrics");
  if (!s) return;
  auto scope = d.Enter("metrics");
  if (!out) out.emplace();
  d.Bool(*s, "chainmonitoring", out->ChainMonitoring);
  if (const Node* p = d.Section(*s, "prometheus")) {
    auto p_scope = d.Enter("prometheus");
    if (!out->Prometheus) out->Prometheus.emplace();
    d.Int(*p, "port", out->Prometheus->Port);
    d.Bool(*p, "enabled", out->Prometheus->Enabled);
  }
}

void DecodeAmqp(Decoder& d, const Node& root, kxamqp::Config& out) {
  const Node* s = d.Section(root, "amqp");
  if (!s) return;
  auto scope = d.Enter("amqp");
  d.String(*s, "url", out.Url);
  d.String(*s, "authentication", out.Authentication);
  d.String(*s, "credential", out.Credential);
  d.String(*s, "secret", out.Secret);
  d.Duration(*s, "send_timeout", out.SendTimeout);
  d.Duration(*s, "receive_timeout", out.ReceiveTimeout);
  d.Duration(*s, "accept_message_timeout", out.AcceptMessageTimeout);
  d.Int(*s, "max_failures_until_reconnect", out.MaxFailuresUntilReconnect);
  d.Int(*s, "max_timeouts_until_reconnect", out.MaxTimeoutsUntilReconnect);
  d.String(*s, "identifier", out.Identifier);
  d.Bool(*s, "debug_tls", out.DebugTLS);
  if (const Node* tls = d.Section(*s, "tls")) {
    auto tls_scope = d.Enter("tls");
    d.String(*tls, "ca_file", out.TLS.CAFile);
    d.String(*tls, "cert_file", out.TLS.CertFile);
    d.String(*tls, "key_file", out.TLS.KeyFile);
  }
}

void DecodeEnumerations(Decoder& d, const Node& root, enumeration_files::Enumerations& out) {
  const Node* s = d.Section(root, "enumerations");
  if (!s) return;
  auto scope = d.Enter("enumerations");
  d.String(*s, "base_directory", out.BaseDirectory);
  if (const Node* files = d.List(*s, "files")) {
    out.Files.clear();
    for (size_t i = 0; i < files->list.size(); ++i) {
      const Node& item = files->list[i];
      auto item_scope = d.Enter("files[" + std::to_string(i) + "]");
      enumeration_files::File f;
      d.String(item, "name", f.Name);
      d.String(item, "tmx_type", f.TmxType);
      d.Duration(item, "frequency", f.Frequency);
      out.Files.push_back(std::move(f));
    }
  }
}

}  // namespace

ServiceConfig NewServiceConfig() {
  ServiceConfig cfg;
  cfg.HttpPort = 6020;
  cfg.UdpPortBase = 60300;
  cfg.MaxConnectionID = 5;
  cfg.Intervals.OpenEvents = std::chrono::minutes(15);
  cfg.HttpMaxBodyBytes = 16 * 1024 * 1024;
  return cfg;
}

const EnvMapping& customEnvToConfigMapping() {
  static const EnvMapping kMapping = {
      {"DISABLE_STDOUT", "logging.disable_stdout"},
      {"AMQP_URL", "amqp.url"},
      {"AMQP_CREDENTIAL", "amqp.credential"},
      {"AMQP_SECRET", "amqp.secret"},
      {"ENUMERATIONS_BASE_DIR", "enumerations.base_directory"},
      {"SPECIFICATION_FILEPATH", "specification_storage_location"},
      {"CHAINMONITORING_DISABLED", "chainmonitoring.is_disabled"},
      {"ENABLE_OPENEVENTS", "features.enable_openevents"},
  };
  return kMapping;
}

base::Status DecodeConfig(const Node& root, ServiceConfig& cfg) {
  Decoder d;
  DecodeLogging(d, root, cfg.LoggingConfig);
  DecodeChainMonitoring(d, root, cfg.ChainMonitoringConfig);
  DecodeMetrics(d, root, cfg.MetricsConfig);
  d.Int(root, "http_port", cfg.HttpPort);
  d.Int(root, "udp_port_base", cfg.UdpPortBase);
  d.Int(root, "max_connection_id", cfg.MaxConnectionID);
  DecodeAmqp(d, root, cfg.Amqp);
  d.String(root, "specification_storage_location", cfg.SpecificationStorageLocation);
  DecodeEnumerations(d, root, cfg.Enumerations);
  if (const Node* s = d.Section(root, "intervals")) {
    auto scope = d.Enter("intervals");
    d.Duration(*s, "open_events", cfg.Intervals.OpenEvents);
  }
  if (const Node* s = d.Section(root, "features")) {
    auto scope = d.Enter("features");
    d.Bool(*s, "enable_openevents", cfg.Features.EnableOpenevents);
  }
  d.StringMap(root, "trainmode_measurements", cfg.TrainModeMeasurements);
  d.Int(root, "http_max_body_bytes", cfg.HttpMaxBodyBytes);
  return d.Finish();
}

base::Status ServiceConfig::Validate() const {
  if (auto s = Amqp.Validate(); !s) return s;
  if (SpecificationStorageLocation.empty()) {
    return base::Fail("missing field \"specification_storage_location\"");
  }
  // A limit of zero or below would refuse every request body.
  if (HttpMaxBodyBytes <= 0) return base::Fail("http_max_body_bytes must be positive");
  return {};
}

}  // namespace config
