// RotatingWriter: appends whole lines to a file and rotates it by size.
//
// Before a write that would make the file larger than the limit, the file is
// moved to "<stem>-<UTC yyyy-mm-ddTHH-MM-SS.mmm><ext>" and a new file is
// opened under the configured name. After each rotation the rotated files
// beyond the newest `max_backups`, and those older than `max_age`, are
// removed. Directories are created as needed. Write is thread-safe; a file
// that cannot be opened or written loses its lines silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "libs/base/mutex.h"

namespace logging {

class RotatingWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RotatingWriter(std::string filename, uint64_t max_bytes, int max_backups = 3,
                 std::chrono::nanoseconds max_age = std::chrono::hours(24), Clock clock = nullptr);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `line` in one write. False when it could not be written.
  bool Write(std::string_view line) EXCLUDES(mu_);

  // The rotated name for a rotation at `t`.
  std::string RotatedName(std::chrono::system_clock::time_point t) const;

 private:
  bool OpenLocked() REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  void CleanUpLocked() REQUIRES(mu_);

  const std::string filename_;
  const uint64_t max_bytes_;
  const int max_backups_;
  const std::chrono::nanoseconds max_age_;
  Clock clock_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace logging
