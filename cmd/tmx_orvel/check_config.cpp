/*
 * Checks a service configuration without starting the service and reports on it in plain text.
 * CheckConfig loads the configuration, then hands it to one check after another, and all of them
 * write to a shared Findings object. Facts are printed at once, while problems are collected and
 * listed at the end, so that one run shows as many as possible. Only an unreadable environment
 * file or a configuration that cannot be loaded ends the run early. The environment file has to be
 * applied first, because the identity check reads the process environment.
 */
#include "cmd/tmx_orvel/check_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "cmd/tmx_orvel/environment_file.h"
#include "internal/config/service_config.h"
#include "internal/specifications/spec_storage.h"
#include "internal/specifications/updater.h"
#include "internal/vendor/native_xml_document_parser.h"
#include "libs/kxamqp/config.h"
#include "libs/logging/logging.h"
#include "libs/outbox/store_check.h"
#include "libs/rollingstock/rollingstock.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace tmx_orvel {
namespace {

namespace fs = std::filesystem;

// Compared exactly, including case. Another type is printed as a note and does not make the check
// fail.
constexpr std::string_view kServedTrainType = "ORVEL";

// Collects the outcome of a run. Print writes to out immediately, whereas problems wait for
// Finish, so the report stays in the order of the checks and the problems stand together after it.
// It holds references to both streams, which must outlive it.
class Findings {
 public:
  Findings(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // The format string is checked at compile time, so a text known only at run time has to be
  // passed as an argument to "{}", as CheckOutbox does with the store's text.
  template <typename... Args>
  void Print(fmt::format_string<Args...> format, Args&&... args) {
    out_ << fmt::format(format, std::forward<Args>(args)...) << '\n';
  }
  // Splits the text so that the final count is one of problems and not of calls: "a\n\nb" adds
  // two, since blank lines are dropped. An empty text adds nothing and so would not make the check
  // fail.
  void Problem(const std::string& text) {
    // A joined error holds one problem per line.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) problems_.push_back(line);
    }
  }
  void Problem(const base::Error& e) { Problem(e.Text()); }

