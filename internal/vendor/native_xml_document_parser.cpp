#include "internal/vendor/native_xml_document_parser.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "libs/logging/logging.h"

namespace vendor {
namespace {

// Smallest read from the stream.
constexpr size_t kReadChunk = size_t{16} * 1024;
// Largest read: a stream that already holds the rest of its document (an
// in-memory string, a regular file) hands over up to this much at once.
constexpr size_t kMaxReadStep = size_t{1024} * 1024;

// Name comparison against a literal; the fixed length lets the compiler turn
// it into a length check and a few word compares.
template <size_t N>
bool is(std::string_view name, const char (&literal)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

// A name's local part (any "prefix:" dropped), in one pass over the name.
std::string_view localName(const char* name) {
  const char* local = name;
  const char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == ':') local = p + 1;
  }
  return {local, static_cast<size_t>(p - local)};
}

// An attribute's local name, or the empty view for a namespace declaration
// ("xmlns", "xmlns:..."), which no record reads.
std::string_view attrName(const char* name) {
  std::string_view local = localName(name);
  if (local.data() == name) return is(local, "xmlns") ? std::string_view() : local;
  if (local.data() - name >= 6 && std::memcmp(name, "xmlns:", 6) == 0) return {};
  return local;
}

// Walks the attribute pairs of a start tag by local name, leaving out
// namespace declarations.
template <typename F>
base::Status forEachAttr(const char** atts, F&& f) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    std::string_view name = attrName(atts[i]);
    if (name.empty()) continue;
    if (auto st = f(name, atts[i + 1]); !st) return st;
  }
  return {};
}

// An integer attribute: decimal, surrounding blanks allowed, empty is 0.
base::Result<int64_t> parseIntAttr(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view t = text;
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  size_t b = t.find_first_not_of(kBlanks);
  t = b == std::string_view::npos ? std::string_view()
                                  : t.substr(b, t.find_last_not_of(kBlanks) - b + 1);
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  std::errc ec = std::errc::invalid_argument;
  const char* end = nullptr;
  if (!digits.empty() && digits[0] != '-' && digits[0] != '+') {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    ec = r.ec;
    end = r.ptr;
  } else if (t.size() > 1 && t[0] == '-' && t[1] != '+' && t[1] != '-') {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    ec = r.ec;
    end = r.ptr;
    digits = t;
  }
  if (ec == std::errc() && end == digits.data() + digits.size()) return v;
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    return base::Fail(fmt::format("parsing \"{}\": value out of range", t));
  }
  return base::Fail(fmt::format("parsing \"{}\": invalid syntax", t));
}

base::Status setInt(int64_t& field, const char* value) {
  // Up to 18 plain digits (the usual form) cannot overflow: read them
  // directly; everything else takes the general path.
  int64_t digits = 0;
  const char* p = value;
  while (*p >= '0' && *p <= '9' && p - value < 18) digits = digits * 10 + (*p++ - '0');
  if (*p == '\0' && p != value) {
    field = digits;
    return {};
  }
  auto v = parseIntAttr(value);
  if (!v) return std::unexpected(v.error());
  field = *v;
  return {};
}

// ---- Record decoders ---------------------------------------------------------
//
// Each document is decoded by a small state machine: every start tag inside
// the found element gets a state from its parent's state and its local name;
// elements the record does not describe are skipped with their subtree.

enum State : uint8_t {
  kRoot,  // the parent of the found element
  kSkip,
  kConfig,
  kSignals,
  kSignal,
  kHeader,
  kDUnit,
  kVehicle,
  kHeaderSpec,
  kOpDataSpec,
  kSignalList,
  kOpDataSignal,
  kStatusInfo,
  kStatus,
  kEnvd,
  kData,
  kTransmission,
  kOperatingData,
  kOpDat,
};

