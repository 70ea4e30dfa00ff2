/*
 * Loads the configured enumeration files and sorts them into measurements and counters. For each
 * type, RetrieveByType picks the matching entries, joins their names to the base directory and has
 * readFile open, parse and validate them. One bad file fails its whole type, but the two types are
 * loaded independently, so LoadEnumerationFiles can return one list together with an error about
 * the other.
 */
#include "libs/tmx_amqp/enumeration_files/loader.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "libs/logging/logging.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"

namespace enumeration_files {

// These two errors are wrapped as causes further down, so callers can tell the cases apart with Is
// instead of comparing text.
const base::Error ErrEnumerationReadFailed = base::Error::New("failed to read enumeration files");
const base::Error ErrNoEnumerationFilesFound =
    base::Error::New("no valid enumeration files were found");

namespace {

// Lexical clean of a slash-separated path.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    // Steps past the slash; after the last segment i becomes size + 1, which ends the loop.
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the segment before it. With nothing left to cancel it is kept in a relative
      // path and dropped in a rooted one: "a/../../b" becomes "../b", but "/a/../../b" becomes
      // "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(std::move(seg));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string joinPath(const std::string& dir, const std::string& name) {
  // Joining an empty directory with a slash would turn a relative name into a rooted one, so the
  // name is cleaned alone.
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  // Cleaning also collapses doubled slashes, so "/etc" and "/a.yaml" give "/etc/a.yaml".
  return cleanPath(dir + "/" + name);
}

base::Result<std::unique_ptr<std::istream>> defaultReader(const std::string& filename) {
  auto in = std::make_unique<std::ifstream>(filename, std::ios::binary);
  if (!in->is_open()) {
    // Saved at once, before later calls can overwrite errno. It may be zero, since the C++
    // standard does not require streams to set it, hence the fallback text.
    int err = errno;
    return base::Fail(fmt::format("open {}: {}", filename,
                                  err ? base::ErrnoText(err) : std::string("cannot open file")));
  }
  return std::unique_ptr<std::istream>(std::move(in));
}

EnumerationFilesReader::EnumerationFilesReader(FileOpener opener) : opener_(std::move(opener)) {}

base::Result<EnumerationV1> EnumerationFilesReader::readFile(const std::string& filePath) const {
  base::Result<std::unique_ptr<std::istream>> stream =
      opener_ ? opener_(filePath)
              : base::Result<std::unique_ptr<std::istream>>(base::Fail("no file opener"));
  if (!stream) return base::Fail(stream.error());
  // An opener can succeed and still hand back a null pointer, which the next line would
  // dereference.
  if (!*stream) return base::Fail(fmt::format("open {}: no stream", filePath));
  auto parsed = Parse(**stream);
  if (!parsed) return parsed;
  if (auto valid = Validate(*parsed); !valid) return base::Fail(valid.error());
  return parsed;
}

base::Result<EnumerationFileList> EnumerationFilesReader::RetrieveByType(
    const Enumerations& config, const std::string& enumType) const {
  EnumerationFileList files;
  std::vector<std::string> failed;
  bool matched = false;
  for (const File& file : config.Files) {
    if (file.TmxType != enumType) continue;
    matched = true;
    auto record = readFile(joinPath(config.BaseDirectory, file.Name));
    if (!record) {
      logging::WithError(record.error()).Error("failed to read file '{}'", file.Name);
      failed.push_back(file.Name);
      // Going on after a failure lets one run log and name every unreadable file of this type.
      continue;
    }
    files.push_back(std::make_shared<const EnumerationV1>(std::move(*record)));
  }
  // Files that did load are discarded here, so a caller never gets a partial list that looks
  // complete.
  if (!failed.empty()) {
    return base::Fail(base::Errorf(ErrEnumerationReadFailed, "{}: {}",
                                   ErrEnumerationReadFailed.Text(), base::FormatTextList(failed)));
  }
  // Having no configured file of the requested type counts as an error, not as an empty list.
  if (!matched) {
    return base::Fail(base::Errorf(ErrNoEnumerationFilesFound, "{}: type {}",
                                   ErrNoEnumerationFilesFound.Text(), enumType));
  }
  return files;
}

base::Result<EnumerationFileList> LoadEnumerationTypeFiles(const Enumerations& enumerations,
                                                           const std::string& enumType) {
  auto files = EnumerationFilesReader().RetrieveByType(enumerations, enumType);
  if (!files) {
    return base::Fail(base::Errorf(files.error(), "failed to parse enumeration files for {}: {}",
                                   enumType, files.error().Text()));
  }
  return files;
}

LoadedEnumerations LoadEnumerationFiles(const Enumerations& enumerations) {
  LoadedEnumerations out;
  std::vector<base::Error> errors;
  if (auto m = LoadEnumerationTypeFiles(enumerations, kMeasurementsType)) {
    out.Measurements = std::move(*m);
  } else {
    // The error is only collected, so a failure in measurements does not keep counters from
    // loading.
    errors.push_back(m.error());
  }
  if (auto c = LoadEnumerationTypeFiles(enumerations, kCountersType)) {
    out.Counters = std::move(*c);
  } else {
    errors.push_back(c.error());
  }
  if (!errors.empty()) out.Err = base::Join(std::move(errors));
  return out;
}

}  // namespace enumeration_files
