// SpecStorage: the uploaded vendor specifications, one file per key.
//
// FileStorage keeps the specification of key K in "<FileBaseDir>/K.xml" and
// announces every successful store on the notifications queue. Keys are
// plain file names (letters, digits, "_", "-", "."; not "." or ".."), so no
// key reaches outside the directory. A store writes a temporary file in the
// same directory, syncs it and renames it over the old one: a failed or
// interrupted store leaves the previous specification intact and a
// concurrent load reads either the old or the new file, never a mix. Stores
// are serialised. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/queue.h"

namespace specifications {

class SpecStorage {
 public:
  virtual ~SpecStorage() = default;
  // The whole stored document of `name`.
  virtual base::Result<std::string> LoadSpecification(const std::string& name) = 0;
  virtual base::Status StoreSpecification(const std::string& name, std::string_view content) = 0;
};

// "invalid specification key"
extern const base::Error ErrInvalidKey;

// True for a key that is a plain file name.
bool IsValidKey(std::string_view name);

using NotificationQueue = base::BoundedQueue<std::string>;

class FileStorage final : public SpecStorage {
 public:
  // `notifications` may be null (nothing is announced). A store waiting on a
  // full queue gives up when `stop` is requested: the file is stored, the
  // announcement is dropped.
  FileStorage(std::string baseDir, NotificationQueue* notifications, std::stop_token stop = {});

  base::Result<std::string> LoadSpecification(const std::string& name) override;
  base::Status StoreSpecification(const std::string& name, std::string_view content) override;

  // The path of the file of `name` (after the key check).
  base::Result<std::string> PathOf(const std::string& name) const;

 private:
  const std::string FileBaseDir;
  NotificationQueue* const NotificationChannel;
  const std::stop_token stop_;
  std::mutex storeLock_;  // one store at a time
};

std::unique_ptr<FileStorage> NewFileStorage(std::string baseDir, NotificationQueue* notifications,
                                            std::stop_token stop = {});

}  // namespace specifications