base::Status decodeSignal(Signal& s, const char** atts) {
  // A specification holds thousands of these: the name's length picks the
  // one or two candidates to compare.
  return forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
    switch (n.size()) {
      case 4:
        if (is(n, "name")) s.Name = v;
        else if (is(n, "desc")) s.Desc = v;
        else if (is(n, "unit")) s.Unit = v;
        break;
      case 5:
        if (is(n, "conid")) return setInt(s.ConId, v);
        if (is(n, "scale")) s.Scale = v;
        else if (is(n, "group")) s.Group = v;
        break;
      case 6:
        if (is(n, "offset")) s.Offset = v;
        break;
      case 7:
        if (is(n, "iectype")) s.IECType = v;
        else if (is(n, "display")) s.Display = v;
        break;
      case 8:
        if (is(n, "signalid")) return setInt(s.SignalId, v);
        break;
      case 9:
        if (is(n, "bitanzahl")) return setInt(s.BitCount, v);
        if (is(n, "bitoffset")) return setInt(s.BitOffset, v);
        break;
      case 10:
        if (is(n, "byteoffset")) return setInt(s.ByteOffset, v);
        break;
      default: break;
    }
    return {};
  });
}

base::Status decodeConfigAttrs(Config& c, const char** atts) {
  return forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
    if (is(n, "name")) c.Name = v;
    else if (is(n, "version")) c.Version = v;
    else if (is(n, "datum")) c.Date = v;
    else if (is(n, "author")) c.Author = v;
    else if (is(n, "projectname")) c.ProjectName = v;
    else if (is(n, "guid")) c.Guid = v;
    return {};
  });
}

base::Status decodeHeaderAttrs(Header& h, const char** atts) {
  return forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
    if (is(n, "operator")) h.Operator = v;
    else if (is(n, "dType")) h.DType = v;
    else if (is(n, "dId")) h.DId = v;
    else if (is(n, "veh")) h.Veh = v;
    else if (is(n, "cTs")) h.CTs = v;
    else if (is(n, "counter")) h.Counter = v;
    else if (is(n, "diagVer")) h.DiagVer = v;
    else if (is(n, "oSt")) h.OSt = v;
    else if (is(n, "releaseType")) h.ReleaseType = v;
    else if (is(n, "rTs")) h.RTs = v;
    else if (is(n, "guid")) h.Guid = v;
    return {};
  });
}

base::Status decodeHeaderSpecAttrs(HeaderSpec& h, const char** atts) {
  return forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
    if (is(n, "name")) h.Name = v;
    else if (is(n, "version")) h.Version = v;
    else if (is(n, "date")) h.Date = v;
    else if (is(n, "author")) h.Author = v;
    else if (is(n, "guid")) h.Guid = v;
    else if (is(n, "operator")) h.Operator = v;
    else if (is(n, "dType")) h.DType = v;
    else if (is(n, "dId")) h.DId = v;
    else if (is(n, "veh")) h.Veh = v;
    return {};
  });
}

// The children of a Header ("DUnits" with their "Vehicle"s).
State enterHeaderChild(Header& h, State parent, std::string_view name, const char** atts) {
  if (parent == kHeader && is(name, "DUnits")) {
    DUnit& d = h.DUnits.emplace_back();
    (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
      if (is(n, "dPos")) d.DPos = v;
      else if (is(n, "myDPos")) d.MyDPos = v;
      return {};
    });
    return kDUnit;
  }
  if (parent == kDUnit && is(name, "Vehicle")) {
    vendor::Vehicle& veh = h.DUnits.back().Vehicle.emplace_back();
    (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
      if (is(n, "id")) veh.Id = v;
      return {};
    });
    return kVehicle;
  }
  return kSkip;
}

// Bytes of document per Signal tag assumed when making room for the list:
// a tag with the usual attributes takes well over this, so the list is rarely
// moved while it fills (each move copies it whole into fresh memory).
constexpr size_t kSignalBytesGuess = 128;

struct ConfigDecoder {
  Config record;
  // Called when "Signals" starts, with the bytes of the buffered document
  // that follow; at most about one read step, which bounds the room made.
  void expectSignals(size_t bytesAhead) {
    auto& list = record.Signals.Signal;
    list.reserve(list.size() + bytesAhead / kSignalBytesGuess);
  }
  base::Result<State> enter(State parent, std::string_view name, const char** atts) {
    if (parent == kRoot) {
      if (auto st = decodeConfigAttrs(record, atts); !st) return base::Fail(st.error());
      return kConfig;
    }
    if (parent == kConfig && is(name, "Signals")) return kSignals;
    if (parent == kSignals && is(name, "Signal")) {
      Signal& s = record.Signals.Signal.emplace_back();
      if (auto st = decodeSignal(s, atts); !st) return base::Fail(st.error());
      return kSignal;
    }
    return kSkip;
  }
};

