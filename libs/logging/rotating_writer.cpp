/*
 * Appends lines to a file and moves it aside once the next line would pass the size limit. Write
 * is the one entry that touches the file: it holds mu_ for the whole call and runs the Locked
 * helpers under it, so threads neither mix their bytes nor rotate at once. The file is opened by
 * the first Write, not by the constructor, and fd_ stays -1 whenever no file is open. size_
 * follows the length in memory, so fstat is needed only on opening and rotating.
 */
#include "libs/logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace logging {
namespace fs = std::filesystem;

// An empty clock selects the system clock; tests pass their own to fix the stamps.
RotatingWriter::RotatingWriter(std::string filename, uint64_t max_bytes, int max_backups,
                               std::chrono::nanoseconds max_age, Clock clock)
    : filename_(std::move(filename)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::RotatedName(std::chrono::system_clock::time_point t) const {
  fs::path p(filename_);
  // Rounding down to whole milliseconds gives both parts of the stamp: the quotient by 1000 is the
  // second, and a remainder of 45 prints as ".045".
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  // "logs/app.log" becomes "logs/app-2024-03-07T08-15-30.045.log". CleanUpLocked recognises files
  // by this exact shape, so the two must change together.
  fs::path rotated = p.parent_path() / (p.stem().string() + "-" + stamp + p.extension().string());
  return rotated.string();
}

bool RotatingWriter::OpenLocked() {
  fs::path p(filename_);
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  fd_ = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) return false;
  struct stat st {};
  // Content left by an earlier run counts towards the limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return true;
}

void RotatingWriter::RotateLocked() {
  mode_t mode = 0640;
  struct stat st {};
  // The new file takes over the permission bits of the old one; the mask drops the file type.
  if (::fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  fs::rename(filename_, RotatedName(clock_()), ec);
  // If this fails, fd_ is negative and the next Write tries to open the file again.
  fd_ = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  size_ = 0;
  CleanUpLocked();
}

void RotatingWriter::CleanUpLocked() {
  // Rotated files share the prefix "<stem>-" and the extension; their stamp
  // sorts by time, so the names sort oldest first.
  fs::path p(filename_);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.stem().string() + "-";
  std::string ext = p.extension().string();
  std::vector<fs::path> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // The stamp is 23 characters long with its 'T' at index 10, so for "app.log" a match has 4 +
    // 23 + 4 = 31 characters. The active file never matches.
    if (name.size() == prefix.size() + 23 + ext.size() && name.starts_with(prefix) &&
        name.ends_with(ext) && name[prefix.size() + 10] == 'T') {
      rotated.push_back(entry.path());
    }
  }
  std::sort(rotated.begin(), rotated.end());
  auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < rotated.size(); ++i) {
    // With four files and max_backups_ 3, index 0 gives 4 > 3 and goes, while index 1 gives 3 > 3
    // and stays.
    bool beyond = rotated.size() - i > static_cast<size_t>(max_backups_);
    auto mtime = fs::last_write_time(rotated[i], ec);
    // Age comes from the modification time, not from the stamp. A file whose time cannot be read
    // is not treated as old.
    bool old = !ec && now - mtime > max_age_;
    if (beyond || old) fs::remove(rotated[i], ec);
  }
}

bool RotatingWriter::Write(std::string_view line) {
  base::MutexLock lock(mu_);
  if (fd_ < 0 && !OpenLocked()) return false;
  // A line that fills the file exactly to the limit still fits. An empty file is not rotated, so a
  // line longer than the limit is written whole.
  if (size_ > 0 && size_ + line.size() > max_bytes_) RotateLocked();
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < line.size()) {
    // write may accept only part of the data, so the loop goes on from the first byte not yet
    // written.
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += line.size();
  return true;
}

}  // namespace logging
