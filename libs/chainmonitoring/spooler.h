// Spooler: writes the chain-monitoring store into a monitoring agent's spool
// directory every flush interval.
//
// Two files, each rewritten completely per flush under a temporary name in
// the system's temporary directory (TMPDIR, else /tmp; owner-only access) and
// then renamed into place, or copied over the old file when the rename fails
// (another file system):
//   <base>.txt        "<<<kx_generic_metrics>>>", then "<check> <metric line>"
//   <base>_stats.txt  "<<<stats>>>", "FORMAT=MLF1", then
//                     "<UTC yyyy-mm-dd hh:mm:ss> <check> <record line>"
// The check "{{.Service}}" (metrics made before Configure) is written as the
// configured Service. A failing flush is logged once at error level ("Failed
// to flush Chain Monitoring data") and only at debug level while the same
// error repeats; the next tick tries again.
//
// Thread-safe. Lock order: the spooler's lock (held for a whole flush), then
// the store's lock, then a metric's lock. The flush loop uses `this`: the
// caller keeps the spooler alive until the task group has been waited for.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/stop_scope.h"
#include "libs/chainmonitoring/config.h"
#include "libs/chainmonitoring/store.h"

namespace chainmonitoring {

// The check name of metrics made while no valid configuration is set.
inline constexpr std::string_view kServicePlaceholder = "{{.Service}}";
inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";

class Spooler {
 public:
  explicit Spooler(Store& store) : store_(store) {}
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;
  ~Spooler() { Stop(); }

  // Validates and keeps `config`; an absent one is "config cannot be nil".
  // On error the previous configuration stays.
  base::Status Configure(const std::optional<Config>& config);
  // Starts the flush loop in `group` (first flush one interval from now);
  // it ends on `stop` or Stop(). A configured spool directory that does not
  // exist is created first. Errors: "configuration not set", the
  // service-name error, "task group not provided", "cannot create spool
  // directory <dir>: <reason>". Disabled: starts nothing.
  base::Status Start(std::stop_token stop, base::TaskGroup* group);
  // Ends the flush loop (no final flush); the files stay.
  void Stop();
  // The configured Service, or "{{.Service}}" while unconfigured.
  std::string GetService() const;

  // One flush of both files now; the statistics file is skipped when the
  // metrics file fails. The loop runs this every interval.
  base::Status flush();
  // Logs a flush outcome: errors at error level unless the text repeats the
  // previous one (debug level then); success forgets the previous error.
  void logErrorIfNeeded(const base::Status& result);

  // The paths the next flush writes to.
  std::string getMetricsSpoolFilePath() const;
  std::string getStatsSpoolFilePath() const;

 private:
  bool isConfigured() const { return config_.has_value(); }
  std::string getSpoolFileName() const;
  std::string getSpoolDirectory() const;
  base::Duration getFlushInterval() const;
  std::string getMetricsSpoolFileName() const { return getSpoolFileName() + ".txt"; }
  std::string getStatsSpoolFileName() const { return getSpoolFileName() + "_stats.txt"; }
  std::string checkName(const std::string& check) const;
  void logConfig() const;
  base::Status flushMetrics();
  base::Status flushStats();
  void flushLoop(std::stop_token parent, std::stop_source cancel, base::Duration interval);

  mutable std::mutex lock_;  // guards config_, cancel_, previousError_ and a whole flush
  std::optional<Config> config_;
  std::optional<std::stop_source> cancel_;
  std::string previousError_;
  Store& store_;
};

// The process-wide spooler over storeInstance() (chainmonitoring.h).
Spooler& spoolerInstance();
base::Status Configure(const std::optional<Config>& config);
base::Status Start(std::stop_token stop, base::TaskGroup* group);
void Stop();
std::string GetService();

// UTC as "2024-03-07 08:15:30".
std::string getChainMonitoringTimestamp(std::chrono::system_clock::time_point t);

// Renames `source` to `destination`; when that fails, copies the content over
// `destination` (created with mode 0666 less the umask). Errors of opening,
// copying or closing are returned.
base::Status moveOrCopyFile(const std::string& source, const std::string& destination);

}  // namespace chainmonitoring