struct HeaderDecoder {
  Header record;
  base::Result<State> enter(State parent, std::string_view name, const char** atts) {
    if (parent == kRoot) {
      (void)decodeHeaderAttrs(record, atts);
      return kHeader;
    }
    return enterHeaderChild(record, parent, name, atts);
  }
};

struct HeaderSpecDecoder {
  HeaderSpec record;
  base::Result<State> enter(State parent, std::string_view, const char** atts) {
    if (parent == kRoot) {
      (void)decodeHeaderSpecAttrs(record, atts);
      return kHeaderSpec;
    }
    return kSkip;
  }
};

struct OpDataSpecificationDecoder {
  OpDataSpecification record;
  base::Result<State> enter(State parent, std::string_view name, const char** atts) {
    if (parent == kRoot) return kOpDataSpec;
    if (parent == kOpDataSpec && is(name, "HeaderSpec")) {
      (void)decodeHeaderSpecAttrs(record.HeaderSpec, atts);
      return kHeaderSpec;
    }
    if (parent == kOpDataSpec && is(name, "SignalList")) return kSignalList;
    if (parent == kSignalList && is(name, "Signal")) {
      OpDataSignal& s = record.SignalList.Signals.emplace_back();
      (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
        if (is(n, "id")) s.ID = v;
        else if (is(n, "signalName")) s.Name = v;
        return {};
      });
      return kOpDataSignal;
    }
    return kSkip;
  }
};

struct StatusInfoDecoder {
  StatusInfo record;
  base::Result<State> enter(State parent, std::string_view name, const char** atts) {
    if (parent == kRoot) return kStatusInfo;
    if (parent == kStatusInfo && is(name, "Status")) {
      Status& s = record.Status.emplace_back();
      (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
        if (is(n, "id")) s.Id = v;
        else if (is(n, "lv")) s.Lv = v;
        else if (is(n, "tp")) s.Tp = v;
        else if (is(n, "veh")) s.Veh = v;
        else if (is(n, "st")) s.St = v;
        else if (is(n, "fTs")) s.Fts = v;
        else if (is(n, "nb")) s.Nb = v;
        return {};
      });
      return kStatus;
    }
    if (parent == kStatus && is(name, "EnvD")) {
      Envd& e = record.Status.back().Envd.emplace_back();
      (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
        if (is(n, "id")) e.Id = v;
        return {};
      });
      return kEnvd;
    }
    if (parent == kEnvd && is(name, "Data")) {
      vendor::Data& d = record.Status.back().Envd.back().Data.emplace_back();
      (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
        if (is(n, "id")) d.Id = v;
        else if (is(n, "preval")) d.Preval = v;
        else if (is(n, "val")) d.Val = v;
        else if (is(n, "postval")) d.Postval = v;
        return {};
      });
      return kData;
    }
    return kSkip;
  }
};

struct TransmissionDecoder {
  DiagnosticDataTransmission record;
  base::Result<State> enter(State parent, std::string_view name, const char** atts) {
    if (parent == kRoot) {
      (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
        if (is(n, "schemaVer")) record.XmlSchemaVersion = v;
        else if (is(n, "id")) record.DataContentTransmissionId = v;
        return {};
      });
      return kTransmission;
    }
    if (parent == kTransmission && is(name, "Header")) {
      (void)decodeHeaderAttrs(record.Header, atts);
      return kHeader;
    }
    if (parent == kHeader || parent == kDUnit) {
      return enterHeaderChild(record.Header, parent, name, atts);
    }
    if (parent == kTransmission && is(name, "OperatingData")) return kOperatingData;
    if (parent == kOperatingData && is(name, "OpDat")) {
      OperatingDataElement& e = record.OperatingData.OperatingDataElements.emplace_back();
      std::string_view val;  // a missing val reads as the empty text
      (void)forEachAttr(atts, [&](std::string_view n, const char* v) -> base::Status {
        if (is(n, "id")) e.Id = v;
        else if (is(n, "veh")) e.Vehicle = v;
        else if (is(n, "val")) val = v;
        else if (is(n, "aTs")) e.LastUpdateTimestamp = v;
        return {};
      });
      e.Value = OperatingDataValue(val);
      return kOpDat;
    }
    return kSkip;
  }
};

// ---- The expat driver ----------------------------------------------------------

