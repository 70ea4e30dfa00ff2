/*
 * Keeps each specification as an XML file and coordinates uploads with the updater that accepts or
 * refuses them. A plain store writes a temporary file, renames it and then announces the key; an
 * install announces first and leaves the rename to the updater, through an Installation shared by
 * both sides. storeLock_ covers only the writing of files and is released before any wait on the
 * queue or the updater. The mutex inside Installation settles whether Commit or Abandon comes
 * first.
 */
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

// Takes errno as an argument so that callers capture it before a later call, such as close or
// unlink, can overwrite it.
base::Error OsError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// write may take fewer bytes than asked, so the rest is offered again: if 60 of 100 bytes are
// taken, the next round writes 40. On false, errno still holds the cause for the caller.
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

// Anything outside the set is refused, including "/", "\" and "%". The limit of 200 leaves room
// for ".xml", the process id, the counter and ".tmp" within the 255 bytes that common file systems
// allow for a name.
bool IsValidKey(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Touches no files; creating the directory and removing old temporaries is left to NewFileStorage.
FileStorage::FileStorage(std::string baseDir, NotificationQueue* notifications,
                         std::stop_token stop)
    : FileBaseDir(std::move(baseDir)), NotificationChannel(notifications), stop_(std::move(stop)) {}

std::unique_ptr<FileStorage> NewFileStorage(std::string baseDir, NotificationQueue* notifications,
                                            std::stop_token stop) {
  // A directory that does not exist yet is created, as the spool directory
  // is: uploads would otherwise fail until someone made it by hand.
  std::error_code ec;
  if (!baseDir.empty() && !std::filesystem::is_directory(baseDir, ec)) {
    std::filesystem::create_directories(baseDir, ec);
    if (ec || !std::filesystem::is_directory(baseDir)) {
      logging::WithError(base::Error::New(ec ? ec.message() : "not a directory"))
          .Error("cannot create the specification directory {}", baseDir);
    } else {
      logging::Info("Created specification directory {}", baseDir);
    }
  }
  auto storage = std::make_unique<FileStorage>(std::move(baseDir), notifications, std::move(stop));
  // Has to run before the storage is handed out: the sweep goes by file name alone and would also
  // delete the pending file of a running install.
  storage->RemoveStaleTemporaries();
  return storage;
}

// The result is kept, so a Wait that starts after Done returns at once.
void Installation::Done(base::Status result) {
  base::MutexLock lock(mu_);
  result_ = std::move(result);
  cv_.NotifyAll();
}

// Returns when a result is there or a stop is requested. In the second case result_ is normally
// still empty, and that empty value is what tells the caller about the stop.
std::optional<base::Status> Installation::Wait(std::stop_token stop) {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return result_.has_value(); });
  return result_;
}

base::Status Installation::Commit() {
  if (pending_.empty()) return {};
  base::MutexLock lock(mu_);
  if (abandoned_) return base::Fail("the upload was abandoned: the service is stopping");
  // The rename happens under mu_, so Abandon cannot delete the pending file between the check
  // above and this call. If it fails, committed_ stays false and Abandon still removes the file.
  if (::rename(pending_.c_str(), target_.c_str()) != 0) {
    return base::Fail(OsError("rename", target_, errno));
  }
  committed_ = true;
  logging::Debug("specification stored as \"{}\"", target_);
  return {};
}

void Installation::Abandon() {
  if (pending_.empty()) return;
  base::MutexLock lock(mu_);
  // A second call does nothing, so callers may abandon without knowing whether it was done before.
  if (abandoned_) return;
  abandoned_ = true;
  if (!committed_) ::unlink(pending_.c_str());
}

InstallResult SpecStorage::InstallSpecification(const std::string& name, std::string_view content,
                                                std::stop_token) {
  if (auto s = StoreSpecification(name, content); !s) {
    return {InstallResult::Outcome::kStoreFailed, s.error()};
  }
  // A default InstallResult means kInstalled.
  return {};
}

void FileStorage::RemoveStaleTemporaries() {
  std::error_code ec;
  // If the directory cannot be opened, the iterator is already at its end and the loop does
  // nothing.
  for (const auto& entry : std::filesystem::directory_iterator(FileBaseDir, ec)) {
    // "counters.xml.99.7.tmp" matches, while "notes.tmp" lacks ".xml." and is kept. Stored files
    // end in ".xml", so no key can make one match.
    const std::string name = entry.path().filename().string();
    // "<key>.xml.<pid>.<n>.tmp", as StoreSpecification names them.
    if (!name.ends_with(".tmp") || name.find(".xml.") == std::string::npos) continue;
    std::error_code removeError;
    // remove returns false without an error when the file is already gone; that case is not
    // logged.
    if (std::filesystem::remove(entry.path(), removeError)) {
      logging::WithField("path", entry.path().string())
          .Info("removed the temporary file of an interrupted specification store");
    } else if (removeError) {
      logging::WithField("path", entry.path().string())
          .WithError(base::Error::New(removeError.message()))
          .Warning("cannot remove the temporary file of an interrupted specification store");
    }
  }
}

base::Result<std::string> FileStorage::PathOf(const std::string& name) const {
  if (!IsValidKey(name))
    return base::Fail(base::Wrap(fmt::format("key \"{}\"", name), ErrInvalidKey));
  // Normalising works on the text alone: "/data/./" and key "counters" give "/data/counters.xml".
  return (std::filesystem::path(FileBaseDir) / fmt::format("{}.xml", name))
      .lexically_normal()
      .string();
}

