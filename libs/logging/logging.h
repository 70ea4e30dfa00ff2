// The process-wide logger.
//
// Records carry a level, a message, named fields and the caller's function
// and file:line. Outputs (standard output, rotating files) each accept a set
// of levels; a global level drops less severe records before any output sees
// them. Before InitLogger runs, records of level info and more severe go to
// standard error in the default text layout.
//
//   logging::Info("Started {}", name);
//   logging::WithError(err).Error("cannot configure metrics");
//   logging::WithField("connid", 3).WithError(err).Warning("decode failed");
//   logging::WithError(err).Fatal("cannot load configuration");  // exits 1
//
// Every function here is thread-safe; a record is written with one write per
// output, so lines never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/base/error.h"
#include "libs/base/value.h"

namespace logging {

enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic" ... "trace"; the name as written in lines.
std::string_view LevelName(Level level);
// Case-insensitive; "warn" is accepted for warning.
std::optional<Level> ParseLevel(std::string_view name);

struct LogFile {
  std::string Filename;
  std::optional<std::string> LevelFilter;
  std::optional<int64_t> SizeLimit;
  // Rotated files kept beside the current one (default 3; 0 keeps none).
  std::optional<int64_t> MaxBackups;
  // Rotated files older than this are removed at the next rotation (default
  // 24 hours; 0 or less: no age limit).
  std::optional<std::chrono::nanoseconds> MaxAge;
};

// The "logging" section of a service configuration.
struct Config {
  std::string StdoutLevel;
  bool DisableStdout = false;
  std::string StdoutFormatter;  // "text" (default) or "json"
  std::vector<LogFile> LogFiles;
};

// Sets up the outputs from `config`; writes "text" into an empty formatter.
void InitLogger(Config& config);

// True when a record of `level` would reach at least the global level.
bool Enabled(Level level);

// From now on, the records of one source are written at most once per
// `window`: errors and warnings of one call site and fields other than
// "error" whatever their text, records of the other levels (fatal and panic
// apart) of one call site, text and fields. Each window's repeats are summed
// up in one record "suppressed <n> repetitions: <message>" with the source
// fields and "suppressed": n (see repeat_filter.h). Off until called; a later call starts afresh.
void SuppressRepeats(std::chrono::nanoseconds window);
// Writes the summaries of the windows that have passed. The service calls it
// every second, so that a count is written even when the repeats stop.
void FlushSuppressed();
// Writes every pending summary, passed or not (at shutdown).
void FlushAllSuppressed();

// One named field of a record. Errors are kept as their text.
struct Field {
  std::string key;
  base::Value value;
};

// A format string that remembers where it was written.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// A record being built: fields first, then one of the level calls.
class Entry {
 public:
  Entry() = default;
  Entry&& WithField(std::string key, base::Value value) &&;
  Entry&& WithError(const base::Error& error) &&;
  Entry& WithField(std::string key, base::Value value) &;
  Entry& WithError(const base::Error& error) &;

// The message is formatted into a stack buffer: a record that the repeat
// filter suppresses allocates nothing here.
#define TMX_LOGGING_LEVEL_METHOD(Name, level)                                       \
  template <typename... Args>                                                       \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {      \
    if (!Enabled(level)) return;                                                    \
    fmt::memory_buffer buf;                                                         \
    fmt::format_to(std::back_inserter(buf), f.format, std::forward<Args>(args)...); \
    Write(level, std::string_view(buf.data(), buf.size()), f.location);             \
  }
  TMX_LOGGING_LEVEL_METHOD(Error, Level::kError)
  TMX_LOGGING_LEVEL_METHOD(Warning, Level::kWarning)
  TMX_LOGGING_LEVEL_METHOD(Info, Level::kInfo)
  TMX_LOGGING_LEVEL_METHOD(Debug, Level::kDebug)
  TMX_LOGGING_LEVEL_METHOD(Trace, Level::kTrace)
#undef TMX_LOGGING_LEVEL_METHOD

  // Writes the record at fatal level and ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    WriteFatal(fmt::format(f.format, std::forward<Args>(args)...), f.location);
  }

  // Writes an already formatted message (for callers that build it).
  void Log(Level level, std::string_view message,
           std::source_location loc = std::source_location::current()) const {
    if (Enabled(level)) Write(level, message, loc);
  }

  const std::vector<Field>& fields() const { return fields_; }

 private:
  void Write(Level level, std::string_view message, const std::source_location& loc) const;
  [[noreturn]] void WriteFatal(std::string message, const std::source_location& loc) const;
  std::vector<Field> fields_;
};

inline Entry WithField(std::string key, base::Value value) {
  return Entry().WithField(std::move(key), std::move(value));
}
inline Entry WithError(const base::Error& error) { return Entry().WithError(error); }

#define TMX_LOGGING_LEVEL_FUNCTION(Name)                                 \
  template <typename... Args>                                            \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) { \
    Entry().Name(std::move(f), std::forward<Args>(args)...);             \
  }
TMX_LOGGING_LEVEL_FUNCTION(Error)
TMX_LOGGING_LEVEL_FUNCTION(Warning)
TMX_LOGGING_LEVEL_FUNCTION(Info)
TMX_LOGGING_LEVEL_FUNCTION(Debug)
TMX_LOGGING_LEVEL_FUNCTION(Trace)
#undef TMX_LOGGING_LEVEL_FUNCTION

template <typename... Args>
[[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Entry().Fatal(std::move(f), std::forward<Args>(args)...);
}

// ---- Test and wiring hooks -------------------------------------------------

// Replaces the clock that stamps records (nullptr restores the system clock).
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
// Sends every formatted standard-output line to `sink` instead of file
// descriptor 1 (nullptr restores it). For tests of the layouts.
void SetStdoutSinkForTest(std::function<bool(std::string_view)> sink);
// Restores the state before InitLogger (default layout to standard error).
void ResetForTest();

}  // namespace logging