// How much to read next: what the stream says it holds without waiting (plus
// one byte, so that a short read shows its end), within kReadChunk and
// kMaxReadStep. A document it holds whole, up to that size, is thus read in
// one step and parsed in one final pass.
size_t readStep(std::istream& in) {
  std::streamsize avail = -1;
  try {
    if (in.good() && in.rdbuf() != nullptr) avail = in.rdbuf()->in_avail();
  } catch (const std::exception&) {
    avail = -1;
  }
  if (avail <= 0) return kReadChunk;
  return std::clamp(static_cast<size_t>(avail) + 1, kReadChunk, kMaxReadStep);
}

enum class Outcome { kNotFound, kDecoded, kFailed };

template <typename Decoder>
struct Walk {
  XML_Parser parser = nullptr;
  std::string_view wanted;
  Decoder decoder;
  bool found = false;
  bool done = false;
  std::vector<State> stack;  // states of the open elements inside the found one
  std::optional<base::Error> error;

  static void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* w = static_cast<Walk*>(data);
    if (w->done || w->error) return;
    std::string_view local = localName(name);
    if (!w->found) {
      if (local != w->wanted) return;
      w->found = true;
      w->enter(kRoot, local, atts);
      return;
    }
    State parent = w->stack.back();
    if (parent == kSkip) {
      w->stack.push_back(kSkip);
      return;
    }
    w->enter(parent, local, atts);
  }

  void enter(State parent, std::string_view local, const XML_Char** atts) {
    auto next = decoder.enter(parent, local, atts);
    if (!next) {
      error = next.error();
      XML_StopParser(parser, XML_FALSE);
      return;
    }
    if constexpr (requires { decoder.expectSignals(size_t{}); }) {
      if (*next == kSignals) decoder.expectSignals(bytesAhead());
    }
    stack.push_back(*next);
  }

  // Bytes of the buffered input from the current tag on.
  size_t bytesAhead() const {
    int offset = 0;
    int size = 0;
    if (XML_GetInputContext(parser, &offset, &size) == nullptr || size <= offset) return 0;
    return static_cast<size_t>(size - offset);
  }

  static void onEnd(void* data, const XML_Char*) {
    auto* w = static_cast<Walk*>(data);
    if (!w->found || w->done || w->error) return;
    w->stack.pop_back();
    if (w->stack.empty()) {
      w->done = true;
      XML_StopParser(w->parser, XML_FALSE);  // nothing after the element is read
    }
  }

  static void onXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    auto* w = static_cast<Walk*>(data);
    if (encoding == nullptr) return;
    std::string_view enc(encoding);
    bool utf8 = enc.size() == 5 && (enc[0] | 0x20) == 'u' && (enc[1] | 0x20) == 't' &&
                (enc[2] | 0x20) == 'f' && enc[3] == '-' && enc[4] == '8';
    if (!utf8) XML_StopParser(w->parser, XML_FALSE);  // only UTF-8 is read
  }

  // Feeds the stream to expat until the element is complete, the document
  // ends or the tokenizer fails.
  Outcome run(std::istream& in) {
    parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) {
      error = base::Error::New("cannot create XML parser");
      return Outcome::kFailed;
    }
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> guard(
        parser, &XML_ParserFree);
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Walk::onStart, &Walk::onEnd);
    XML_SetXmlDeclHandler(parser, &Walk::onXmlDecl);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    bool syntax_error = false;
    for (;;) {
      size_t want = readStep(in);
      void* buf = XML_GetBuffer(parser, static_cast<int>(want));
      if (buf == nullptr) {
        syntax_error = true;
        break;
      }
      std::streamsize got = 0;
      if (in.good()) {
        try {
          in.read(static_cast<char*>(buf), static_cast<std::streamsize>(want));
          got = in.gcount();
        } catch (const std::exception&) {
          // A stream set to throw at its end (or on failure) ends the input
          // with whatever it delivered.
          got = in.gcount();
        }
      }
      // A short read means the stream has ended: this buffer is the last.
      // Parsing it as final also spares expat its line and column count
      // over every byte, which a non-final buffer needs.
      bool last = static_cast<size_t>(got) < want;
      if (XML_ParseBuffer(parser, static_cast<int>(got), last) == XML_STATUS_ERROR) {
        syntax_error = !done && !error;
        break;
      }
      if (done || last) break;
    }
    if (error) return Outcome::kFailed;
    if (done) return Outcome::kDecoded;
    XML_Error code = XML_GetErrorCode(parser);
    if (!found && !(syntax_error && code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH)) {
      return Outcome::kNotFound;
    }
    // Inside the element when the tokenizer failed or the input ended; or an
    // entity bomb stopped the tokenizer before the element could start,
    // which is worth naming rather than "not found".
    if (!syntax_error || code == XML_ERROR_NONE) code = XML_ERROR_NO_ELEMENTS;
    error = base::Error::New(fmt::format("XML syntax error on line {}: {}",
                                         XML_GetCurrentLineNumber(parser), XML_ErrorString(code)));
    return Outcome::kFailed;
  }
};

