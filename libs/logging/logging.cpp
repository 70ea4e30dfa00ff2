/*
 * Routes log records from Entry to the configured outputs. Write reads the clock, lets the
 * optional repeat filter drop the record or put a summary before it, and hands the rest to
 * Dispatch, which formats the record for each output that admits its level. Outputs, clock, sink
 * and filter sit in one State behind a shared mutex: logging takes it as reader, setup as writer.
 * The level threshold is a separate atomic, so Enabled needs no lock. Until InitLogger runs,
 * records go to standard error in the default layout.
 */
#include "libs/logging/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libs/base/mutex.h"
#include "libs/logging/layout.h"
#include "libs/logging/repeat_filter.h"
#include "libs/logging/rotating_writer.h"

namespace logging {
namespace {

constexpr uint64_t kMegabyte = 1048576;

struct Output {
  Layout layout;
  Level lowest;                          // accepts every level from panic down to this one
  std::unique_ptr<RotatingWriter> file;  // null: standard output
};

struct State {
  base::SharedMutex mu;
  bool initialised GUARDED_BY(mu) = false;  // false: default layout to standard error
  std::vector<Output> outputs GUARDED_BY(mu);
  std::function<std::chrono::system_clock::time_point()> clock GUARDED_BY(mu);
  std::function<bool(std::string_view)> stdout_sink GUARDED_BY(mu);
  std::shared_ptr<RepeatFilter> repeats GUARDED_BY(mu);  // null: every record is written
};

State& state() {
  static State* s = new State();  // never destroyed: used until the process ends
  return *s;
}

// Levels are numbers that grow with verbosity, panic 0 to trace 6; a level passes Enabled while
// its number is not above this one.
std::atomic<int> global_level{static_cast<int>(Level::kInfo)};

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  // write may take only part of the data; the loop goes on from the first byte not yet written. An
  // interrupted call is repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void FireHookFailed(std::string_view what) {
  std::string line = "Failed to fire hook: " + std::string(what) + "\n";
  WriteAll(2, line);
}

void Dispatch(const Record& record) {
  State& s = state();
  // The reader lock is held while lines are written, so InitLogger cannot clear an output in use,
  // yet several threads can log at once.
  base::ReaderLock lock(s.mu);
  if (!s.initialised) {
    WriteAll(2, FormatRecord(Layout::kDefaultText, record));
    return;
  }
  for (const Output& out : s.outputs) {
    if (static_cast<int>(record.level) > static_cast<int>(out.lowest)) continue;
    std::string line = FormatRecord(out.layout, record);
    if (out.file) {
      out.file->Write(line);  // a file that cannot be written loses its lines
    } else {
      bool ok = s.stdout_sink ? s.stdout_sink(line) : WriteAll(1, line);
      if (!ok) FireHookFailed(base::ErrnoText(errno));
    }
  }
}

std::chrono::system_clock::time_point Now() {
  State& s = state();
  base::ReaderLock lock(s.mu);
  return s.clock ? s.clock() : std::chrono::system_clock::now();
}

std::shared_ptr<RepeatFilter> Repeats() {
  State& s = state();
  base::ReaderLock lock(s.mu);
  return s.repeats;
}

// Moves the text out of message and keeps only a pointer to fields, so fields must outlive the
// Record.
Record MakeRecord(Level level, std::string& message, const std::source_location& loc,
                  const std::vector<Field>& fields, std::chrono::system_clock::time_point now) {
  return Record{now,
                level,
                std::move(message),
                QualifiedFunctionName(loc.function_name()),
                fmt::format("{}:{}", loc.file_name(), loc.line()),
                &fields};
}

void SetLowestLevel(const std::string& StdoutLevel, const std::vector<LogFile>& files) {
  // The largest number wins: error is 2 and a file filter of debug is 5, so 5 is stored. A
  // StdoutLevel that does not parse counts as error.
  Level lowest = ParseLevel(StdoutLevel).value_or(Level::kError);
  for (const LogFile& f : files) {
    if (!f.LevelFilter) continue;
    if (auto l = ParseLevel(*f.LevelFilter); l && *l > lowest) lowest = *l;
  }
  global_level.store(static_cast<int>(lowest));
}

}  // namespace

std::string_view LevelName(Level level) {
  // Indexed by the enum value, so the order has to match Level.
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  return kNames[static_cast<int>(level)];
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The table only knows warning, so the short form needs its own case. Letters are lowered first,
  // so WARN works too.
  if (lower == "warn") return Level::kWarning;
  for (int i = 0; i <= static_cast<int>(Level::kTrace); ++i) {
    if (LevelName(static_cast<Level>(i)) == lower) return static_cast<Level>(i);
  }
  return std::nullopt;
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= global_level.load(std::memory_order_relaxed);
}

