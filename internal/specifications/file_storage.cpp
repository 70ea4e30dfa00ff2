#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/specifications/spec_storage.h"
#include "libs/logging/logging.h"

namespace specifications {
namespace {

base::Error OsError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const base::Error ErrInvalidKey = base::Error::New("invalid specification key");

bool IsValidKey(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

FileStorage::FileStorage(std::string baseDir, NotificationQueue* notifications,
                         std::stop_token stop)
    : FileBaseDir(std::move(baseDir)), NotificationChannel(notifications), stop_(std::move(stop)) {}

std::unique_ptr<FileStorage> NewFileStorage(std::string baseDir, NotificationQueue* notifications,
                                            std::stop_token stop) {
  return std::make_unique<FileStorage>(std::move(baseDir), notifications, std::move(stop));
}

base::Result<std::string> FileStorage::PathOf(const std::string& name) const {
  if (!IsValidKey(name)) return base::Fail(base::Wrap(fmt::format("key \"{}\"", name), ErrInvalidKey));
  return (std::filesystem::path(FileBaseDir) / fmt::format("{}.xml", name)).lexically_normal().string();
}

base::Result<std::string> FileStorage::LoadSpecification(const std::string& name) {
  auto path = PathOf(name);
  if (!path) return path;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  base::Error err = base::Error::New("");
  if (fd >= 0) {
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) content.append(buf, static_cast<size_t>(n));
    }
    int read_errno = errno;
    ::close(fd);
    if (n == 0) return content;
    err = OsError("read", *path, read_errno);
  } else {
    err = OsError("open", *path, errno);
  }
  logging::Error("failed to read specification from location \"{}\": {}", *path, err.Text());
  return base::Fail(err);
}

base::Status FileStorage::StoreSpecification(const std::string& name, std::string_view content) {
  auto path = PathOf(name);
  if (!path) return base::Fail(path.error());

  {
    std::lock_guard lock(storeLock_);
    // The temporary file lives beside the target so that the rename is atomic.
    static std::atomic<uint64_t> counter{0};
    std::string tmp = fmt::format("{}.{}.{}.tmp", *path, ::getpid(), ++counter);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      base::Error err = OsError("open", *path, errno);
      logging::WithError(err).Error("failed to create storage file at location \"{}\"", *path);
      return base::Fail(err);
    }
    std::optional<base::Error> failure;
    if (!WriteAll(fd, content)) failure = OsError("write", *path, errno);
    if (!failure && ::fsync(fd) != 0) failure = OsError("sync", *path, errno);
    if (::close(fd) != 0 && !failure) failure = OsError("close", *path, errno);
    if (!failure && ::rename(tmp.c_str(), path->c_str()) != 0) {
      failure = OsError("rename", *path, errno);
    }
    if (failure) {
      ::unlink(tmp.c_str());
      logging::Error("failed to store specification to location \"{}\": {}", *path, failure->Text());
      return base::Fail(*failure);
    }
  }
  logging::Debug("specification stored as \"{}\"", *path);

  if (NotificationChannel) {
    logging::Debug("Sending notification that \"{}\" was updated", name);
    if (!NotificationChannel->Put(name, stop_)) {
      logging::Warning("service is stopping: the update of \"{}\" is not announced", name);
    }
  }
  return {};
}

}  // namespace specifications
