// -check-config through the built binary: the train identity (from the
// environment or the unit's environment file), the directories the start
// creates, and the options that go with it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tmx_orvel/environment_file.h"
#include "libs/base/testing/temp_dir.h"
#include "tests/support/service_process.h"

namespace tmx_orvel {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

class CheckConfigTest : public ::testing::Test {
 protected:
  // The example configuration with every directory in the test's own one
  // (none of them there yet) and the example enumeration files.
  Env BaseEnv() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"ENUMERATIONS_BASE_DIR", std::string(TMX_SOURCE_DIR) + "/examples/enumerations"},
            {"SPECIFICATION_FILEPATH", (dir_.path() / "var" / "specifications").string()},
            {"TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY", (dir_.path() / "spool").string()},
            {"TMX_ORVEL__OUTBOX__DIRECTORY", (dir_.path() / "var" / "outbox").string()}};
  }
  Env WithIdentity(Env env, const std::string& number) const {
    env["TAVI_RSU_TYPE"] = "ORVEL";
    env["TAVI_RSU_NR"] = number;
    return env;
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome Check(const Env& env, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-config",
                                     std::string(TMX_SOURCE_DIR) + "/examples/tmx_orvel.yml"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.emplace_back("-check-config");
    tmxtest::ServiceProcess check(TMX_ORVEL_BINARY, args, env);
    const int status = check.Wait();
    return {status, check.out(), check.err()};
  }
  std::string WriteFile(const std::string& name, const std::string& text) const {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }

  base::testing::TempDir dir_{"check_config_test"};
};

// The example configuration passes with directories the start creates; the
// check names each and creates none.
TEST_F(CheckConfigTest, DirectoriesTheStartCreatesAreNoProblem) {
  const Outcome o = Check(WithIdentity(BaseEnv(), "4711"));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const std::string& want :
       {std::string("train: ORVEL 4711"),
        "specification_storage_location: " + (dir_.path() / "var/specifications").string() +
            " (does not exist; created at start)",
        "chainmonitoring.spool_directory: " + (dir_.path() / "spool").string() +
            " (does not exist; created at start)",
        "outbox.directory: " + (dir_.path() / "var/outbox").string() +
            " (does not exist; created at start)",
        std::string("logging.log_files[0] directory: var/run/log"),
        std::string("configuration ok")}) {
    EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "var")) << "the check creates nothing";
}

// Each case: what the start would refuse is a problem, exit status 1.
TEST_F(CheckConfigTest, ReportsWhatWouldStopTheStart) {
  WriteFile("file", "a file where a directory should be");
  const std::string underFile = (dir_.path() / "file" / "sub").string();
  struct Case {
    const char* name;
    Env env;
    std::string want;  // in the problems
  } cases[] = {
      {"empty number", WithIdentity(BaseEnv(), ""),
       "problem: rollingstock number fetch error: environment variable not found: TAVI_RSU_NR "
       "(set but empty)"},
      {"type without number",
       [&] {
         Env e = BaseEnv();
         e["TAVI_RSU_TYPE"] = "ORVEL";
         return e;
       }(),
       "problem: rollingstock number fetch error: environment variable not found"},
      {"specifications under a file",
       [&] {
         Env e = WithIdentity(BaseEnv(), "4711");
         e["SPECIFICATION_FILEPATH"] = underFile;
         return e;
       }(),
       "problem: specification_storage_location " + underFile +
           " cannot be created: " + (dir_.path() / "file").string() + " is not a directory"},
      {"outbox under a file",
       [&] {
         Env e = WithIdentity(BaseEnv(), "4711");
         e["TMX_ORVEL__OUTBOX__DIRECTORY"] = underFile;
         return e;
       }(),
       "problem: outbox.directory " + underFile + " cannot be created: "},
      {"spool directory is a file",
       [&] {
         Env e = WithIdentity(BaseEnv(), "4711");
         e["TMX_ORVEL__CHAINMONITORING__SPOOL_DIRECTORY"] = (dir_.path() / "file").string();
         return e;
       }(),
       "problem: chainmonitoring.spool_directory " + (dir_.path() / "file").string() +
           " is not a directory"},
  };
  for (const auto& c : cases) {
    const Outcome o = Check(c.env);
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.out << o.err;
    EXPECT_NE(o.err.find(c.want), std::string::npos) << c.name << ": " << c.want << "\n" << o.err;
  }
}