  // Gives the result that CheckConfig returns: 0 when no problem was collected, otherwise 1 after
  // listing them on err. Call it once, as the last step, since problems added later would not be
  // shown.
  int Finish() {
    if (problems_.empty()) {
      Print("configuration ok");
      return 0;
    }
    for (const auto& p : problems_) err_ << "problem: " << p << '\n';
    err_ << problems_.size() << (problems_.size() == 1 ? " problem" : " problems") << " found\n";
    return 1;
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::vector<std::string> problems_;
};

// The two sections are pointers that may be null. A null one is itself a problem, and testing it
// first keeps the Validate call from dereferencing it.
void CheckSections(const config::ServiceConfig& cfg, Findings& f) {
  if (auto s = cfg.Validate(); !s) f.Problem(s.error());
  if (!cfg.ChainMonitoringConfig) {
    f.Problem("cannot configure chain monitoring: config cannot be nil");
  } else if (auto s = cfg.ChainMonitoringConfig->Validate(); !s) {
    f.Problem("cannot configure chain monitoring: " + s.error().Text());
  }
  if (!cfg.MetricsConfig) {
    f.Problem("cannot configure metrics: config cannot be nil");
  } else if (auto s = cfg.MetricsConfig->Validate(); !s) {
    f.Problem("cannot configure metrics: " + s.error().Text());
  }
}

// Level names that the logger would not know (it then falls back and warns).
void CheckLevels(const logging::Config& cfg, Findings& f) {
  if (!cfg.StdoutLevel.empty() && !logging::ParseLevel(cfg.StdoutLevel)) {
    f.Problem(
        fmt::format("logging.stdout_level \"{}\" is not a level name (panic, fatal, error, "
                    "warning, info, debug, trace)",
                    cfg.StdoutLevel));
  }
  for (size_t i = 0; i < cfg.LogFiles.size(); ++i) {
    const auto& filter = cfg.LogFiles[i].LevelFilter;
    // Only an unset filter is passed over here. One that is set but empty still goes to
    // ParseLevel, unlike an empty stdout level, which is skipped above.
    if (filter && !logging::ParseLevel(*filter)) {
      f.Problem(
          fmt::format("logging.log_files[{}].level_filter \"{}\" is not a level name", i, *filter));
    }
  }
}

void PrintEndpoints(const config::ServiceConfig& cfg, Findings& f) {
  auto where = [](const std::string& host) { return host.empty() ? "every interface" : host; };
  f.Print("http port: {} on {}", cfg.HttpPort, where(cfg.HttpHost));
  if (cfg.MetricsConfig && cfg.MetricsConfig->Prometheus &&
      cfg.MetricsConfig->Prometheus->Enabled) {
    f.Print("metrics port: {} on {}", cfg.MetricsConfig->Prometheus->Port, where(cfg.MetricsHost));
  } else {
    f.Print("metrics port: none (prometheus disabled)");
  }
  // Each connection has a port of its own, counted up from the base, so the last is base + count -
  // 1: base 5000 with 5 connections gives 5000 to 5004.
  f.Print("udp ports: {} to {} ({} connections) on {}", cfg.UdpPortBase,
          cfg.UdpPortBase + cfg.MaxConnectionID - 1, cfg.MaxConnectionID, where(cfg.UdpHost));
  // The URL can carry credentials, and this output may end up in a terminal log or a report, so
  // the password is masked before printing.
  f.Print("amqp url: {}", kxamqp::MaskPassword(cfg.Amqp.Url));
}

// The identity the start reads first. A check by hand with neither variable
// set and no environment file only notes it; under the unit (whose
// environment file sets them) an empty or missing one is a problem.
void CheckIdentity(bool fromEnvironmentFile, Findings& f) {
  // The lenient case needs both variables to be absent. If just one is set, even to an empty
  // string, the check goes on and the fetches below report what is wrong.
  if (!fromEnvironmentFile &&
      std::getenv("TAVI_RSU_TYPE") == nullptr &&  // NOLINT(concurrency-mt-unsafe)
      std::getenv("TAVI_RSU_NR") == nullptr) {    // NOLINT(concurrency-mt-unsafe)
    f.Print(
        "train: TAVI_RSU_TYPE and TAVI_RSU_NR not set (the start needs both; "
        "-environment-file /etc/default/tmx-orvel reads the unit's)");
    return;
  }
  // Both values are fetched before either failure returns, so a run with two bad variables reports
  // both.
  auto type = rollingstock::GetRollingStockRSUType();
  if (!type) f.Problem("rsu type fetch error: " + type.error().Text());
  auto number = rollingstock::GetRollingStockNumber();
  if (!number) f.Problem("rollingstock number fetch error: " + number.error().Text());
  if (!type || !number) return;
  if (*type != kServedTrainType) {
    f.Print("train: type {} is not served (the service logs that and exits 0)", *type);
  } else {
    f.Print("train: {} {}", *type, *number);
  }
}

// A directory the service writes and creates at start when it is missing:
// it must be a directory this user can write, or one that can be created.
void CheckWritableDirectory(std::string_view key, const std::string& dir, Findings& f) {
  // The error_code overloads keep a filesystem error from throwing out of the check. A path whose
  // existence cannot be determined counts as missing and goes on to the search for an existing
  // parent.
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      // Creating a file in a directory takes search permission as well as write permission, hence
      // both bits. access() tests the real user, so the answer holds for whoever runs the check,
      // which may not be the service's user.
      f.Problem(fmt::format("{} {} is not a directory", key, dir));
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      f.Problem(fmt::format("{} {} cannot be written: {}", key, dir, base::ErrnoText(errno)));
    } else {
      f.Print("{}: {}", key, dir);
    }
    return;
  }
  // Climbs to the nearest ancestor that exists, since that is where creation would begin. For
  // /var/lib/a/b with only /var/lib present, it steps from /var/lib/a to /var/lib. The path is
  // made absolute first because a bare relative name has an empty parent, and the root, being its
  // own parent, ends the loop.
  fs::path existing = fs::absolute(dir, ec).parent_path();
  while (existing != existing.parent_path() && !fs::exists(existing, ec)) {
    existing = existing.parent_path();
  }
  // The climb stops at anything that exists, which may be a regular file, and no directory can be
  // created below one.
  if (!fs::is_directory(existing, ec)) {
    f.Problem(
        fmt::format("{} {} cannot be created: {} is not a directory", key, dir, existing.string()));
  } else if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    f.Problem(fmt::format("{} {} cannot be created: {}: {}", key, dir, existing.string(),
                          base::ErrnoText(errno)));
  } else {
    f.Print("{}: {} (does not exist; created at start)", key, dir);
  }
}

