// Arbitrary bytes as an enumeration file: Parse, Validate, then one payload
// list over the parsed fields with values whose kinds vary by name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "libs/logging/logging.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"

namespace {

base::Value valueFor(const std::string& name) {
  size_t h = std::hash<std::string>{}(name);
  switch (h % 8) {
    case 0: return base::Value();
    case 1: return base::Value(name);
    case 2: return base::Value(static_cast<uint8_t>(h >> 8));
    case 3: return base::Value((h >> 8) % 2 == 0);
    case 4: return base::Value(static_cast<double>(h >> 8));
    case 5: return base::Value(static_cast<int32_t>(h >> 8));
    case 6: return base::Value(std::to_string(static_cast<int>(h >> 8) % 300 - 50));
    default: return base::Value(static_cast<uint64_t>(h));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Conversion warnings are logged at error level; keep the output quiet.
  logging::Config config;
  config.DisableStdout = true;
  logging::InitLogger(config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  auto parsed = enumeration_files::Parse(document);
  if (!parsed) return 0;
  (void)enumeration_files::Validate(*parsed);
  enumeration_files::RetrieveValue lookup =
      [](const std::string& name) -> base::Result<base::Value> { return valueFor(name); };
  auto list = enumeration_files::MakeEnumerationList(*parsed, lookup);
  if (list.Values.size() != parsed->Fields.size()) __builtin_trap();
  return 0;
}