// Takes no lock: a rename during the read only changes what the name points to, and the open
// descriptor keeps reading the old file to its end.
base::Result<std::string> FileStorage::LoadSpecification(const std::string& name) {
  auto path = PathOf(name);
  if (!path) return path;
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  base::Error err = base::Error::New("");
  if (fd >= 0) {
    std::string content;
    char buf[65536];
    ssize_t n;
    // Goes on after data and after an interrupted read; it ends with n == 0 at the end of the file
    // or n < 0 on a real error.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) content.append(buf, static_cast<size_t>(n));
    }
    // Saved before close, which may change errno.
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

base::Result<std::string> FileStorage::writeTemporary(const std::string& path,
                                                      std::string_view content) {
  // The temporary file lives beside the target so that the rename is atomic.
  static std::atomic<uint64_t> counter{0};
  // The counter is shared by every FileStorage in the process, since storeLock_ only orders the
  // stores of one object; the process id separates processes.
  std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), ++counter);
  // O_EXCL fails on an existing name instead of overwriting it. The mode, 0666 less the umask,
  // survives the rename and becomes that of the stored file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error err = OsError("open", path, errno);
    logging::WithError(err).Error("failed to create storage file at location \"{}\"", path);
    return base::Fail(err);
  }
  std::optional<base::Error> failure;
  if (!WriteAll(fd, content)) failure = OsError("write", path, errno);
  // The data must be on disk before the rename, or a power loss could leave the final name on an
  // incomplete file. Only the first failure is kept, but close runs in any case.
  if (!failure && ::fsync(fd) != 0) failure = OsError("sync", path, errno);
  if (::close(fd) != 0 && !failure) failure = OsError("close", path, errno);
  if (failure) {
    ::unlink(tmp.c_str());
    logging::Error("failed to store specification to location \"{}\": {}", path, failure->Text());
    return base::Fail(*failure);
  }
  // From here the caller owns the file and has to rename or remove it.
  return tmp;
}

base::Status FileStorage::writeFile(const std::string& path, std::string_view content) {
  auto tmp = writeTemporary(path, content);
  if (!tmp) return base::Fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    base::Error err = OsError("rename", path, errno);
    ::unlink(tmp->c_str());
    logging::Error("failed to store specification to location \"{}\": {}", path, err.Text());
    return base::Fail(err);
  }
  logging::Debug("specification stored as \"{}\"", path);
  return {};
}

bool FileStorage::announce(Notification notification, std::stop_token stop) {
  logging::Debug("Sending notification that \"{}\" was updated", notification.key);
  // Copied because the notification is moved into Put and the warning still needs the key.
  const std::string key = notification.key;
  // Either stop ends the wait: the caller's and the storage's own.
  std::stop_source either;
  // The callbacks refer to `either` and are declared after it, so they are unregistered before it
  // is destroyed. A stop requested earlier fires at once.
  std::stop_callback byCaller(stop, [&] { either.request_stop(); });
  std::stop_callback byStorage(stop_, [&] { either.request_stop(); });
  if (!NotificationChannel->Put(std::move(notification), either.get_token())) {
    logging::Warning("service is stopping: the update of \"{}\" is not announced", key);
    return false;
  }
  return true;
}

base::Status FileStorage::StoreSpecification(const std::string& name, std::string_view content) {
  auto path = PathOf(name);
  if (!path) return base::Fail(path.error());
  {
    // Released before announcing: with a full queue the wait would otherwise block every other
    // store.
    base::MutexLock lock(storeLock_);
    if (auto s = writeFile(*path, content); !s) return s;
  }
  // The result is ignored because the file is already stored. The empty token means that only the
  // storage's own stop ends this wait.
  if (NotificationChannel) announce(Notification{name, nullptr}, {});
  return {};
}

InstallResult FileStorage::InstallSpecification(const std::string& name, std::string_view content,
                                                std::stop_token stop) {
  using Outcome = InstallResult::Outcome;
  auto path = PathOf(name);
  if (!path) return {Outcome::kStoreFailed, path.error()};
  if (!NotificationChannel) {
    // Nobody installs: storing is all there is.
    base::MutexLock lock(storeLock_);
    if (auto s = writeFile(*path, content); !s) return {Outcome::kStoreFailed, s.error()};
    return {};
  }
  std::string pending;
  {
    // Two uploads of one key can be pending together, as each has its own temporary name.
    base::MutexLock lock(storeLock_);
    auto tmp = writeTemporary(*path, content);
    if (!tmp) return {Outcome::kStoreFailed, tmp.error()};
    pending = std::move(*tmp);
  }
  static const base::Error stopping = base::Error::New("service is stopping");
  // Shared with the notification, so the updater can still call Commit or Done after this method
  // has given up and returned.
  auto installation = std::make_shared<Installation>(std::move(pending), *path);
  // The updater will never see this upload, so the pending file is removed here.
  if (!announce(Notification{name, installation}, stop)) {
    installation->Abandon();
    return {Outcome::kStopping, stopping};
  }
  std::stop_source either;
  std::stop_callback byCaller(stop, [&] { either.request_stop(); });
  std::stop_callback byStorage(stop_, [&] { either.request_stop(); });
  auto result = installation->Wait(either.get_token());
  // Whatever the updater did not accept leaves no file behind.
  installation->Abandon();
  // An empty result means a stop came first; a result holding an error is the updater's refusal,
  // passed on with its reason.
  if (!result) return {Outcome::kStopping, stopping};
  if (!*result) return {Outcome::kRefused, result->error()};
  return {};
}

}  // namespace specifications
