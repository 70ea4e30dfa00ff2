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
// The interval is waited for on the spooler's clock, which also stamps the
// statistics lines (its system time).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/stop_scope.h"
#include "libs/chainmonitoring/config.h"
#include "libs/chainmonitoring/store.h"

namespace chainmonitoring {

// The check name of metrics made while no valid configuration is set.
inline constexpr std::string_view kServicePlaceholder = "{{.Service}}";
inline constexpr std::string_view kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";

class Spooler {
 public:
  explicit Spooler(Store& store, base::Clock& clock = base::RealClock())
      : store_(store), clock_(clock) {}
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;
  ~Spooler() { Stop(); }

  // Validates and keeps `config`; an absent one is "config cannot be nil".
  // On error the previous configuration stays.
  base::Status Configure(const std::optional<Config>& config) EXCLUDES(lock_);
  // Starts the flush loop in `scope` (first flush one interval from now);
  // it ends when the scope stops or on Stop(). A configured spool directory
  // that does not exist is created first. Errors: "configuration not set",
  // the service-name error, "cannot create spool directory <dir>: <reason>".
  // Disabled: starts nothing.
  base::Status Start(base::StopScope& scope) EXCLUDES(lock_);
  // Ends the flush loop (no final flush); the files stay.
  void Stop() EXCLUDES(lock_);
  // The configured Service, or "{{.Service}}" while unconfigured.
  std::string GetService() const EXCLUDES(lock_);

  // One flush of both files now; the statistics file is skipped when the
  // metrics file fails. The loop runs this every interval.
  base::Status flush() EXCLUDES(lock_);
  // Logs a flush outcome: errors at error level unless the text repeats the
  // previous one (debug level then); success forgets the previous error.
  void logErrorIfNeeded(const base::Status& result) EXCLUDES(lock_);

  // The paths the next flush writes to.
  std::string getMetricsSpoolFilePath() const EXCLUDES(lock_);
  std::string getStatsSpoolFilePath() const EXCLUDES(lock_);

 private:
  bool isConfigured() const REQUIRES(lock_) { return config_.has_value(); }
  std::string getSpoolFileName() const REQUIRES(lock_);
  std::string getSpoolDirectory() const REQUIRES(lock_);
  base::Duration getFlushInterval() const REQUIRES(lock_);
  std::string getMetricsSpoolFileName() const REQUIRES(lock_) {
    return getSpoolFileName() + ".txt";
  }
  std::string getStatsSpoolFileName() const REQUIRES(lock_) {
    return getSpoolFileName() + "_stats.txt";
  }
  // The check as written: `service` in place of the placeholder.
  static std::string checkName(const std::string& check, const std::string& service);
  void logConfig() const REQUIRES(lock_);
  base::Status flushMetrics() REQUIRES(lock_);
  base::Status flushStats() REQUIRES(lock_);
  void flushLoop(std::stop_token parent, std::stop_source cancel, base::Duration interval)
      EXCLUDES(lock_);

  mutable base::Mutex lock_;  // also held for a whole flush
  std::optional<Config> config_ GUARDED_BY(lock_);
  std::optional<std::stop_source> cancel_ GUARDED_BY(lock_);
  std::string previousError_ GUARDED_BY(lock_);
  Store& store_;
  base::Clock& clock_;
};

// The process-wide spooler over storeInstance() (chainmonitoring.h).
Spooler& spoolerInstance();
base::Status Configure(const std::optional<Config>& config);
base::Status Start(base::StopScope& scope);
void Stop();
std::string GetService();

// UTC as "2024-03-07 08:15:30".
std::string getChainMonitoringTimestamp(std::chrono::system_clock::time_point t);

// Renames `source` to `destination`; when that fails, copies the content over
// `destination` (created with mode 0666 less the umask). Errors of opening,
// copying or closing are returned.
base::Status moveOrCopyFile(const std::string& source, const std::string& destination);

}  // namespace chainmonitoring
