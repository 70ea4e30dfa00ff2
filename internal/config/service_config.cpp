/*
 * Turns a parsed configuration tree into a ServiceConfig and checks the values. NewServiceConfig
 * supplies the defaults, DecodeConfig lays the tree over them, and Validate then judges the final
 * values, so the three belong in that order. One Decoder is handed through all the section
 * functions and gives a single status at the end; a section that is absent leaves its part of the
 * configuration as it was. Decoding deals with the form of the values, while ranges and clashes
 * between settings are left to Validate, which gathers its problems and returns them together.
 */
#include "internal/config/service_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace config {
namespace {

void DecodeLogging(Decoder& d, const Node& root, logging::Config& out) {
  const Node* s = d.Section(root, "logging");
  if (!s) return;
  // Held in a variable until the function ends, so that the keys read below count as part of
  // "logging". The list items add a scope of their own, such as "log_files[0]", for one turn of
  // the loop.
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
      d.Int(item, "max_backups", f.MaxBackups);
      // Looking for the key first keeps "not given" apart from zero: without it MaxAge stays
      // unset, while a written zero sets it.
      if (item.Find("max_age")) {
        base::Duration age{0};
        d.Duration(item, "max_age", age);
        f.MaxAge = age;
      }
      out.LogFiles.push_back(std::move(f));
    }
  }
}

void DecodeChainMonitoring(Decoder& d, const Node& root,
                           std::optional<chainmonitoring::Config>& out) {
  const Node* s = d.Section(root, "chainmonitoring");
  if (!s) return;
  auto scope = d.Enter("chainmonitoring");
  // The presence of the section is what creates the configuration. One that already exists is
  // kept, so that values set earlier survive where the tree has none.
  if (!out) out.emplace();
  d.String(*s, "service", out->Service);
  d.String(*s, "spool_directory", out->SpoolDirectory);
  d.String(*s, "spool_file_name", out->SpoolFileName);
  d.Duration(*s, "flush_interval", out->FlushInterval);
  d.Duration(*s, "aggregation_interval", out->AggregationInterval);
  d.Bool(*s, "is_disabled", out->IsDisabled);
  d.String(*s, "file_mode", out->FileMode);
  d.String(*s, "file_group", out->FileGroup);
}

// The listen address goes to a separate output, host, because it is kept beside the metrics
// configuration and not in it. It is written only when the prometheus section is present.
void DecodeMetrics(Decoder& d, const Node& root, std::optional<metrics::Config>& out,
                   std::string& host) {
  const Node* s = d.Section(root, "metrics");
  if (!s) return;
  auto scope = d.Enter("metrics");
  if (!out) out.emplace();
  d.Bool(*s, "chainmonitoring", out->ChainMonitoring);
  if (const Node* p = d.Section(*s, "prometheus")) {
    auto p_scope = d.Enter("prometheus");
    if (!out->Prometheus) out->Prometheus.emplace();
    d.Int(*p, "port", out->Prometheus->Port);
    d.String(*p, "host", host);
    d.Bool(*p, "enabled", out->Prometheus->Enabled);
  }
}

// A list of texts, or one text of comma-separated items (as an environment
// variable gives it); blanks around the items are dropped.
void DecodeTextList(Decoder& d, const Node& parent, std::string_view key,
                    std::vector<std::string>& out) {
  // An absent key leaves the list as it was, and so does a null one further down; an empty text,
  // by contrast, clears it.
  const Node* n = parent.Find(key);
  if (n == nullptr) return;
  if (n->IsNull() || n->type == Node::Type::kScalar) {
    std::string text;
    d.String(parent, key, text);  // also marks a null key as known
    if (n->IsNull()) return;
    out.clear();
    size_t from = 0;
    // For "a, b,,c" this yields "a", "b" and "c". The last item has no comma after it, so it ends
    // at the end of the text and from then moves past the size, which ends the loop. An empty text
    // takes one turn and adds nothing.
    while (from <= text.size()) {
      size_t comma = text.find(',', from);
      if (comma == std::string::npos) comma = text.size();
      std::string item = text.substr(from, comma - from);
      // An item of nothing but blanks has no first character and is dropped; last is used only
      // when first was found, so it is valid there.
      const auto first = item.find_first_not_of(" \t");
      const auto last = item.find_last_not_of(" \t");
      if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
      from = comma + 1;
    }
    return;
  }
  const Node* list = d.List(parent, key);
  if (list == nullptr) return;
  out.clear();
  for (size_t i = 0; i < list->list.size(); ++i) {
    const Node& item = list->list[i];
    if (item.type != Node::Type::kScalar) {
      // Reported as the text it should be, under "key[i]".
      Node holder;
      // The decoder reads a text by its key in a map, so the item is wrapped in a map with one
      // entry whose key names its place, such as "failover_urls[2]". The item itself is not added
      // to the list.
      holder.type = Node::Type::kMap;
      const std::string itemKey = fmt::format("{}[{}]", key, i);
      holder.map.push_back({itemKey, item});
      std::string ignored;
      d.String(holder, itemKey, ignored);
      continue;
    }
    // Items of a real list are taken as written: blanks are not trimmed and empty texts are kept,
    // unlike in the comma-separated form.
    out.push_back(item.scalar);
  }
}

