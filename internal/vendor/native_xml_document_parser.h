// NativeXMLDocumentParser: the DocumentParser on the expat XML tokenizer.
//
// The first start tag, at any depth, whose local name is the wanted one is
// the element; whatever precedes it is skipped, nothing after its end tag is
// parsed. The stream is read in steps: what it already holds (up to 1 MiB)
// at once, else 16 KiB; reading stops with the step that holds the end tag.
// Names match by local name (any "prefix:" is ignored). Documents are
// UTF-8 only: a declaration naming another encoding makes the element "not
// found". External entities are never loaded and expat's entity-amplification
// limits stay on.
//
// Stateless and thread-safe.
#pragma once

#include "internal/vendor/document_parser.h"

namespace vendor {

class NativeXMLDocumentParser final : public DocumentParser {
 public:
  base::Result<Config> ParseConfig(std::istream& in) const override;
  base::Result<DiagnosticDataTransmission> ParseDiagnosticDataTransmission(
      std::istream& in) const override;
  base::Result<Header> ParseHeader(std::istream& in) const override;
  base::Result<HeaderSpec> ParseHeaderSpec(std::istream& in) const override;
  base::Result<OpDataSpecification> ParseOpDataSpecification(std::istream& in) const override;
  base::Result<StatusInfo> ParseStatusInfo(std::istream& in) const override;
};

// The checks run after decoding; each returns "validation failed" style
// errors as described at its definition.
base::Status validateConfig(const Config& config);
base::Status validateHeader(const Header& header);
base::Status validateHeaderSpec(const HeaderSpec& spec);
base::Status validateOpDataSpecification(const OpDataSpecification& spec);

}  // namespace vendor
