// Every parse operation of the vendor document parser on arbitrary bytes:
// each must return a record or an error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "internal/vendor/native_xml_document_parser.h"
#include "libs/logging/logging.h"

namespace {

bool quietLogger() {
  logging::Config config;
  config.StdoutLevel = "panic";
  config.DisableStdout = true;
  logging::InitLogger(config);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = quietLogger();
  (void)quiet;
  static const vendor::NativeXMLDocumentParser parser;
  const std::string doc(reinterpret_cast<const char*>(data), size);
  auto run = [&](auto op) {
    std::istringstream in(doc);
    auto result = (parser.*op)(in);
    if (!result) (void)result.error().Text().size();
  };
  run(&vendor::NativeXMLDocumentParser::ParseConfig);
  run(&vendor::NativeXMLDocumentParser::ParseDiagnosticDataTransmission);
  run(&vendor::NativeXMLDocumentParser::ParseHeader);
  run(&vendor::NativeXMLDocumentParser::ParseHeaderSpec);
  run(&vendor::NativeXMLDocumentParser::ParseOpDataSpecification);
  run(&vendor::NativeXMLDocumentParser::ParseStatusInfo);
  return 0;
}
