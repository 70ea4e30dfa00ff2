/*
 * Periodically writes the store's metrics and stats into two spool files. Configure() has to
 * succeed before Start(), which hands flushLoop() to the caller's scope; each tick calls flush(),
 * which runs flushMetrics() and then flushStats(). Both use writeSpoolFile(), which fills and
 * closes a temporary file before moving it to the spool directory, so a failed write of the
 * temporary file leaves the previous spool file in place. lock_ covers the configuration, the stop
 * source and the last error text, and is held for a whole flush.
 */
#include "libs/chainmonitoring/spooler.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/base/stop_scope.h"
#include "libs/base/timestamp.h"
#include "libs/chainmonitoring/chainmonitoring.h"
#include "libs/chainmonitoring/util.h"
#include "libs/logging/logging.h"

namespace chainmonitoring {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultFlushInterval = 5s;
constexpr base::Duration kDefaultAggregationInterval = 1min;
constexpr size_t kWriteBufferSize = 4096;

// Takes the error number as an argument so that a caller can save errno before a clean-up call
// overwrites it. ENOENT for "open" gives a text like "open /tmp/x: No such file or directory".
base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(
      fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

// Changes ASCII letters only and ignores the locale, so "Train-A" becomes "train-a" and other
// bytes stay as they are.
std::string toLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A configured spool directory that does not exist yet is created, so that
// the files go where the configuration says; the agent's default directory
// belongs to the agent and is left alone.
base::Status ensureSpoolDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  // A missing directory is no error at this point: the result is simply false, and
  // create_directories() below sets ec afresh.
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (std::filesystem::create_directories(dir, ec); ec || !std::filesystem::is_directory(dir)) {
    return base::Fail(fmt::format("cannot create spool directory {}: {}", dir,
                                  ec ? ec.message() : "not a directory"));
  }
  logging::Info("Created spool directory {}", dir);
  return {};
}

// write() may accept only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
// other 6. A call interrupted by a signal is repeated; any other failure is handed back in err.
bool writeAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A temporary spool file: written through a 4096-byte buffer; the first
// failed write sticks, so later writes fail too. Removed when destroyed
// (nothing is left once it has been renamed away).
class TempFile {
 public:
  static base::Result<std::unique_ptr<TempFile>> Create(const std::string& baseName) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    thread_local std::mt19937 random{std::random_device{}()};
    // O_EXCL makes open() fail when the name is taken, so an existing file is never reused. Only
    // that case draws another random number; other errors, such as a missing directory, would
    // recur and end the search at once.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::string path = fmt::format("{}/{}{}", dir, baseName, random());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // The constructor is private, which rules out std::make_unique here.
      if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(fd, std::move(path)));
      if (errno != EEXIST) return base::Fail(errnoError("open", path, errno));
    }
    return base::Fail(fmt::format("no unused temporary file name for {} in {}", baseName, dir));
  }

  ~TempFile() {
    // Close() sets fd_ to -1, so a descriptor is not closed a second time here, when its number
    // may already belong to another file. The unlink also removes the source left behind when
    // moveOrCopyFile() had to copy.
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // Mode and group (-1: unchanged) of the file, set on the open file so that
  // they hold whatever the umask and survive the move.
  base::Status SetAccess(unsigned mode, gid_t group) {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
      return base::Fail(errnoError("chmod", path_, errno));
    }
    // -1 as the user leaves the owner unchanged; only the group is set.
    if (group != static_cast<gid_t>(-1) && ::fchown(fd_, static_cast<uid_t>(-1), group) != 0) {
      return base::Fail(errnoError("chown", path_, errno));
    }
    return {};
  }

  bool writeLine(std::string_view text) {
    if (failed_) return false;
    buffer_.append(text);
    buffer_.push_back('\n');
    // The line is appended before the size is checked, so the buffer can pass 4096 bytes: 4090
    // bytes plus a line of 9 and its newline make 4100, which go out together. True may mean
    // "buffered only", so success is known only after Close().
    return buffer_.size() < kWriteBufferSize || writeBuffer();
  }

  // Writes what is buffered and closes the file.
  base::Status Close() {
    writeBuffer();
    // A failing close() can be the first sign of lost data, so it counts as a failure too, but it
    // does not replace an earlier write error.
    if (::close(fd_) != 0 && !failed_) {
      failed_ = errnoError("close", path_, errno);
    }
    fd_ = -1;
    if (failed_) return base::Fail(*failed_);
    return {};
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kWriteBufferSize * 2);
  }

  bool writeBuffer() {
    if (failed_) return false;
    int err = 0;
    bool ok = writeAll(fd_, buffer_, err);
    buffer_.clear();
    if (!ok) failed_ = errnoError("write", path_, err);
    return ok;
  }

  int fd_;
  std::string path_;
  std::string buffer_;
  std::optional<base::Error> failed_;
};

