// DocumentParser: reads one vendor XML document from a byte stream and
// decodes the first element of the wanted kind into its record.
//
// Each operation parses the stream up to the end tag of the wanted element and
// no further (it may have read ahead of that point by one buffer). On any error no record is
// returned. Implementations keep no state: one instance may serve any number of threads at once.
// The caller guarantees that the stream is used by one operation at a time.
#pragma once

#include <istream>

#include "internal/vendor/documents.h"
#include "libs/base/error.h"

namespace vendor {

class DocumentParser {
 public:
  virtual ~DocumentParser() = default;

  virtual base::Result<Config> ParseConfig(std::istream& in) const = 0;
  virtual base::Result<DiagnosticDataTransmission> ParseDiagnosticDataTransmission(
      std::istream& in) const = 0;
  virtual base::Result<Header> ParseHeader(std::istream& in) const = 0;
  virtual base::Result<HeaderSpec> ParseHeaderSpec(std::istream& in) const = 0;
  virtual base::Result<OpDataSpecification> ParseOpDataSpecification(std::istream& in) const = 0;
  virtual base::Result<StatusInfo> ParseStatusInfo(std::istream& in) const = 0;
};

}  // namespace vendor
