/*
 * Exercises the loading of configured enumeration files at three levels: LoadEnumerationFiles on
 * real files in a temporary directory, EnumerationFilesReader with an opener that serves strings,
 * and joinPath alone. The fixture writes valid and faulty YAML files before each of its tests and
 * deletes them afterwards. Its tests build a configuration over that directory and compare the
 * loaded records, the joined error and, for some, the captured log lines. Error texts are compared
 * in full, so a change of wording in the loader has to be matched here.
 */
#include "libs/tmx_amqp/enumeration_files/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/logging/testing/log_capture.h"

namespace enumeration_files {
namespace {

namespace fs = std::filesystem;
using logging::testing::LogCapture;

// The identifier is the only part that varies, so a loaded record shows which file it came from.
// The rest satisfies Validate: version 1.0.0 and a complete header.
std::string validFile(std::string_view identifier) {
  return "version: 1.0.0\nheader: {identifier: " + std::string(identifier) +
         ", rollingstock: ORVEL, version: \"1\"}\nfields:\n  - {name: speed, type: double}\n";
}

class EnumerationLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's directory. A leftover of the same name is removed before the files are written.
    dir_ = fs::temp_directory_path() /
           ("tmx_amqp_loader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    write("m.yaml", validFile("train-status"));
    write("c1.yaml", validFile("counters-one"));
    write("c2.yaml", validFile("counters-two"));
    write("sub/c3.yaml", validFile("counters-three"));
    // The header is complete but descripton is not a declared key, so this file fails in decoding.
    // old.yaml below decodes and is refused only by Validate, because its version stays the text
    // 1.0.
    write("misspelt.yaml",
          "version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\n"
          "fields:\n  - {name: a, type: double, descripton: x}\n");
    write("old.yaml", "version: 1.0\nheader: {identifier: a, rollingstock: b, version: c}\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before a loader opens the file.
    std::ofstream(dir_ / name) << content;
  }
  Enumerations config(std::vector<File> files) {
    return Enumerations{dir_.string(), std::move(files)};
  }

  fs::path dir_;
};

TEST_F(EnumerationLoaderTest, LoadsBothKindsInConfigurationOrder) {
  // The kinds are interleaved and c2 comes before c1, so the result matches only if configuration
  // order is kept within each kind. The last two paths must lead to c1.yaml and sub/c3.yaml once
  // cleaned.
  auto loaded = LoadEnumerationFiles(config({{"c2.yaml", "counters", {}},
                                             {"m.yaml", "measurements", std::chrono::seconds(5)},
                                             {"./sub/../c1.yaml", "counters", {}},
                                             {"sub//c3.yaml", "counters", {}}}));
  ASSERT_FALSE(loaded.Err) << loaded.Err->Text();
  ASSERT_EQ(loaded.Measurements.size(), 1u);
  EXPECT_EQ(loaded.Measurements[0]->Header.Identifier, "train-status");
  ASSERT_EQ(loaded.Counters.size(), 3u);
  EXPECT_EQ(loaded.Counters[0]->Header.Identifier, "counters-two");
  EXPECT_EQ(loaded.Counters[1]->Header.Identifier, "counters-one");
  EXPECT_EQ(loaded.Counters[2]->Header.Identifier, "counters-three");
  EXPECT_EQ(loaded.Counters[2]->Fields.at(0).Type, "double");
}

TEST_F(EnumerationLoaderTest, OneBadFileFailsItsKindOnly) {
  // Created before the load so that the messages logged during it are captured.
  LogCapture logs{{.format = "text"}};
  auto loaded = LoadEnumerationFiles(config({{"m.yaml", "measurements", {}},
                                             {"c1.yaml", "counters", {}},
                                             {"missing.yaml", "counters", {}}}));
  ASSERT_TRUE(loaded.Err);
  EXPECT_EQ(loaded.Err->Text(),
            "failed to parse enumeration files for counters: failed to read enumeration files: "
            "[missing.yaml]");
  EXPECT_TRUE(loaded.Err->Is(ErrEnumerationReadFailed));
  EXPECT_FALSE(loaded.Err->Is(ErrNoEnumerationFilesFound));
  EXPECT_TRUE(loaded.Counters.empty()) << "files of the failed kind are discarded";
  ASSERT_EQ(loaded.Measurements.size(), 1u);
  EXPECT_EQ(logs.CountMatching("error", "failed to read file 'missing.yaml'"), 1u);
  EXPECT_EQ(logs.CountMatching("error", "No such file or directory"), 1u) << "the cause is logged";
}

TEST_F(EnumerationLoaderTest, EveryFailedFileIsListedAndBothKindsJoin) {
  LogCapture logs{{.format = "text"}};
  // Different stages fail here: old.yaml in validation, misspelt.yaml in decoding, and sub because
  // it is a directory. c1.yaml is valid but is dropped with the rest of its kind.
  auto loaded = LoadEnumerationFiles(config({{"old.yaml", "measurements", {}},
                                             {"misspelt.yaml", "counters", {}},
                                             {"c1.yaml", "counters", {}},
                                             {"sub", "counters", {}}}));
  ASSERT_TRUE(loaded.Err);
  EXPECT_EQ(loaded.Err->Text(),
            "failed to parse enumeration files for measurements: failed to read enumeration "
            "files: [old.yaml]\n"
            "failed to parse enumeration files for counters: failed to read enumeration files: "
            "[misspelt.yaml sub]");
  EXPECT_TRUE(loaded.Err->Is(ErrEnumerationReadFailed));
  EXPECT_TRUE(loaded.Measurements.empty());
  EXPECT_TRUE(loaded.Counters.empty());
  EXPECT_EQ(logs.CountMatching("error", "validation failure, only version 1.0.0 is supported"), 1u);
  EXPECT_EQ(logs.CountMatching("error", "field descripton not found"), 1u);
  EXPECT_EQ(logs.CountMatching("error", "failed to read file 'sub'"), 1u)
      << "a directory is not a file";
}

TEST_F(EnumerationLoaderTest, KindWithoutEntries) {
  struct Case {
    std::vector<File> files;
    std::string want;
  };
  // "Measurements" with a capital M does not count as the kind measurements, as types are compared
  // exactly. With no entries at all both kinds fail and their texts are joined by a line break.
  const std::vector<Case> cases = {
      {{{"m.yaml", "measurements", {}}},
       "failed to parse enumeration files for counters: no valid enumeration files were found: "
       "type counters"},
      {{{"m.yaml", "Measurements", {}}, {"c1.yaml", "counters", {}}},
       "failed to parse enumeration files for measurements: no valid enumeration files were "
       "found: type measurements"},
      {{},
       "failed to parse enumeration files for measurements: no valid enumeration files were "
       "found: type measurements\nfailed to parse enumeration files for counters: no valid "
       "enumeration files were found: type counters"},
  };
  for (const Case& c : cases) {
    auto loaded = LoadEnumerationFiles(config(c.files));
    ASSERT_TRUE(loaded.Err) << c.want;
    EXPECT_EQ(loaded.Err->Text(), c.want);
    EXPECT_TRUE(loaded.Err->Is(ErrNoEnumerationFilesFound));
  }
}

TEST(EnumerationFilesReaderTest, OpenerSeesCleanedPathsAndErrorsKeepTheirText) {
  std::vector<std::string> opened;
  const base::Error denied = base::Error::New("open: permission denied");
  // The lambda holds opened and denied by reference; both are declared before the reader and so
  // outlive it.
  EnumerationFilesReader reader(
      [&](const std::string& path) -> base::Result<std::unique_ptr<std::istream>> {
        opened.push_back(path);
        if (path.ends_with("denied.yaml")) return base::Fail(denied);
        return std::make_unique<std::istringstream>(validFile("x"));
      });
  Enumerations cfg{"/etc/tavi//enumerations/",
                   {{"a.yaml", "counters", {}},
                    {"../shared/./b.yaml", "counters", {}},
                    {"denied.yaml", "counters", {}},
                    {"m.yaml", "measurements", {}}}};
  auto got = reader.RetrieveByType(cfg, "counters");
  // m.yaml is absent because entries of the other kind are passed over without being opened. For
  // b.yaml the ".." segment cancels enumerations, which leaves /etc/tavi/shared/b.yaml.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"/etc/tavi/enumerations/a.yaml", "/etc/tavi/shared/b.yaml",
                                      "/etc/tavi/enumerations/denied.yaml"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to read enumeration files: [denied.yaml]");

  auto direct = reader.readFile("/x/denied.yaml");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().SameAs(denied)) << "readFile returns the first error unchanged";
}

TEST(EnumerationJoinPathTest, LexicalCleaning) {
  struct Case {
    std::string dir, name, want;
  };
  // A ".." at the root has nothing to cancel and is dropped, so "/" with "../../a.yaml" gives
  // "/a.yaml". In a relative path the surplus one is kept: the first ".." cancels enums, the
  // second stays, giving "../a.yaml".
  const std::vector<Case> cases = {
      {"/etc/tavi", "a.yaml", "/etc/tavi/a.yaml"},
      {"/etc/tavi/", "/a.yaml", "/etc/tavi/a.yaml"},
      {"/etc//tavi/.", "./x/../a.yaml", "/etc/tavi/a.yaml"},
      {"/", "../../a.yaml", "/a.yaml"},
      {"enums", "../../a.yaml", "../a.yaml"},
      {"", "a.yaml", "a.yaml"},
      {"", "", ""},
      {".", "", "."},
      {"a", "..", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace enumeration_files