// Values are taken over without a range check. Validate later hands them to the connection's own
// Validate and looks at the send timeout itself.
void DecodeAmqp(Decoder& d, const Node& root, kxamqp::Config& out) {
  const Node* s = d.Section(root, "amqp");
  if (!s) return;
  auto scope = d.Enter("amqp");
  d.String(*s, "url", out.Url);
  DecodeTextList(d, *s, "failover_urls", out.FailoverUrls);
  d.String(*s, "authentication", out.Authentication);
  d.String(*s, "credential", out.Credential);
  d.String(*s, "secret", out.Secret);
  d.Duration(*s, "send_timeout", out.SendTimeout);
  d.Duration(*s, "receive_timeout", out.ReceiveTimeout);
  d.Duration(*s, "accept_message_timeout", out.AcceptMessageTimeout);
  d.Int(*s, "max_failures_until_reconnect", out.MaxFailuresUntilReconnect);
  d.Int(*s, "max_timeouts_until_reconnect", out.MaxTimeoutsUntilReconnect);
  d.Duration(*s, "max_reconnect_delay", out.MaxReconnectDelay);
  d.Duration(*s, "idle_timeout", out.IdleTimeout);
  d.String(*s, "identifier", out.Identifier);
  d.Bool(*s, "debug_tls", out.DebugTLS);
  if (const Node* tls = d.Section(*s, "tls")) {
    // Nested in the "amqp" scope, so these keys belong to "amqp.tls"; it ends with this block.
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
    // The list given replaces the former one as a whole. Its order matters later:
    // CheckPublishingFrequency takes the first entry of the measurements type and names it by its
    // index.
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

// The numbers set here lie within the ranges that Validate accepts, so a configuration that leaves
// them out passes those checks.
ServiceConfig NewServiceConfig() {
  ServiceConfig cfg;
  cfg.HttpPort = 6020;
  cfg.UdpPortBase = 60300;
  // With the base above, this takes the UDP ports 60300 to 60304.
  cfg.MaxConnectionID = 5;
  cfg.Intervals.OpenEvents = std::chrono::minutes(15);
  // 16 MiB, which is 16777216 bytes.
  cfg.HttpMaxBodyBytes = int64_t{16} * 1024 * 1024;
  cfg.HttpMaxWaitingRequests = 32;
  return cfg;
}

// Maps an environment variable to the dotted path of the key that the decoding functions read, for
// example AMQP_URL to "url" in the "amqp" section. Renaming a key there means changing it here
// too. The map is built on the first call and lives until the program ends, so the reference stays
// valid.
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

// Writes straight into cfg, section by section, without stopping at a problem. When the returned
// status is a failure cfg may therefore be partly changed, and the caller should not use it.
base::Status DecodeConfig(const Node& root, ServiceConfig& cfg) {
  Decoder d;
  DecodeLogging(d, root, cfg.LoggingConfig);
  DecodeChainMonitoring(d, root, cfg.ChainMonitoringConfig);
  DecodeMetrics(d, root, cfg.MetricsConfig, cfg.MetricsHost);
  d.Int(root, "http_port", cfg.HttpPort);
  d.String(root, "http_host", cfg.HttpHost);
  d.Int(root, "udp_port_base", cfg.UdpPortBase);
  d.String(root, "udp_host", cfg.UdpHost);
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
  if (const Node* s = d.Section(root, "outbox")) {
    auto scope = d.Enter("outbox");
    d.String(*s, "directory", cfg.Outbox.Directory);
    d.Int(*s, "max_size_in_mb", cfg.Outbox.MaxSizeInMB);
    // As for the log files, an absent key leaves the age as it was. A written zero is stored and
    // then refused by Validate if the outbox is enabled.
    if (s->Find("max_age")) {
      base::Duration age{0};
      d.Duration(*s, "max_age", age);
      cfg.Outbox.MaxAge = age;
    }
  }
  d.StringMap(root, "trainmode_measurements", cfg.TrainModeMeasurements);
  d.Int(root, "http_max_body_bytes", cfg.HttpMaxBodyBytes);
  d.Int(root, "http_max_waiting_requests", cfg.HttpMaxWaitingRequests);
  // Must come after the last read, since reading a key is what marks it as known to the decoder.
  return d.Finish();
}

namespace {

// Port 0 is left out because binding to it lets the system pick any free port, which clients could
// not know.
constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;
// Below this a period only burns a core.
constexpr base::Duration kMinPeriod = std::chrono::milliseconds(1);

// Both ends are allowed: 1 and 65535 pass, 0 and 65536 do not. Like the other checks it adds to
// the list and returns, so that the later checks still run.
void CheckPort(std::vector<base::Error>& problems, std::string_view key, int64_t port) {
  if (port < kMinPort || port > kMaxPort) {
    problems.push_back(base::Error::New(
        fmt::format("{} {} is out of range ({} to {})", key, port, kMinPort, kMaxPort)));
  }
}

void CheckPeriod(std::vector<base::Error>& problems, std::string_view key, base::Duration period) {
  // Exactly one millisecond passes, while zero and negative periods are refused. Callers for which
  // zero means a default must test for that before they call.
  if (period < kMinPeriod) {
    problems.push_back(base::Error::New(fmt::format("{} {} is below the minimum of {}", key,
                                                    base::FormatDuration(period),
                                                    base::FormatDuration(kMinPeriod))));
  }
}

// One UDP port per connection id 0 .. max_connection_id-1, from the base on.
void CheckUdpPorts(std::vector<base::Error>& problems, int64_t base, int64_t connections) {
  CheckPort(problems, "udp_port_base", base);
  // The problem with the base has been added already, and a limit worked out from a bad base would
  // only mislead.
  if (base < kMinPort || base > kMaxPort) return;
  // Counts the ports from the base to 65535, both included: 65535 - 60300 + 1 = 5236 for the
  // default base, and 1 for a base of 65535.
  const int64_t most = kMaxPort - base + 1;
  if (connections < 1 || connections > most) {
    problems.push_back(base::Error::New(
        fmt::format("max_connection_id {} is out of range: with udp_port_base {} it must be "
                    "between 1 and {}",
                    connections, base, most)));
  }
}

// A listen address is empty (every interface) or an IPv4 or IPv6 address.
void CheckHost(std::vector<base::Error>& problems, std::string_view key, const std::string& host) {
  if (host.empty()) return;
  in6_addr buf{};
  if (::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &buf) == 1) {
    return;
  }
  problems.push_back(base::Error::New(
      fmt::format("{} \"{}\" is not an IP address (empty listens on every interface)", key, host)));
}

// One listener: its key, address and first and last port.
struct Listener {
  std::string key;
  std::string host;
  // Both ends belong to the range; a listener with a single port has first equal to last.
  int64_t first = 0;
  int64_t last = 0;
};

// Two listeners whose port ranges meet on one address (or every address) would
// not both start; a TCP listener inside the UDP range is refused as well, as a
// sure sign of a mistaken port.
void CheckListenerPorts(std::vector<base::Error>& problems,
                        const std::vector<Listener>& listeners) {
  for (size_t i = 0; i < listeners.size(); ++i) {
    // Starting after i compares each pair once and no listener with itself.
    for (size_t j = i + 1; j < listeners.size(); ++j) {
      const Listener& a = listeners[i];
      const Listener& b = listeners[j];
      const bool sameAddress = a.host.empty() || b.host.empty() || a.host == b.host;
      // Two ranges are apart only when one ends before the other begins. Otherwise the larger of
      // the two first ports is the lowest one they share: port 60302 against 60300 to 60304 is
      // reported as 60302.
      if (!sameAddress || a.last < b.first || b.last < a.first) continue;
      problems.push_back(base::Error::New(
          fmt::format("{} and {} use the same port {}", a.key, b.key, std::max(a.first, b.first))));
    }
  }
}

// The publishing period is the frequency of the first measurements entry.
void CheckPublishingFrequency(std::vector<base::Error>& problems,
                              const enumeration_files::Enumerations& enumerations) {
  // Stops at the first entry of the measurements type, so the frequencies of later ones are not
  // checked; without such an entry nothing is reported. The index in the message is the position
  // in the whole list, other types included.
  for (size_t i = 0; i < enumerations.Files.size(); ++i) {
    if (enumerations.Files[i].TmxType != enumeration_files::kMeasurementsType) continue;
    CheckPeriod(problems, fmt::format("enumerations.files[{}].frequency", i),
                enumerations.Files[i].Frequency);
    return;
  }
}

}  // namespace

// Runs its checks to the end and gathers the problems, so that one start shows several mistakes at
// once. It changes nothing, and it expects the values as they stand after decoding.
base::Status ServiceConfig::Validate() const {
  std::vector<base::Error> problems;
  if (auto s = Amqp.Validate(); !s) problems.push_back(s.error());
  if (SpecificationStorageLocation.empty()) {
    problems.push_back(base::Error::New("missing field \"specification_storage_location\""));
  }
  // A limit of zero or below would refuse every request body.
  if (HttpMaxBodyBytes <= 0) {
    problems.push_back(base::Error::New("http_max_body_bytes must be positive"));
  }
  CheckPort(problems, "http_port", HttpPort);
  // A metrics listener that is switched off opens no port, so its port is not held against the
  // configuration. The same condition guards its address and its entry in the list below.
  if (MetricsConfig && MetricsConfig->Prometheus && MetricsConfig->Prometheus->Enabled) {
    CheckPort(problems, "metrics.prometheus.port", MetricsConfig->Prometheus->Port);
  }
  CheckUdpPorts(problems, UdpPortBase, MaxConnectionID);
  CheckHost(problems, "http_host", HttpHost);
  CheckHost(problems, "udp_host", UdpHost);
  std::vector<Listener> listeners = {{"http_port", HttpHost, HttpPort, HttpPort}};
  if (MetricsConfig && MetricsConfig->Prometheus && MetricsConfig->Prometheus->Enabled) {
    const auto& p = *MetricsConfig->Prometheus;
    CheckHost(problems, "metrics.prometheus.host", MetricsHost);
    listeners.push_back({"metrics.prometheus.port", MetricsHost, p.Port, p.Port});
  }
  // The range joins the comparison only when it is sound, since a bad one has been reported by
  // CheckUdpPorts and its last port would mean nothing. The lower bound is tested first, which
  // also keeps the subtraction from overflowing on a very negative base. A base above 65535 leaves
  // room for no connection and fails the last condition.
  if (UdpPortBase >= kMinPort && MaxConnectionID >= 1 &&
      MaxConnectionID <= kMaxPort - UdpPortBase + 1) {
    listeners.push_back({"the udp ports (udp_port_base to udp_port_base + max_connection_id - 1)",
                         UdpHost, UdpPortBase, UdpPortBase + MaxConnectionID - 1});
  }
  CheckListenerPorts(problems, listeners);
  // Zero takes the connection's default; anything below a millisecond fails
  // every send.
  if (Amqp.SendTimeout != base::Duration::zero()) {
    CheckPeriod(problems, "amqp.send_timeout", Amqp.SendTimeout);
  }
  CheckPublishingFrequency(problems, Enumerations);
  CheckPeriod(problems, "intervals.open_events", Intervals.OpenEvents);
  // Zero or less takes the spooler's default; anything else is a period of its own.
  if (ChainMonitoringConfig && ChainMonitoringConfig->FlushInterval > base::Duration::zero()) {
    CheckPeriod(problems, "chainmonitoring.flush_interval", ChainMonitoringConfig->FlushInterval);
  }
  // Zero would refuse every vendor request; each waiting request may hold a
  // thread, so the bound stays modest.
  if (HttpMaxWaitingRequests < 1 || HttpMaxWaitingRequests > 1024) {
    problems.push_back(base::Error::New("http_max_waiting_requests must be between 1 and 1024"));
  }
  // The limits count only while the outbox is enabled; settings left behind for a disabled one do
  // not stop the service.
  if (Outbox.Enabled()) {
    // The store needs room for a few messages; above 1 TiB is a typo.
    if (Outbox.MaxSizeInMB < 1 || Outbox.MaxSizeInMB > int64_t{1024} * 1024) {
      problems.push_back(base::Error::New("outbox.max_size_in_mb must be between 1 and 1048576"));
    }
    // An age that was not given passes; only one that was given must be above zero.
    if (Outbox.MaxAge && *Outbox.MaxAge <= base::Duration::zero()) {
      problems.push_back(base::Error::New("outbox.max_age must be above zero"));
    }
  }
  if (problems.empty()) return {};
  // A single problem is returned as it is, without being joined. Several are moved into one error,
  // so the list must not be used afterwards.
  if (problems.size() == 1) return base::Fail(problems.front());
  return base::Fail(base::Join(std::move(problems)));
}

}  // namespace config