// Each line of `metric` as "<prefix> <line>"; false when any write failed.
bool writeLinesWithPrefix(TempFile& file, const Identifiable& metric, std::string_view prefix) {
  // Identifiable and Marshaler are unrelated bases, so only a dynamic_cast gets from one to the
  // other. A record that cannot produce lines is skipped and counts as success.
  const auto* marshaler = dynamic_cast<const Marshaler*>(&metric);
  if (!marshaler) return true;
  bool ok = true;
  for (const std::string& line : marshaler->MarshalLines()) {
    // writeLine() stands to the left of && so that it is called for each line, even after an
    // earlier one failed.
    ok = file.writeLine(fmt::format("{} {}", prefix, line)) && ok;
  }
  return ok;
}

// Writes one spool file: `kind` names it in texts ("generic metrics",
// "stats"); `writeBody` writes the records and returns how many it wrote.
// The group the spool files are given: file_group by name, else the spool
// directory's group when it has the setgid bit, else none (-1: unchanged).
base::Result<gid_t> spoolGroup(const Config& config, const std::string& directory) {
  if (!config.FileGroup.empty()) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc =
        ::getgrnam_r(config.FileGroup.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // getgrnam_r() reports an unknown name as rc 0 with a null result, and a failed lookup as a
    // nonzero rc. Both stop the flush, but only the second has a system error text to add.
    if (rc != 0 || found == nullptr) {
      return base::Fail(fmt::format("unknown file_group '{}'{}", config.FileGroup,
                                    rc != 0 ? ": " + base::ErrnoText(rc) : std::string()));
    }
    return found->gr_gid;
  }
  struct stat st {};
  // New files in a setgid directory inherit its group, but a renamed file keeps the one it was
  // created with. The temporary file starts out elsewhere, so the group has to be passed on
  // explicitly.
  if (::stat(directory.c_str(), &st) == 0 && (st.st_mode & S_ISGID) != 0) return st.st_gid;
  return static_cast<gid_t>(-1);
}

// Every early return destroys the TempFile and with it the temporary file on disk. Mode and group
// are set before the first line is written, so the file already has them when it appears under its
// final name.
base::Status writeSpoolFile(std::string_view kind, const std::string& directory,
                            const std::string& fileName,
                            std::initializer_list<std::string_view> header,
                            const std::function<int(TempFile&)>& writeBody, const Config& config) {
  auto file = TempFile::Create(fileName);
  if (!file) {
    return base::Fail(
        base::Wrap(fmt::format("failed to create temporary {} spool file", kind), file.error()));
  }
  TempFile& tmp = **file;
  auto group = spoolGroup(config, directory);
  if (!group) return base::Fail(group.error());
  if (auto set = tmp.SetAccess(config.Mode(), *group); !set) {
    return base::Fail(base::Wrap(fmt::format("failed to set the access of the {} spool file", kind),
                                 set.error()));
  }
  // Results are ignored here because the first failure sticks in the file and comes back from
  // Close().
  for (std::string_view line : header) tmp.writeLine(line);
  int count = writeBody(tmp);
  // A file that could not be written completely must not replace the
  // previous one.
  if (auto closed = tmp.Close(); !closed) {
    return base::Fail(
        base::Wrap(fmt::format("failed to write temporary {} spool file", kind), closed.error()));
  }
  logging::Trace("Flushed {} Chain Monitoring {} to {}", count, kind, tmp.path());
  std::string destination = directory + "/" + fileName;
  logging::Trace("Moving temporary {} spool file from {} to {}", kind, tmp.path(), destination);
  if (auto moved = moveOrCopyFile(tmp.path(), destination); !moved) {
    return base::Fail(base::Wrap(
        fmt::format("failed to move or copy temporary {} spool file to spool directory", kind),
        moved.error()));
  }
  return {};
}

}  // namespace

base::Status Spooler::Configure(const std::optional<Config>& config) {
  if (!config) return base::Fail("config cannot be nil");
  // Validation comes before the assignment, so a rejected configuration leaves the one in use
  // untouched.
  if (auto ok = config->Validate(); !ok) return ok;
  base::MutexLock l(lock_);
  config_ = config;
  return {};
}

