// LinkCache: the sender links of one connection, cached by name, and the
// rule that a name is attached once at a time.
//
// Tasks that miss the cache for the same name together must not each attach
// a link of that name (the broker would take the name from the earlier link
// and leave its deliveries unsettled), so the attach of a name runs under a
// lock of that name alone: a slow attach (up to the link-open time-out)
// holds only the senders of its own link, never those of the other links.
// Clear empties the cache when the connection is rebuilt; a link attached on
// the old connection that finishes after it is not cached.
//
// Thread-safe. GetOrCreate calls `attach` with the lock of its name held and
// no other lock of the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/mutex.h"

namespace kxamqp {

class ClientSender;

class LinkCache {
 public:
  using Attach = std::function<base::Result<std::shared_ptr<ClientSender>>()>;

  // The cached link of `name`, else the one `attach` makes (then cached).
  base::Result<std::shared_ptr<ClientSender>> GetOrCreate(const std::string& name,
                                                          const Attach& attach)
      EXCLUDES(linksMu_, namesMu_);
  // Takes every cached link out of the cache, for the caller to close.
  std::vector<std::shared_ptr<ClientSender>> Clear() EXCLUDES(linksMu_);

 private:
  std::shared_ptr<ClientSender> find(const std::string& name) EXCLUDES(linksMu_);
  // The lock under which `name` is attached (made on first use).
  std::shared_ptr<base::Mutex> nameLock(const std::string& name) EXCLUDES(namesMu_);

  base::SharedMutex linksMu_;
  std::unordered_map<std::string, std::shared_ptr<ClientSender>> links_ GUARDED_BY(linksMu_);
  // Counts the Clears, so that an attach begun before one is not cached.
  uint64_t generation_ GUARDED_BY(linksMu_) = 0;
  base::Mutex namesMu_;
  std::unordered_map<std::string, std::shared_ptr<base::Mutex>> names_ GUARDED_BY(namesMu_);
};

}  // namespace kxamqp