// The outbox's store as the start would find it: a damaged one is reported
// and does not fail the check (the start sets it aside and goes on), and
// the check changes nothing of it.
TEST_F(CheckConfigTest, ReportsADamagedOutboxStoreWithoutTouchingIt) {
  const fs::path outbox = dir_.path() / "var" / "outbox";
  fs::create_directories(outbox);
  const std::string garbage(8192, 'x');
  std::ofstream(outbox / "outbox.db", std::ios::binary) << garbage;
  const Outcome o = Check(WithIdentity(BaseEnv(), "4711"));
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const std::string want = "outbox store " + (outbox / "outbox.db").string() + ": damaged";
  EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
  EXPECT_EQ(fs::file_size(outbox / "outbox.db"), garbage.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(outbox), fs::directory_iterator()), 1);
}

// A check by hand without the identity notes it and goes on; with the
// unit's environment file it reads the identity from there, as the unit's
// start would.
TEST_F(CheckConfigTest, ReadsTheIdentityFromTheUnitsEnvironmentFile) {
  const Outcome bare = Check(BaseEnv());
  EXPECT_EQ(bare.status, 0) << bare.out << bare.err;
  EXPECT_NE(bare.out.find("train: TAVI_RSU_TYPE and TAVI_RSU_NR not set"), std::string::npos)
      << bare.out;

  // The packaged file as installed: the number still empty.
  const std::string packaged = std::string(TMX_SOURCE_DIR) + "/packaging/tmx-orvel.default";
  const Outcome unset = Check(BaseEnv(), {"-environment-file", packaged});
  EXPECT_EQ(unset.status, 1) << unset.out << unset.err;
  EXPECT_NE(unset.err.find("problem: rollingstock number fetch error"), std::string::npos)
      << unset.err;

  // Filled in, with a fixed variable that the configuration takes from it.
  const std::string filled = WriteFile("tmx-orvel",
                                       "# edited\nTAVI_RSU_TYPE=orvel\n TAVI_RSU_NR = \"4711\"\n"
                                       "SPECIFICATION_FILEPATH='" +
                                           (dir_.path() / "from-file").string() + "'\n");
  const Outcome ok = Check(BaseEnv(), {"-environment-file", filled});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("train: ORVEL 4711"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("specification_storage_location: " + (dir_.path() / "from-file").string()),
            std::string::npos)
      << ok.out;

  const Outcome missing = Check(BaseEnv(), {"-environment-file", WriteFile("x", "") + ".none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("problem: cannot read environment file"), std::string::npos)
      << missing.err;

  tmxtest::ServiceProcess alone(TMX_ORVEL_BINARY, {"-environment-file", filled}, BaseEnv());
  EXPECT_EQ(alone.Wait(), 2) << "goes with -check-config only";
  EXPECT_NE(alone.err().find("-environment-file goes with -check-config only"), std::string::npos)
      << alone.err();
}

// The file as systemd reads it.
TEST(EnvironmentFileTest, ReadsAsSystemdDoes) {
  auto entries = ParseEnvironmentFile(
      "# comment\n; also a comment\n\nA=1\n  B = two words \nC=\"q \\\"x\\\" \\$HOME\"\n"
      "D='single $HOME'\nE=$HOME\nF=\n");
  ASSERT_TRUE(entries) << entries.error().Text();
  EXPECT_EQ(*entries, (EnvironmentEntries{{"A", "1"},
                                          {"B", "two words"},
                                          {"C", "q \"x\" $HOME"},
                                          {"D", "single $HOME"},
                                          {"E", "$HOME"},
                                          {"F", ""}}));
  for (const char* bad : {"no assignment\n", "1A=x\n", "A-B=x\n", "=x\n"}) {
    auto refused = ParseEnvironmentFile(std::string("A=1\n") + bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().Text().find("line 2 is not NAME=value"), std::string::npos)
        << refused.error().Text();
  }
}

}  // namespace
}  // namespace tmx_orvel