// The outbox: its directory, then its store.
void CheckOutbox(const config::OutboxConfig& outbox, Findings& f) {
  if (!outbox.Enabled()) {
    f.Print("outbox: off (outbox.directory empty)");
    return;
  }
  CheckWritableDirectory("outbox.directory", outbox.Directory, f);
  // A damaged store does not stop the start (it is set aside); one that is
  // held by another process or cannot be opened does.
  const outbox::StoreCheck store = outbox::CheckStore(outbox.Directory);
  // There is no default case, so a compiler that warns about unhandled enumerators will point here
  // when a state is added.
  switch (store.state) {
    case outbox::StoreCheck::State::kNone:
    case outbox::StoreCheck::State::kHealthy:
    case outbox::StoreCheck::State::kDamaged: f.Print("{}", store.Text()); break;
    case outbox::StoreCheck::State::kInUse:
    case outbox::StoreCheck::State::kUnreadable: f.Problem(store.Text()); break;
  }
}

// Every directory the service writes, as the start would create it.
void CheckDirectories(const config::ServiceConfig& cfg, Findings& f) {
  if (!cfg.SpecificationStorageLocation.empty()) {
    CheckWritableDirectory("specification_storage_location", cfg.SpecificationStorageLocation, f);
  }
  // The spool directory matters only while chain monitoring is enabled and one is configured. The
  // pointer is tested again because CheckSections reports a null section but does not stop the
  // run.
  if (cfg.ChainMonitoringConfig && !cfg.ChainMonitoringConfig->IsDisabled &&
      !cfg.ChainMonitoringConfig->SpoolDirectory.empty()) {
    CheckWritableDirectory("chainmonitoring.spool_directory",
                           cfg.ChainMonitoringConfig->SpoolDirectory, f);
  }
  const auto& files = cfg.LoggingConfig.LogFiles;
  for (size_t i = 0; i < files.size(); ++i) {
    // A bare file name such as "service.log" has an empty parent path, which means the current
    // directory, so "." is checked instead.
    const fs::path parent = fs::path(files[i].Filename).parent_path();
    CheckWritableDirectory(fmt::format("logging.log_files[{}] directory", i),
                           parent.empty() ? std::string(".") : parent.string(), f);
  }
  CheckOutbox(cfg.Outbox, f);
}

// Goes over the files once per known type, so the output is grouped by type and a type without any
// file is noticed. Files of an unknown type match neither pass and are reported by the last loop.
void CheckEnumerationFiles(const enumeration_files::Enumerations& en, Findings& f) {
  f.Print("enumeration files:");
  const enumeration_files::EnumerationFilesReader reader;
  for (const char* kind :
       {enumeration_files::kMeasurementsType, enumeration_files::kCountersType}) {
    bool any = false;
    for (const auto& file : en.Files) {
      if (file.TmxType != kind) continue;
      // Set before the file is read, so a file that fails to load is reported once, and not also
      // as a type with no file configured.
      any = true;
      const std::string path = enumeration_files::joinPath(en.BaseDirectory, file.Name);
      auto loaded = reader.readFile(path);
      if (!loaded) {
        f.Problem(fmt::format("enumeration file {}: {}", path, loaded.error().Text()));
        continue;
      }
      f.Print("  {} {}: {} fields (identifier {})", kind, path, loaded->Fields.size(),
              loaded->Header.Identifier);
    }
    if (!any) f.Problem(fmt::format("no enumeration file of type {} configured", kind));
  }
  for (size_t i = 0; i < en.Files.size(); ++i) {
    const std::string& type = en.Files[i].TmxType;
    if (type != enumeration_files::kMeasurementsType && type != enumeration_files::kCountersType) {
      f.Problem(fmt::format("enumerations.files[{}].tmx_type \"{}\" is neither {} nor {}", i, type,
                            enumeration_files::kMeasurementsType,
                            enumeration_files::kCountersType));
    }
  }
}