base::Status Spooler::Start(base::StopScope& scope) {
  base::MutexLock l(lock_);
  if (!config_) return base::Fail("configuration not set");
  // A disabled spooler reports success without starting a loop or touching the spool directory.
  if (config_->IsDisabled) return {};
  if (auto ok = config_->Validate(); !ok) return ok;
  if (auto ok = ensureSpoolDirectory(config_->SpoolDirectory); !ok) return ok;
  logging::Debug("Starting Chain Monitoring spooler");
  logConfig();
  // Copies of a stop_source share one stop state, so Stop() reaches the loop through the copy kept
  // in cancel_.
  std::stop_source cancel;
  cancel_ = cancel;
  // Read once under the lock: a later Configure() affects the directory and names from the next
  // flush on, but not the period of a loop already running.
  base::Duration interval = getFlushInterval();
  // The loop captures this, so the spooler has to outlive the work of the scope.
  scope.Go([this, cancel, interval](std::stop_token parent) {
    flushLoop(std::move(parent), cancel, interval);
  });
  return {};
}

void Spooler::flushLoop(std::stop_token parent, std::stop_source cancel, base::Duration interval) {
  // Joins the two ways to stop, the scope's token and Stop(), into the one token the sleep
  // watches. If the scope has already been stopped, the callback runs right here and the loop ends
  // at its first sleep.
  std::stop_callback link(parent, [&cancel] { cancel.request_stop(); });
  std::stop_token token = cancel.get_token();
  auto next = clock_.SteadyNow() + interval;
  for (;;) {
    // A false result leaves the loop without a last flush, so values recorded since the previous
    // tick are not written.
    if (!clock_.SleepUntil(next, token)) break;
    logErrorIfNeeded(flush());
    // Like a ticker: ticks missed during a slow flush are dropped.
    next += interval;
    auto now = clock_.SteadyNow();
    // With a 5 s interval and a tick at 10 s, a flush ending at 12 s keeps the next tick at 15 s.
    // One ending at 17 s has missed that tick, so the next is at 22 s.
    if (next <= now) next = now + interval;
  }
  logging::Debug("Stopping Chain Monitoring spooler");
}

// Only requests the stop and does not wait for the loop to end. Since flush() holds the same lock,
// the call can block until a running flush is done. Without a started loop it does nothing.
void Spooler::Stop() {
  base::MutexLock l(lock_);
  if (cancel_) cancel_->request_stop();
}

std::string Spooler::GetService() const {
  base::MutexLock l(lock_);
  // Until a configuration is set, callers get the placeholder; checkName() swaps it for the real
  // service name at flush time.
  if (!isConfigured()) return std::string(kServicePlaceholder);
  return config_->Service;
}

std::string Spooler::getSpoolFileName() const {
  if (!isConfigured()) return "";
  // The empty name passes IsValidName(), so it needs its own test. With the name "my file" and the
  // service "TrainA", the result is "traina".
  if (config_->SpoolFileName.empty() || !IsValidName(config_->SpoolFileName)) {
    return toLower(config_->Service);
  }
  return config_->SpoolFileName;
}

// Takes no lock itself, because its callers already hold lock_; the same goes for the other
// private getters used during a flush.
std::string Spooler::getSpoolDirectory() const {
  if (!isConfigured() || config_->SpoolDirectory.empty()) {
    return std::string(kDefaultSpoolDirectory);
  }
  return config_->SpoolDirectory;
}

base::Duration Spooler::getFlushInterval() const {
  // The loop needs a positive period: zero and negative values take the
  // default.
  if (!isConfigured() || config_->FlushInterval <= base::Duration::zero()) {
    return kDefaultFlushInterval;
  }
  return config_->FlushInterval;
}

std::string Spooler::getMetricsSpoolFilePath() const {
  base::MutexLock l(lock_);
  return getSpoolDirectory() + "/" + getMetricsSpoolFileName();
}

std::string Spooler::getStatsSpoolFilePath() const {
  base::MutexLock l(lock_);
  return getSpoolDirectory() + "/" + getStatsSpoolFileName();
}

std::string Spooler::checkName(const std::string& check, const std::string& service) {
  if (check == kServicePlaceholder) return service;
  return check;
}

// Reads config_ without a check: Start() calls it with lock_ held and a configuration in place.
void Spooler::logConfig() const {
  if (!IsValidName(config_->SpoolFileName)) {
    logging::Debug("Using service name {} as spool file name", toLower(config_->Service));
  }
  if (config_->FlushInterval <= base::Duration::zero()) {
    logging::Debug("Using default value {} as flush interval",
                   base::FormatDuration(kDefaultFlushInterval));
  }
  if (config_->AggregationInterval == base::Duration::zero()) {
    logging::Debug("Using default value {} as aggregation interval",
                   base::FormatDuration(kDefaultAggregationInterval));
  }
  if (config_->SpoolDirectory.empty()) {
    logging::Debug("Using default spool directory {}", kDefaultSpoolDirectory);
  }
}

