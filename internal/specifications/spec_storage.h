// SpecStorage: the uploaded vendor specifications, one file per key.
//
// FileStorage keeps the specification of key K in "<FileBaseDir>/K.xml" and
// announces every successful store on the notifications queue. Keys are
// plain file names (letters, digits, "_", "-", "."; not "." or ".."), so no
// key reaches outside the directory. A store writes a temporary file in the
// same directory, syncs it and renames it over the old one: a failed or
// interrupted store leaves the previous specification intact and a
// concurrent load reads either the old or the new file, never a mix. Stores
// are serialised. Temporary files that an interrupted store left behind are
// removed when the storage is created (NewFileStorage), which also creates
// the directory when it does not exist (a failure is logged; stores then fail).
//
// InstallSpecification is the upload path: it writes the upload to a pending
// temporary file, announces the key with an Installation that names that
// file, and returns once the updater has installed or refused it, so that
// whatever the vendor sends after the answer is handled with it. The updater
// reads the pending file and puts it in place (Commit) only once it has
// accepted it: a refused upload stores nothing, the previous file and what
// was built from it stay. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/base/queue.h"

namespace specifications {

// How an upload ended; `error` is set for every outcome but kInstalled.
struct InstallResult {
  enum class Outcome { kInstalled, kStoreFailed, kRefused, kStopping };
  Outcome outcome = Outcome::kInstalled;
  std::optional<base::Error> error;
};

class SpecStorage {
 public:
  virtual ~SpecStorage() = default;
  // The whole stored document of `name`.
  virtual base::Result<std::string> LoadSpecification(const std::string& name) = 0;
  virtual base::Status StoreSpecification(const std::string& name, std::string_view content) = 0;
  // Stores `content` and waits until it is in effect (see above); `stop`
  // (or the storage's own stop) ends the wait with kStopping. This default
  // only stores.
  virtual InstallResult InstallSpecification(const std::string& name, std::string_view content,
                                             std::stop_token stop);
};

// The updater's word on one announced store. Done is called once; Wait may
// be called from another thread. An installation of an upload names the
// pending file that holds it and the file it replaces once accepted.
class Installation {
 public:
  Installation() = default;
  Installation(std::string pending, std::string target)
      : pending_(std::move(pending)), target_(std::move(target)) {}

  void Done(base::Status result) EXCLUDES(mu_);
  // The result, or none when `stop` came first.
  std::optional<base::Status> Wait(std::stop_token stop) EXCLUDES(mu_);

  // The file the updater reads instead of the stored one; empty when what
  // was announced is already stored.
  const std::string& pending() const { return pending_; }
  // Renames the pending file over the stored one (nothing to do without a
  // pending file). Fails when the uploader gave up waiting (Abandon came
  // first) or the rename fails.
  base::Status Commit() EXCLUDES(mu_);
  // The uploader stops waiting: the pending file is removed unless it was
  // committed; a later Commit fails.
  void Abandon() EXCLUDES(mu_);

 private:
  const std::string pending_;
  const std::string target_;
  base::Mutex mu_;
  base::StopCondVar cv_;
  std::optional<base::Status> result_ GUARDED_BY(mu_);
  bool committed_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
};

// One announced store: the key, and where the updater reports (may be null).
struct Notification {
  std::string key;
  std::shared_ptr<Installation> installation;
};

// "invalid specification key"
extern const base::Error ErrInvalidKey;

// True for a key that is a plain file name.
bool IsValidKey(std::string_view name);

using NotificationQueue = base::BoundedQueue<Notification>;

class FileStorage final : public SpecStorage {
 public:
  // `notifications` may be null (nothing is announced). A store waiting on a
  // full queue gives up when `stop` is requested: the file is stored, the
  // announcement is dropped.
  FileStorage(std::string baseDir, NotificationQueue* notifications, std::stop_token stop = {});

  base::Result<std::string> LoadSpecification(const std::string& name) override;
  base::Status StoreSpecification(const std::string& name, std::string_view content) override;
  InstallResult InstallSpecification(const std::string& name, std::string_view content,
                                     std::stop_token stop) override;
  // Removes "<key>.xml.*.tmp" files of stores that were cut short.
  void RemoveStaleTemporaries();

  // The path of the file of `name` (after the key check).
  base::Result<std::string> PathOf(const std::string& name) const;

 private:
  // Writes the file of `name` (path already checked); storeLock_ held.
  base::Status writeFile(const std::string& path, std::string_view content) REQUIRES(storeLock_);
  // Writes `content` to a synced temporary file beside `path`: its name.
  base::Result<std::string> writeTemporary(const std::string& path, std::string_view content)
      REQUIRES(storeLock_);
  // Puts the notification on the queue; false when a stop came first.
  bool announce(Notification notification, std::stop_token stop);

  const std::string FileBaseDir;
  NotificationQueue* const NotificationChannel;
  const std::stop_token stop_;
  base::Mutex storeLock_;  // one store at a time
};

std::unique_ptr<FileStorage> NewFileStorage(std::string baseDir, NotificationQueue* notifications,
                                            std::stop_token stop = {});

}  // namespace specifications
