// Test helpers: a lookup over a fixed table that records every name asked
// for, and the same for values read by slot of a prepared file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "libs/tmx_amqp/enumeration_files/payload.h"
#include "libs/tmx_amqp/enumeration_files/prepared_enumeration.h"
#include "libs/tmx_amqp/enumeration_files/retrieve_value.h"

namespace enumeration_files::testing_util {

struct FakeLookup {
  std::map<std::string, base::Value> values;
  std::map<std::string, base::Error> errors;
  std::vector<std::string> asked;

  RetrieveValue fn() {
    return [this](const std::string& name) -> base::Result<base::Value> {
      asked.push_back(name);
      if (auto e = errors.find(name); e != errors.end()) return base::Fail(e->second);
      if (auto v = values.find(name); v != values.end()) return v->second;
      return base::Value();
    };
  }
};

// Values by slot: the value of the slot's name in `values`, or none.
struct FakeSlots {
  const PreparedEnumeration* prepared = nullptr;
  std::map<std::string, base::Value> values;
  std::vector<size_t> asked;

  ReadSlot fn() {
    return [this](size_t slot) -> base::Value {
      asked.push_back(slot);
      auto v = values.find(prepared->SlotName(slot));
      return v == values.end() ? base::Value() : v->second;
    };
  }
};

inline Field makeField(std::string name, std::string type, std::vector<Field> subfields = {}) {
  Field f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.Fields = std::move(subfields);
  return f;
}

}  // namespace enumeration_files::testing_util
