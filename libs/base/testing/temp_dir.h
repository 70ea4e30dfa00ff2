// TempDir: a fresh directory under the system's temporary directory for one
// test, removed with its content when the test ends. Every path a test
// writes lies inside one.
//
//   base::testing::TempDir dir;
//   std::ofstream(dir.path() / "a.yaml") << "...";
//
// Not thread-safe; one per test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace base::testing {

class TempDir {
 public:
  // `prefix` names the directory, for a look at what a failed test left.
  explicit TempDir(std::string_view prefix = "tmx_test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace base::testing
