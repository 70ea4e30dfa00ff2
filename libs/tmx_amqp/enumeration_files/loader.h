// Loading the configured enumeration files at start-up.
//
// LoadEnumerationFiles reads every "measurements" entry, then every "counters"
// entry of the configuration; a file that cannot be opened, parsed or
// validated fails its whole kind (the other kind is still loaded). The loaded
// records are shared and immutable for the life of the process.
//
// Runs on the start-up thread; the reader's opener is called synchronously.
// Nothing here throws.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/tmx_amqp/enumeration_files/config.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"

namespace enumeration_files {

// "failed to read enumeration files": some file of a kind failed.
extern const base::Error ErrEnumerationReadFailed;
// "no valid enumeration files were found": no entry of a kind is configured.
extern const base::Error ErrNoEnumerationFilesFound;

inline constexpr const char* kMeasurementsType = "measurements";
inline constexpr const char* kCountersType = "counters";

using EnumerationPtr = std::shared_ptr<const EnumerationV1>;
using EnumerationFileList = std::vector<EnumerationPtr>;

struct LoadedEnumerations {
  EnumerationFileList Measurements;  // empty when its kind failed
  EnumerationFileList Counters;      // empty when its kind failed
  std::optional<base::Error> Err;    // the failed kinds' errors joined, measurements first
};

// Loads both kinds; any Err is a start-up failure.
LoadedEnumerations LoadEnumerationFiles(const Enumerations& enumerations);

// One kind with the default reader. On failure: "failed to parse enumeration
// files for %s: %w" (kind, cause).
base::Result<EnumerationFileList> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                           const std::string& enumType);

// Opens a file for reading; replaceable so tests can feed streams or fail.
using FileOpener =
    std::function<base::Result<std::unique_ptr<std::istream>>(const std::string& path)>;

// Opens the file on disk: "open <path>: <reason>" when it cannot.
base::Result<std::unique_ptr<std::istream>> defaultReader(const std::string& filename);

class EnumerationFilesReader {
 public:
  explicit EnumerationFilesReader(FileOpener opener = defaultReader);

  // The entries of `config` whose TmxType equals `enumType` exactly, read in
  // configuration order. Every failing file is logged ("failed to read file
  // '%s'" with the configured name) and the kind then fails with
  // ErrEnumerationReadFailed listing the failed names; no matching entry
  // fails with ErrNoEnumerationFilesFound.
  base::Result<EnumerationFileList> RetrieveByType(const Enumerations& config,
                                                   const std::string& enumType) const;

  // Opens, parses and validates one file; the first error as it is.
  base::Result<EnumerationV1> readFile(const std::string& filePath) const;

 private:
  FileOpener opener_;
};

// BaseDirectory and Name joined with "/" and cleaned lexically: repeated
// separators, "." and ".." segments removed ("" becomes ".").
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace enumeration_files
