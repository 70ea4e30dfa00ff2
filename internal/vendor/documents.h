// The vendor's XML documents as plain records: the measurement specification
// (Config/Signal), the counters specification (OpDataSpecification), the
// diagnostic Header, the event list (StatusInfo) and the counter transmission
// (DiagnosticDataTransmission).
//
// Records are plain values: the parser fills fresh ones for its caller and
// keeps nothing. Concurrent reads are safe; writes need outside
// synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/value.h"

namespace vendor {

// One signal of a measurement specification ("Signal" inside "Signals").
// Integer attributes are 64-bit and may be negative: the decoder rejects
// offsets and sizes that make no sense rather than the parser.
struct Signal {
  int64_t SignalId = 0;    // signalid
  std::string Name;        // name
  int64_t ConId = 0;       // conid
  int64_t ByteOffset = 0;  // byteoffset
  int64_t BitOffset = 0;   // bitoffset
  int64_t BitCount = 0;    // bitanzahl
  std::string Desc;        // desc
  std::string Scale;       // scale
  std::string Unit;        // unit
  std::string Display;     // display
  std::string Group;       // group
  std::string IECType;     // iectype
  std::string Offset;      // offset

  bool operator==(const Signal&) const = default;
};

struct Signals {
  std::vector<vendor::Signal> Signal;
};

// The measurement specification, element "Config".
struct Config {
  std::string Name;         // name
  std::string Version;      // version (required)
  std::string Date;         // datum
  std::string Author;       // author
  std::string ProjectName;  // projectname
  std::string Guid;         // guid
  vendor::Signals Signals;
};

// Element "HeaderSpec" of a counters specification.
struct HeaderSpec {
  std::string Name;      // name (required)
  std::string Version;   // version (required)
  std::string Date;      // date
  std::string Author;    // author
  std::string Guid;      // guid
  std::string Operator;  // operator
  std::string DType;     // dType
  std::string DId;       // dId
  std::string Veh;       // veh

  bool operator==(const HeaderSpec&) const = default;
};

// One counter id -> name entry ("Signal" inside "SignalList").
struct OpDataSignal {
  std::string ID;    // id
  std::string Name;  // signalName

  bool operator==(const OpDataSignal&) const = default;
};

struct SignalList {
  std::vector<OpDataSignal> Signals;
};

// The counters specification, element "opdata_specification".
struct OpDataSpecification {
  vendor::HeaderSpec HeaderSpec;
  vendor::SignalList SignalList;
};

struct Vehicle {
  std::string Id;  // id
  bool operator==(const Vehicle&) const = default;
};

// One "DUnits" element of a Header.
struct DUnit {
  std::string DPos;    // dPos
  std::string MyDPos;  // myDPos
  std::vector<vendor::Vehicle> Vehicle;
  bool operator==(const DUnit&) const = default;
};

// The diagnostic header, element "Header".
struct Header {
  std::string Operator;     // operator (required when parsed alone)
  std::string DType;        // dType
  std::string DId;          // dId
  std::string Veh;          // veh
  std::string CTs;          // cTs
  std::string Counter;      // counter
  std::string DiagVer;      // diagVer
  std::string OSt;          // oSt
  std::string ReleaseType;  // releaseType
  std::string RTs;          // rTs
  std::string Guid;         // guid
  std::vector<DUnit> DUnits;
  bool operator==(const Header&) const = default;
};

struct Data {
  std::string Id;       // id
  std::string Preval;   // preval
  std::string Val;      // val
  std::string Postval;  // postval
  bool operator==(const Data&) const = default;
};

struct Envd {
  std::string Id;  // id
  std::vector<vendor::Data> Data;
  bool operator==(const Envd&) const = default;
};

// One event of an event list.
struct Status {
  std::string Id;   // id
  std::string Lv;   // lv
  std::string Tp;   // tp
  std::string Veh;  // veh
  std::string St;   // st
  std::string Fts;  // fTs
  std::string Nb;   // nb
  std::vector<vendor::Envd> Envd;
  bool operator==(const Status&) const = default;
};

// The event list, element "StatusInfo".
struct StatusInfo {
  std::vector<vendor::Status> Status;

  // The first Status whose Id equals `id` exactly, as a copy.
  std::optional<vendor::Status> FindStatusById(std::string_view id) const;
};

// One counter value, element "OpDat".
struct OperatingDataElement {
  std::string Id;                   // id
  std::string Vehicle;              // veh
  base::Value Value;                // val, typed by OperatingDataValue
  std::string LastUpdateTimestamp;  // aTs
  bool operator==(const OperatingDataElement&) const = default;
};

struct OperatingData {
  std::vector<OperatingDataElement> OperatingDataElements;
};

// The counter transmission, element "DiagnosticDataTransmission".
struct DiagnosticDataTransmission {
  std::string XmlSchemaVersion;           // schemaVer
  std::string DataContentTransmissionId;  // id
  vendor::Header Header;
  vendor::OperatingData OperatingData;
};

// The typed value of an OpDat "val" text: without a "." an unsigned 64-bit
// integer when it parses as one; with a "." a double when it parses as one;
// otherwise the text itself. Never fails.
base::Value OperatingDataValue(std::string_view text);

}  // namespace vendor