// Finds and decodes the element; logs decoding failures.
template <typename Decoder>
base::Result<decltype(Decoder::record)> decodeElement(std::istream& in, std::string_view wanted,
                                                      std::string_view notFound) {
  Walk<Decoder> walk;
  walk.wanted = wanted;
  switch (walk.run(in)) {
    case Outcome::kNotFound: return base::Fail(std::string(notFound));
    case Outcome::kFailed:
      logging::Error("Error decoding item: {}", walk.error->Text());
      return base::Fail(*walk.error);
    case Outcome::kDecoded: break;
  }
  return std::move(walk.decoder.record);
}

base::Error validationFailed() { return base::Error::New("validation failed"); }

}  // namespace

base::Status validateConfig(const Config& config) {
  if (config.Version.empty()) return base::Fail(validationFailed());
  return {};
}

base::Status validateHeader(const Header& header) {
  if (header.Operator.empty()) return base::Fail(validationFailed());
  return {};
}

base::Status validateHeaderSpec(const HeaderSpec& spec) {
  if (spec.Name.empty() || spec.Version.empty()) return base::Fail(validationFailed());
  return {};
}

base::Status validateOpDataSpecification(const OpDataSpecification& spec) {
  if (!validateHeaderSpec(spec.HeaderSpec)) {
    return base::Fail(fmt::format("invalid HeaderSpec: name - '{}' version - '{}'",
                                  spec.HeaderSpec.Name, spec.HeaderSpec.Version));
  }
  if (spec.SignalList.Signals.empty()) {
    return base::Fail("specification with no signals in signal list");
  }
  return {};
}

base::Result<Config> NativeXMLDocumentParser::ParseConfig(std::istream& in) const {
  auto config = decodeElement<ConfigDecoder>(in, "Config", "element Config not found");
  if (!config) return config;
  if (!validateConfig(*config)) {
    logging::Error("Validation failed on Config");
    return base::Fail(validationFailed());
  }
  return config;
}

base::Result<DiagnosticDataTransmission> NativeXMLDocumentParser::ParseDiagnosticDataTransmission(
    std::istream& in) const {
  return decodeElement<TransmissionDecoder>(
      in, "DiagnosticDataTransmission",
      "root element 'DiagnosticDataTransmission' not present in xml");
}

base::Result<Header> NativeXMLDocumentParser::ParseHeader(std::istream& in) const {
  auto header = decodeElement<HeaderDecoder>(in, "Header", "element Header not found");
  if (!header) return header;
  if (!validateHeader(*header)) {
    logging::Error("Validation failed on Header");
    return base::Fail(validationFailed());
  }
  return header;
}

base::Result<HeaderSpec> NativeXMLDocumentParser::ParseHeaderSpec(std::istream& in) const {
  auto spec = decodeElement<HeaderSpecDecoder>(in, "HeaderSpec", "element HeaderSpec not found");
  if (!spec) return spec;
  if (!validateHeaderSpec(*spec)) {
    logging::Error("Validation failed on HeaderSpec");
    return base::Fail(validationFailed());
  }
  return spec;
}

base::Result<OpDataSpecification> NativeXMLDocumentParser::ParseOpDataSpecification(
    std::istream& in) const {
  auto spec = decodeElement<OpDataSpecificationDecoder>(in, "opdata_specification",
                                                        "element opdata_specification not found");
  if (!spec) return spec;
  if (auto st = validateOpDataSpecification(*spec); !st) {
    logging::WithError(st.error()).Error("Validation failed on opdata_specification");
    return base::Fail(validationFailed());
  }
  return spec;
}

base::Result<StatusInfo> NativeXMLDocumentParser::ParseStatusInfo(std::istream& in) const {
  return decodeElement<StatusInfoDecoder>(in, "StatusInfo", "element StatusInfo not found");
}

}  // namespace vendor