base::Status Spooler::flush() {
  // Held across both files, so one flush sees a single configuration; Configure(), Stop() and
  // GetService() wait meanwhile.
  base::MutexLock l(lock_);
  if (!isConfigured()) return base::Fail("configuration not set");
  // When the metrics file fails, the stats file is not attempted until the next tick.
  if (auto ok = flushMetrics(); !ok) return ok;
  return flushStats();
}

base::Status Spooler::flushMetrics() {
  return writeSpoolFile(
      "generic metrics", getSpoolDirectory(), getMetricsSpoolFileName(),
      {"<<<kx_generic_metrics>>>"},
      [this, &service = config_->Service](TempFile& file) {
        int flushed = 0;
        // Write failures only lower the count here; Close() reports them.
        (void)store_.ForEachMetric([&](const std::string& check, const Identifiable& metric) {
          // A metric without a recorded value has no lines and still counts as flushed, so the
          // logged count can exceed the number of metrics found in the file.
          if (writeLinesWithPrefix(file, metric, checkName(check, service))) ++flushed;
          return base::Status{};
        });
        return flushed;
      },
      *config_);
}

base::Status Spooler::flushStats() {
  // Taken once per flush, so all records in the file carry the same time.
  std::string timestamp = getChainMonitoringTimestamp(clock_.SystemNow());
  const std::string& service = config_->Service;
  return writeSpoolFile(
      "stats", getSpoolDirectory(), getStatsSpoolFileName(), {"<<<stats>>>", "FORMAT=MLF1"},
      [&](TempFile& file) {
        int flushed = 0;
        (void)store_.ForEachStat([&](const std::string& check, const Identifiable& record) {
          std::string prefix = fmt::format("{} {}", timestamp, checkName(check, service));
          if (writeLinesWithPrefix(file, record, prefix)) ++flushed;
          return base::Status{};
        });
        return flushed;
      },
      *config_);
}

// Logs a new failure as an error and its direct repetition at debug level, so a lasting fault does
// not fill the log every few seconds. Success clears the memory: the results A, A, B, success, B
// are logged as error, debug, error, nothing, error.
void Spooler::logErrorIfNeeded(const base::Status& result) {
  bool repeated;
  {
    // The block releases the lock before the logging calls below.
    base::MutexLock l(lock_);
    if (result) {
      previousError_.clear();
      return;
    }
    repeated = result.error().Text() == previousError_;
    previousError_ = result.error().Text();
  }
  if (repeated) {
    logging::Debug("{}", result.error().Text());
  } else {
    logging::WithError(result.error()).Error("Failed to flush Chain Monitoring data");
  }
}

// The first caller creates the spooler; C++ guarantees that this happens once even when several
// threads arrive together.
Spooler& spoolerInstance() {
  // Never destroyed: the flush loop may run until the process ends.
  static Spooler* spooler = new Spooler(storeInstance());
  return *spooler;
}

base::Status Configure(const std::optional<Config>& config) {
  return spoolerInstance().Configure(config);
}
base::Status Start(base::StopScope& scope) { return spoolerInstance().Start(scope); }
void Stop() { spoolerInstance().Stop(); }
std::string GetService() { return spoolerInstance().GetService(); }

std::string getChainMonitoringTimestamp(std::chrono::system_clock::time_point t) {
  return base::FormatUTCSpool(t);
}

// rename() replaces the destination in one step but works only within one file system, and the
// temporary directory may lie on another. The copy below covers that case; the source then stays,
// for the caller to remove.
base::Status moveOrCopyFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(errnoError("open", source, errno));
  // O_TRUNC drops the old content, so a shorter new file leaves no stale tail.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(in);
    return base::Fail(errnoError("open", destination, err));
  }
  // A copy keeps the source's mode and group, as a rename would.
  if (struct stat st{}; ::fstat(in, &st) == 0) {
    // Best effort: a group the service is not in stays the service's own.
    [[maybe_unused]] const int chowned = ::fchown(out, static_cast<uid_t>(-1), st.st_gid);
    (void)::fchmod(out, st.st_mode & 07777);
  }
  // Holds the first failure; the loop breaks instead of returning so that both descriptors are
  // closed on every path.
  std::optional<base::Error> failed;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errnoError("read", source, errno);
      break;
    }
    int err = 0;
    if (!writeAll(out, std::string_view(buffer, static_cast<size_t>(n)), err)) {
      failed = errnoError("write", destination, err);
      break;
    }
  }
  ::close(in);
  // An error at close() matters only if the copy had succeeded so far; otherwise the earlier cause
  // is reported.
  if (::close(out) != 0 && !failed) failed = errnoError("close", destination, errno);
  if (failed) return base::Fail(*failed);
  return {};
}

}  // namespace chainmonitoring