// Parses each stored specification with the parser method for its kind. Having none stored is only
// noted, while one that cannot be loaded or parsed is a problem. A failure with one key does not
// keep the other from being checked.
void CheckStoredSpecifications(const std::string& dir, Findings& f) {
  std::error_code ec;
  // Empty: a validation problem; not a directory: a directory problem.
  if (dir.empty() || !fs::is_directory(dir, ec)) return;
  f.Print("stored specifications in {}:", dir);
  specifications::FileStorage storage(dir, nullptr);
  const vendor::NativeXMLDocumentParser parser;
  for (const char* key : {specifications::kMeasurementsKey, specifications::kCountersKey}) {
    auto path = storage.PathOf(key);
    // When the path itself cannot be determined, this falls through to LoadSpecification, whose
    // error is then reported.
    if (path && !fs::exists(*path, ec)) {
      f.Print("  {}: none stored", key);
      continue;
    }
    auto content = storage.LoadSpecification(key);
    if (!content) {
      f.Problem(fmt::format("stored {} specification: {}", key, content.error().Text()));
      continue;
    }
    std::istringstream in(std::move(*content));
    // Wrapping the key in a string_view compares the characters; comparing two const char* would
    // compare addresses.
    if (std::string_view(key) == specifications::kMeasurementsKey) {
      auto spec = parser.ParseConfig(in);
      if (!spec) {
        f.Problem(fmt::format("stored {} specification: {}", key, spec.error().Text()));
        continue;
      }
      f.Print("  {}: version {} ({} signals)", key, spec->Version, spec->Signals.Signal.size());
    } else {
      auto spec = parser.ParseOpDataSpecification(in);
      if (!spec) {
        f.Problem(fmt::format("stored {} specification: {}", key, spec.error().Text()));
        continue;
      }
      f.Print("  {}: version {} ({} signals)", key, spec->HeaderSpec.Version,
              spec->SignalList.Signals.size());
    }
  }
}

}  // namespace

// Returns what Finish returns, 0 or 1, on each path, including the early ones, so collected
// problems are always written out.
int CheckConfig(const CheckConfigOptions& options, std::ostream& out, std::ostream& err) {
  Findings f(out, err);
  if (!options.environment_file.empty()) {
    auto entries = ReadEnvironmentFile(options.environment_file);
    if (!entries) {
      f.Problem(entries.error());
      return f.Finish();
    }
    ApplyEnvironment(*entries);
    f.Print("environment file: {} ({} variables)", options.environment_file, entries->size());
  }
  CheckIdentity(!options.environment_file.empty(), f);
  const std::string& config_path = options.config_path;
  config::ServiceConfig cfg = config::NewServiceConfig();
  f.Print("configuration file: {}", config_path);
  auto tree = config::LoadTree(config::kServiceName, nullptr, {config_path},
                               &config::customEnvToConfigMapping());
  // Without a tree there is nothing to decode, and checking the bare defaults would report on
  // settings nobody configured.
  if (!tree) {
    f.Problem("cannot load configuration: " + tree.error().Text());
    return f.Finish();
  }
  // A key that fails to decode keeps its default; the checks go on.
  if (auto s = DecodeConfig(*tree, cfg); !s)
    f.Problem("cannot load configuration: " + s.error().Text());
  // These two look at the loaded tree and not at cfg, because a key that matches no setting leaves
  // no trace in the decoded structure.
  for (const auto& k : config::UnknownKeys(*tree)) f.Problem(k.Text());
  for (const auto& b : config::BareDurations(*tree)) f.Problem(b.Text());
  CheckSections(cfg, f);
  CheckLevels(cfg.LoggingConfig, f);
  PrintEndpoints(cfg, f);
  CheckDirectories(cfg, f);
  CheckEnumerationFiles(cfg.Enumerations, f);
  CheckStoredSpecifications(cfg.SpecificationStorageLocation, f);
  return f.Finish();
}

}  // namespace tmx_orvel
