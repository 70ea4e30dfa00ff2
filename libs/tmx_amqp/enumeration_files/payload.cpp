#include "libs/tmx_amqp/enumeration_files/payload.h"

#include <fmt/format.h>

#include "libs/tmx_amqp/enumeration_files/amqp_types.h"
#include "libs/tmx_amqp/enumeration_files/bitfield.h"

namespace enumeration_files {
namespace {

base::Error retrievalFailure(const Field& field, const base::Error& cause) {
  return base::Errorf(cause, "error retrieving measurement '{}': {}", field.Name, cause.Text());
}

base::Error parsingFailure(const Field& field, const base::Error& cause) {
  return base::Errorf(cause, "error parsing type for '{}': {}", field.Name, cause.Text());
}

// A primitive field's looked-up value, through VerifyType.
base::Result<base::Value> convertPrimitive(const Field& field, base::Value&& value) {
  if (value.empty()) return base::Value();
  auto verified = VerifyType(field, std::move(value));
  if (!verified) return base::Fail(parsingFailure(field, verified.error()));
  return verified;
}

// An "enum" field's looked-up value.
base::Result<base::Value> convertEnum(const Field& field, base::Value&& value) {
  if (value.empty()) return base::Value();
  if (value.is<uint8_t>()) return std::move(value);
  if (const std::string* text = value.get_if<std::string>()) {
    if (auto n = parseDecimal<uint8_t>(*text)) return base::Value(static_cast<uint64_t>(*n));
    return base::Fail(parsingFailure(
        field, base::Error::New(fmt::format("failed to parse string '{}' as uint8", *text))));
  }
  return base::Fail("there currently exists no function to parse this type");
}

// Values through a RetrieveValue, one call per slot as the walk reaches it.
class LookupFetch {
 public:
  LookupFetch(const PreparedEnumeration& definition, const RetrieveValue& retrieveValue)
      : definition_(definition), retrieveValue_(retrieveValue) {}

  // The slot's value; on a lookup error an empty value and `err` set.
  base::Value operator()(size_t slot, std::optional<base::Error>& err) const {
    auto value = retrieveValue_(definition_.SlotName(slot));
    if (!value) {
      err = std::move(value.error());
      return {};
    }
    return std::move(*value);
  }

 private:
  const PreparedEnumeration& definition_;
  const RetrieveValue& retrieveValue_;
};

// Values handed in by slot; never fails. The value is built where the caller
// keeps it (returned, not copied).
class SlotFetch {
 public:
  explicit SlotFetch(const ReadSlot& readSlot) : readSlot_(readSlot) {}
  base::Value operator()(size_t slot, std::optional<base::Error>&) const { return readSlot_(slot); }

 private:
  const ReadSlot& readSlot_;
};

// The field walk of MakeEnumerationList over any source of slot values.
template <typename Fetch>
EnumerationList buildList(const PreparedEnumeration& definition, const Fetch& fetch) {
  const std::vector<PreparedEnumeration::PreparedField>& fields = definition.Fields();
  EnumerationList out;
  out.Values.reserve(fields.size());
  std::vector<base::Error> errors;  // allocated only when a field fails
  // Appends a field's entry: its value, or an empty entry and its error.
  auto append = [&](base::Result<base::Value>&& v, std::string_view context) {
    if (v) {
      out.Values.push_back(std::move(*v));
      return;
    }
    out.Values.emplace_back();
    errors.push_back(base::Error::New(fmt::format("{}{}", context, v.error().Text())));
  };
  // A primitive or "enum" field: the fetched value becomes the entry as it
  // is when it is empty or `passes` says so (the common case, moved once);
  // anything else is converted.
  auto fetchAndAppend = [&](const PreparedEnumeration::PreparedField& p, auto&& passes,
                            auto&& convert, std::string_view context) {
    std::optional<base::Error> err;
    base::Value value = fetch(p.FirstSlot, err);
    if (err) {
      append(base::Fail(retrievalFailure(*p.Field, *err)), context);
    } else if (value.empty() || passes(value)) {
      out.Values.push_back(std::move(value));
    } else {
      append(convert(std::move(value)), context);
    }
  };
  for (const PreparedEnumeration::PreparedField& p : fields) {
    const Field& field = *p.Field;
    switch (p.Handling) {
      case FieldHandling::kPrimitive:
        // A value of the accepted kind is what VerifyType would return.
        fetchAndAppend(
            p, [&](const base::Value& v) { return p.Accepted && v.kind() == *p.Accepted; },
            [&](base::Value&& v) { return convertPrimitive(field, std::move(v)); },
            "error handling primitive type: ");
        break;
      case FieldHandling::kEnum:
        fetchAndAppend(
            p, [](const base::Value& v) { return v.is<uint8_t>(); },
            [&](base::Value&& v) { return convertEnum(field, std::move(v)); },
            "error handling enum type: ");
        break;
      case FieldHandling::kBitfield: {
        Bitfield bitfield(field);
        base::Result<base::Value> v;
        if (!p.Fits) {
          // Failed at preparation; the same check again gives its error text.
          base::Status s = bitfield.Validate();
          v = s ? base::Result<base::Value>(base::Value())
                : base::Result<base::Value>(base::Fail(s.error()));
        } else {
          v = bitfield.processFetched(
              [&](size_t sub, std::optional<base::Error>& err) {
                return fetch(p.FirstSlot + sub, err);
              },
              p.SubfieldTypesValid);
        }
        if (v) {
          out.Values.push_back(std::move(*v));
        } else {
          out.Values.emplace_back();
          errors.push_back(base::Error::New(fmt::format(
              "error during value conversion of {} field: {}", field.Type, v.error().Text())));
        }
        break;
      }
      case FieldHandling::kUnsupported:
        out.Values.emplace_back();
        errors.push_back(base::Error::New(fmt::format("unsupported field type {}", field.Type)));
        break;
    }
  }
  if (!errors.empty()) out.Err = base::Join(std::move(errors));
  return out;
}

}  // namespace

base::Result<base::Value> handlePrimitiveType(const Field& field,
                                              const RetrieveValue& retrieveValue) {
  auto value = retrieveValue(field.Name);
  if (!value) return base::Fail(retrievalFailure(field, value.error()));
  return convertPrimitive(field, std::move(*value));
}

base::Result<base::Value> handleEnum(const Field& field, const RetrieveValue& retrieveValue) {
  auto value = retrieveValue(field.Name);
  if (!value) return base::Fail(retrievalFailure(field, value.error()));
  return convertEnum(field, std::move(*value));
}

EnumerationList MakeEnumerationList(const EnumerationV1& definition,
                                    const RetrieveValue& retrieveValue) {
  return MakeEnumerationList(PreparedEnumeration(definition), retrieveValue);
}

EnumerationList MakeEnumerationList(const PreparedEnumeration& definition,
                                    const RetrieveValue& retrieveValue) {
  return buildList(definition, LookupFetch(definition, retrieveValue));
}

EnumerationList MakeEnumerationList(const PreparedEnumeration& definition,
                                    const ReadSlot& readSlot) {
  return buildList(definition, SlotFetch(readSlot));
}

size_t CountEnumeratedValues(const base::List& list) {
  size_t n = 0;
  for (const base::Value& v : list) {
    if (!v.empty()) ++n;
  }
  return n;
}

}  // namespace enumeration_files
