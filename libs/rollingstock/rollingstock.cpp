#include "libs/rollingstock/rollingstock.h"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "libs/base/mutex.h"

namespace rollingstock {
namespace {

base::Mutex lock;
std::unordered_map<std::string, std::string> cache GUARDED_BY(lock);

}  // namespace

const base::Error ErrNotFound = base::Error::New("environment variable not found");

namespace {

// "environment variable not found: NAME", keeping ErrNotFound for Is().
base::Error NotFound(std::string_view name) {
  return base::Errorf(ErrNotFound, "{}: {}", ErrNotFound.Text(), name);
}

// An identity variable that is set but empty counts as missing.
base::Error EmptyValue(std::string_view name) {
  return base::Errorf(ErrNotFound, "{}: {} (set but empty)", ErrNotFound.Text(), name);
}

}  // namespace

std::optional<std::string> lookupEnv(const std::string& name) {
  base::MutexLock guard(lock);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  cache.emplace(name, value);
  return std::string(value);
}

base::Result<std::string> GetRollingStockRSUType() {
  auto type = lookupEnv("TAVI_RSU_TYPE");
  if (!type) return base::Fail(NotFound("TAVI_RSU_TYPE"));
  if (type->empty()) return base::Fail(EmptyValue("TAVI_RSU_TYPE"));
  for (char& c : *type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return *type;
}

base::Result<std::string> GetRollingStockNumber() {
  auto number = lookupEnv("TAVI_RSU_NR");
  if (!number) return base::Fail(NotFound("TAVI_RSU_NR"));
  // An empty number would make addresses such as ".../toshore//tmx/...".
  if (number->empty()) return base::Fail(EmptyValue("TAVI_RSU_NR"));
  return *number;
}

}  // namespace rollingstock
