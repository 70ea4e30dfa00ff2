// SeriesCache: the series made for each combination of N label values.
//
// Recording looks the labels up without building any string and takes only a
// shared lock; the first recording of a combination makes its series with
// `make` (outside the lock) and keeps it. Entries are never removed, so a
// returned reference stays valid for the cache's lifetime; the number of
// entries is the number of distinct combinations recorded.
// Thread-safe; `make` may run more than once for one combination when two
// threads race, and only one result is kept.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/base/mutex.h"

namespace metrics {

template <typename Series, size_t N>
class SeriesCache {
 public:
  using Labels = std::array<std::string_view, N>;

  template <typename Make>
  const Series& Get(const Labels& labels, Make&& make) EXCLUDES(mu_) {
    {
      base::ReaderLock l(mu_);
      if (auto it = map_.find(labels); it != map_.end()) return it->second;
    }
    Series made = make();
    Key key;
    for (size_t i = 0; i < N; ++i) key[i] = std::string(labels[i]);
    base::WriterLock l(mu_);
    return map_.try_emplace(std::move(key), std::move(made)).first->second;
  }

  size_t size() const EXCLUDES(mu_) {
    base::ReaderLock l(mu_);
    return map_.size();
  }

 private:
  using Key = std::array<std::string, N>;

  struct Hash {
    using is_transparent = void;
    template <typename Array>
    size_t operator()(const Array& labels) const {
      size_t h = N;
      for (const auto& label : labels) {
        // Combined as in boost::hash_combine.
        h ^= std::hash<std::string_view>{}(label) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
  };
  struct Equal {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      for (size_t i = 0; i < N; ++i) {
        if (std::string_view(a[i]) != std::string_view(b[i])) return false;
      }
      return true;
    }
  };

  mutable base::SharedMutex mu_;
  std::unordered_map<Key, Series, Hash, Equal> map_ GUARDED_BY(mu_);
};

}  // namespace metrics