void InitLogger(Config& config) {
  if (config.StdoutFormatter.empty()) config.StdoutFormatter = "text";
  // A formatter name other than json or text leaves this default.
  Layout stdout_layout = Layout::kDefaultText;
  if (config.StdoutFormatter == "json") stdout_layout = Layout::kJson;
  else if (config.StdoutFormatter == "text") stdout_layout = Layout::kText;

  {
    State& s = state();
    base::WriterLock lock(s.mu);
    s.initialised = true;  // the logger's own direct output is off from here
    s.outputs.clear();
  }
  SetLowestLevel(config.StdoutLevel, config.LogFiles);

  // Warnings about the configuration are written once every output exists,
  // so that any output whose level admits warnings shows them.
  std::vector<std::string> warnings;
  if (!config.DisableStdout) {
    auto level = ParseLevel(config.StdoutLevel);
    if (!level) {
      warnings.push_back(
          fmt::format("failed to parse stdout loglevel {}, using error level", config.StdoutLevel));
    }
    State& s = state();
    base::WriterLock lock(s.mu);
    s.outputs.push_back(Output{stdout_layout, level.value_or(Level::kError), nullptr});
  }

  for (const LogFile& f : config.LogFiles) {
    Level lowest = Level::kInfo;
    if (f.LevelFilter) {
      if (auto l = ParseLevel(*f.LevelFilter)) {
        lowest = *l;
      } else {
        warnings.push_back(fmt::format("failed to parse loglevel {} for {}, using info as default",
                                       *f.LevelFilter, f.Filename));
      }
    }
    int64_t mb = 5;
    // In megabytes: unset gives 5, 0 gives 100, 20 stays 20.
    if (f.SizeLimit) mb = *f.SizeLimit == 0 ? 100 : *f.SizeLimit;
    // A negative limit cannot rotate sensibly: the default applies.
    if (mb < 0) mb = 5;
    // Unset or negative means 3, while 0 stays 0; the cap of 10000 below keeps the value within
    // int.
    const int64_t backups = f.MaxBackups && *f.MaxBackups >= 0 ? *f.MaxBackups : 3;
    std::chrono::nanoseconds maxAge = f.MaxAge.value_or(std::chrono::hours(24));
    if (maxAge <= std::chrono::nanoseconds::zero()) maxAge = std::chrono::nanoseconds::max();
    State& s = state();
    base::WriterLock lock(s.mu);
    s.outputs.push_back(
        Output{Layout::kJson, lowest,
               std::make_unique<RotatingWriter>(f.Filename, static_cast<uint64_t>(mb) * kMegabyte,
                                                static_cast<int>(std::min<int64_t>(backups, 10000)),
                                                maxAge, s.clock)});
  }
  for (const std::string& w : warnings) Entry().Log(Level::kWarning, w);
}

// The && overloads keep a chain on a temporary entry going; the & ones below extend a named entry
// in place. Repeated keys are appended, not merged.
Entry&& Entry::WithField(std::string key, base::Value value) && {
  fields_.push_back(Field{std::move(key), std::move(value)});
  return std::move(*this);
}
Entry&& Entry::WithError(const base::Error& error) && {
  fields_.push_back(Field{"error", error.Text()});
  return std::move(*this);
}
Entry& Entry::WithField(std::string key, base::Value value) & {
  fields_.push_back(Field{std::move(key), std::move(value)});
  return *this;
}
Entry& Entry::WithError(const base::Error& error) & {
  fields_.push_back(Field{"error", error.Text()});
  return *this;
}

namespace {

// Calls Dispatch directly, so a summary does not pass through the filter that made it. The fields
// are copied since suppressed is added to them.
void WriteSummary(const RepeatFilter::Summary& summary, std::chrono::system_clock::time_point now) {
  std::vector<Field> fields = summary.fields;
  fields.push_back(Field{"suppressed", summary.suppressed});
  std::string message = SummaryMessage(summary);
  Dispatch(MakeRecord(summary.level, message, summary.location, fields, now));
}

void FlushRepeats(bool all) {
  std::shared_ptr<RepeatFilter> filter = Repeats();
  if (!filter) return;
  const auto now = Now();
  const auto until = all ? std::chrono::system_clock::time_point::max() : now;
  for (const auto& summary : filter->Flush(until)) WriteSummary(summary, now);
}

}  // namespace

void SuppressRepeats(std::chrono::nanoseconds window) {
  auto filter = std::make_shared<RepeatFilter>(window);
  State& s = state();
  base::WriterLock lock(s.mu);
  s.repeats = std::move(filter);
}

void FlushSuppressed() { FlushRepeats(false); }
void FlushAllSuppressed() { FlushRepeats(true); }

void Entry::Write(Level level, std::string_view message, const std::source_location& loc) const {
  const auto now = Now();
  // Fatal and panic records skip the filter, so they cannot be suppressed as repeats.
  if (level != Level::kFatal && level != Level::kPanic) {
    if (std::shared_ptr<RepeatFilter> filter = Repeats()) {
      RepeatFilter::Verdict verdict = filter->Check(level, message, loc, fields_, now);
      // The summary goes out first, even when the record itself is then dropped.
      if (verdict.before) WriteSummary(*verdict.before, now);
      if (!verdict.write) return;
    }
  }
  std::string text(message);
  Dispatch(MakeRecord(level, text, loc, fields_, now));
}

void Entry::WriteFatal(std::string message, const std::source_location& loc) const {
  Dispatch(MakeRecord(Level::kFatal, message, loc, fields_, Now()));
  // _Exit runs no destructors or atexit handlers and does not promise to flush streams, so
  // buffered stdio output is flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  State& s = state();
  base::WriterLock lock(s.mu);
  s.clock = std::move(clock);
}

// An empty sink means standard output again. Dispatch calls the sink under the reader lock, so a
// sink must not call anything that takes the writer lock, such as ResetForTest.
void SetStdoutSinkForTest(std::function<bool(std::string_view)> sink) {
  State& s = state();
  base::WriterLock lock(s.mu);
  s.stdout_sink = std::move(sink);
}

// Drops the outputs, which destroys their file writers, and the repeat filter. The clock and the
// sink stay until their own setters clear them.
void ResetForTest() {
  State& s = state();
  base::WriterLock lock(s.mu);
  s.initialised = false;
  s.outputs.clear();
  s.repeats.reset();
  global_level.store(static_cast<int>(Level::kInfo));
}

}  // namespace logging
