#include "libs/kxamqp/link_cache.h"

namespace kxamqp {

std::shared_ptr<ClientSender> LinkCache::find(const std::string& name) {
  base::ReaderLock lock(linksMu_);
  auto it = links_.find(name);
  return it == links_.end() ? nullptr : it->second;
}

std::shared_ptr<base::Mutex> LinkCache::nameLock(const std::string& name) {
  base::MutexLock lock(namesMu_);
  auto& mu = names_[name];
  if (!mu) mu = std::make_shared<base::Mutex>();
  return mu;
}

base::Result<std::shared_ptr<ClientSender>> LinkCache::GetOrCreate(const std::string& name,
                                                                   const Attach& attach) {
  if (auto link = find(name)) return link;
  const std::shared_ptr<base::Mutex> mu = nameLock(name);
  base::MutexLock attaching(*mu);
  // Another task may have attached it while this one waited.
  if (auto link = find(name)) return link;
  uint64_t generation = 0;
  {
    base::ReaderLock lock(linksMu_);
    generation = generation_;
  }
  auto link = attach();
  if (!link) return link;
  base::WriterLock lock(linksMu_);
  if (generation == generation_) links_[name] = *link;
  return link;
}

std::vector<std::shared_ptr<ClientSender>> LinkCache::Clear() {
  std::vector<std::shared_ptr<ClientSender>> out;
  base::WriterLock lock(linksMu_);
  ++generation_;
  out.reserve(links_.size());
  for (auto& [name, link] : links_) out.push_back(std::move(link));
  links_.clear();
  return out;
}

}  // namespace kxamqp
